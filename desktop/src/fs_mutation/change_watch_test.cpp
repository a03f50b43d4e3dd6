/*
 * Runs short call sequences through a ChangeWatchingFsOps stacked on a FaultInjectingFsOps and
 * compares its verdict with the expected one. Calls without an injected fault act on a real
 * temporary folder, so the loop has to put that folder back between cases.
 */
#include "desktop/src/fs_mutation/change_watch.h"

#include <fcntl.h>

#include <cerrno>
#include <functional>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/fs_mutation/mutation_test_support.h"

namespace zarim::testing {
namespace {

class ChangeWatchTest : public MutationTest {
 protected:
  ChangeWatchTest() {
    tree_.file("a.txt", "alpha");
    root_.reset(::open(tree_.workspace().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  UniqueFd root_;
};

// What a sequence of calls tells about the folder: changed, or proven not.
TEST_F(ChangeWatchTest, OnlyCallsRefusedBeforeTheKernelActedLeaveTheFolderUnchanged) {
  struct Case {
    std::string label;
    std::function<void(FaultInjectingFsOps&)> faults;
    std::function<void(FsOps&, int)> calls;
    // The verdict expected from may_have_changed() after the calls.
    bool changed;
  };
  const auto make_temp = [](FsOps& ops, int dir) {
    const int fd = ops.open_at(dir, ".zarim-write-x.tmp", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The file's descriptor can go at once: the watch remembers the file by directory handle and
    // name.
    if (fd >= 0) ::close(fd);
  };
  const std::vector<Case> cases = {
      {"own file made and unlinked again", [](FaultInjectingFsOps&) {},
       [&](FsOps& ops, int dir) {
         // Both calls use the same handle and name, so the unlink finds the remembered entry and
         // removes it.
         make_temp(ops, dir);
         ops.unlink_at(dir, ".zarim-write-x.tmp", 0);
       },
       false},
      {"own file left", [](FaultInjectingFsOps&) {}, make_temp, true},
      {"rename refused its flag", [](FaultInjectingFsOps& f) { f.fail_at(FsCall::kRename, 1, EINVAL); },
       [](FsOps& ops, int dir) { ops.rename_at(dir, "a.txt", dir, "b.txt", RENAME_NOREPLACE); }, false},
      {"link found the name taken", [](FaultInjectingFsOps& f) { f.fail_at(FsCall::kLink, 1, EEXIST); },
       [](FsOps& ops, int dir) { ops.link_at(dir, "a.txt", dir, "b.txt"); }, false},
      {"link failed on a mount that may have acted", [](FaultInjectingFsOps& f) { f.fail_at(FsCall::kLink, 1, EIO); },
       [](FsOps& ops, int dir) { ops.link_at(dir, "a.txt", dir, "b.txt"); }, true},
      {"link made", [](FaultInjectingFsOps&) {}, [](FsOps& ops, int dir) { ops.link_at(dir, "a.txt", dir, "b.txt"); },
       true},
      {"someone's file unlinked", [](FaultInjectingFsOps&) {},
       [](FsOps& ops, int dir) { ops.unlink_at(dir, "a.txt", 0); }, true},
      {"folder made", [](FaultInjectingFsOps&) {}, [](FsOps& ops, int dir) { ops.mkdir_at(dir, "d", 0777); }, true},
      {"a change outside the calls", [](FaultInjectingFsOps&) {}, [](FsOps& ops, int) { ops.changed_outside(); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Injector and watch are new for each case, because call counts and the changed flag would
    // otherwise carry over: one changed case would make the later ones report true.
    FaultInjectingFsOps faults;
    c.faults(faults);
    ChangeWatchingFsOps watch(faults);
    c.calls(watch, root_.get());
    EXPECT_EQ(watch.may_have_changed(), c.changed);
    // Back to the one file for the next case.
    for (const char* name : {"b.txt", ".zarim-write-x.tmp"}) ::unlinkat(root_.get(), name, 0);
    ::unlinkat(root_.get(), "d", AT_REMOVEDIR);
    // The unlink case removes a.txt, which later cases must find again if they name it.
    if (!tree_.exists("a.txt")) tree_.file("a.txt", "alpha");
  }
}

}  // namespace
}  // namespace zarim::testing
