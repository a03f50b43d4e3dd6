/*
 * Exercises opening and saving the package store on real files in a temporary directory. The early
 * tests plant lock and store files, then check which ones are refused, with which message, and
 * that refused contents stay untouched. The later ones drive a save through a fault-injecting file
 * layer, first failing single calls and then killing a child process before them. After each of
 * those the store is opened again, which must find a complete old or new state and no leftover
 * temporary file.
 */
#include "desktop/src/skills/package_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/skills/compact_json.h"
#include "desktop/src/skills/testing/package_fixtures.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// `root_` is what gets deleted at the end, while `data_` is what the path helpers build on. They
// start equal, and a test may move `data_` deeper without losing the cleanup.
class PackageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarim-skills-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = data_ = tmpl;
  }
  // The folder made, whatever data directory a test moved on to in it.
  void TearDown() override { fs::remove_all(root_); }

  fs::path store_dir() const { return data_ / "skills-v1"; }
  fs::path file() const { return store_dir() / "packages.json"; }

  // Creates the store directory itself, so a test can plant a file before any opening has taken
  // place.
  void write_file(std::string_view text) {
    fs::create_directories(store_dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> store_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_dir())) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets tests compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The epochs are freshly random, so two calls give different states even for the same id. A test
  // that compares contents has to keep the state it saved.
  static DiskState state_with_installed(std::string id = "notes") {
    DiskState s;
    s.builtin["git"] = Toggle{false, uuid_v4()};
    s.installed[id] = InstalledPackage{testing::valid_snapshot(id), Toggle{true, uuid_v4()}};
    return s;
  }

  fs::path root_;
  fs::path data_;
};

TEST_F(PackageStoreTest, FirstStartCreatesTheLockAndWritesNothing) {
  // "app" does not exist yet, so the opening has to create the data directory as well as the store
  // directory in it.
  auto store = open_instruction_package_store(data_ / "app");
  data_ /= "app";
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_EQ(store->builtin_packages.size(), 8u);
  EXPECT_TRUE(store->state.builtin.empty());
  EXPECT_TRUE(store->state.installed.empty());
  EXPECT_EQ(store_names(), std::vector<std::string>{"store.lock"});
  struct stat st {};
  ASSERT_EQ(stat((store_dir() / "store.lock").c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PackageStoreTest, ASecondOpeningIsRefusedAndTheFirstGoesOn) {
  auto first = open_instruction_package_store(data_);
  ASSERT_TRUE(first.ok());
  // Both openings are in this one process. They still conflict because each has its own open file
  // description for the lock file.
  auto second = open_instruction_package_store(data_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "skill_package_invalid");
  EXPECT_EQ(second.error().message, "The package store is already open in another process.");
  EXPECT_TRUE(persist_package_store(*first, state_with_installed()).status.ok());
  // Assigning an error destroys the held store and with it the lock descriptor.
  first = ApiError{};  // closing releases the lock
  auto third = open_instruction_package_store(data_);
  ASSERT_TRUE(third.ok());
  // Encoding the decoded state again must give back the file's exact bytes.
  EXPECT_EQ(serialize_disk_state(third->state), read_file());
  EXPECT_EQ(third->state.installed.count("notes"), 1u);
}

TEST_F(PackageStoreTest, UnsafeLockFileIsRefused) {
  fs::create_directories(store_dir());
  std::ofstream(data_ / "target") << "";
  // The lock name now shares an inode with "target", giving it a link count of 2, where the
  // opening demands 1.
  ASSERT_EQ(link((data_ / "target").c_str(), (store_dir() / "store.lock").c_str()), 0);
  auto store = open_instruction_package_store(data_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "Unsafe package-store lock file.");
}

TEST_F(PackageStoreTest, HostileStoreFilesFailTheOpeningAndStayAsTheyWere) {
  const std::string kEmpty = R"({"version":1,"builtin":{},"installed":{}})";
  std::string too_many = R"({"version":1,"builtin":{},"installed":{)";
  // 33 packages are one more than `kMaxInstalledPackages` allows. Each is valid and has its own
  // id, p0 to p32, so only the count can cause the refusal.
  for (int i = 0; i < 33; ++i) {
    const std::string id = "p" + std::to_string(i);
    if (i) too_many += ",";
    too_many += "\"" + id + "\":{\"snapshot\":" + serialize_snapshot(testing::valid_snapshot(id)).value() +
                ",\"toggle\":{\"enabled\":true,\"epoch\":\"" + uuid_v4() + "\"}}";
  }
  too_many += "}}";
  // The key is passed apart from the snapshot, so a case can store a package under an id that
  // differs from its manifest's.
  auto installed = [](std::string key, Snapshot snapshot, std::string epoch) {
    DiskState s;
    s.installed[key] = InstalledPackage{std::move(snapshot), Toggle{true, std::move(epoch)}};
    return serialize_disk_state(s).value();
  };
  Snapshot blank_skill = testing::valid_snapshot();
  blank_skill.files["skills/notes/SKILL.md"] = " ";
  struct Case {
    std::string text;
    const char* message;
  };
  // The rows cover different stages of an opening: the bounded read, the decoding, then the
  // version and count, the built-in preferences and the installed packages. The last row pads a
  // valid document with spaces to one byte over the file bound.
  const Case cases[] = {
      {"", "Invalid instruction-package data."},
      {"{}", "Invalid instruction-package data."},
      {R"({"version":1,"builtin":{},"installed":{},"more":1})", "Invalid instruction-package data."},
      {kEmpty + "x", "Invalid instruction-package data."},
      {"\xff", "Instruction files must use UTF-8 text."},
      {R"({"version":2,"builtin":{},"installed":{}})", "Unsupported or oversized package store."},
      {too_many, "Unsupported or oversized package store."},
      {R"({"version":1,"builtin":{"notes":{"enabled":true,"epoch":"0f8c6b3e-6a0e-4a53-9a43-1f5d9e2b7c10"}},"installed":{}})",
       "Invalid built-in package preference."},
      {R"({"version":1,"builtin":{"git":{"enabled":true,"epoch":"builtin"}},"installed":{}})",
       "Invalid built-in package preference."},
      {installed("other", testing::valid_snapshot(), uuid_v4()), "Installed package identity collision."},
      {installed("git", testing::valid_snapshot("git"), uuid_v4()), "Installed package identity collision."},
      {installed("notes", testing::valid_snapshot(), "not-a-uuid"), "Installed package identity collision."},
      {installed("notes", blank_skill, uuid_v4()),
       "A package file is oversized, ambiguous, unsafe, or contains a credential."},
      {kEmpty + std::string(kMaxPackageStoreBytes + 1 - kEmpty.size(), ' '),
       "Only bounded regular single-link files can be imported."},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto store = open_instruction_package_store(data_);
    ASSERT_FALSE(store.ok()) << c.message;
    EXPECT_EQ(store.error().code, "skill_package_invalid");
    EXPECT_EQ(store.error().message, c.message);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole text, which is over 10
    // MiB in the last case.
    EXPECT_TRUE(read_file() == c.text) << c.message;
  }
}

TEST_F(PackageStoreTest, EpochsInEveryUuidFormAndTheSizeBoundOpen) {
  // The four forms are 32, 36, 38 and 45 characters long. The first is in upper case, which epochs
  // may use although temporary file names may not.
  for (const char* epoch : {"0F8C6B3E6A0E4A539A431F5D9E2B7C10", "0f8c6b3e-6a0e-4a53-9a43-1f5d9e2b7c10",
                            "{0f8c6b3e-6a0e-4a53-9a43-1f5d9e2b7c10}", "urn:uuid:0f8c6b3e-6a0e-4a53-9a43-1f5d9e2b7c10"}) {
    write_file(std::string(R"({"version":1,"builtin":{"git":{"enabled":false,"epoch":")") + epoch +
               R"("}},"installed":{}})");
    auto store = open_instruction_package_store(data_);
    ASSERT_TRUE(store.ok()) << epoch << ": " << store.error().message;
  }
  const std::string kEmpty = R"({"version":1,"builtin":{},"installed":{}})";
  // Trailing spaces bring the file to exactly `kMaxPackageStoreBytes`. That size still opens,
  // while one byte more is refused in the hostile cases.
  write_file(kEmpty + std::string(kMaxPackageStoreBytes - kEmpty.size(), ' '));
  EXPECT_TRUE(open_instruction_package_store(data_).ok());
}

TEST_F(PackageStoreTest, LinkedStoreFilesAreRefused) {
  write_file(R"({"version":1,"builtin":{},"installed":{}})");
  // The second name raises the link count of packages.json to 2, though its contents are valid.
  ASSERT_EQ(link(file().c_str(), (data_ / "second-name").c_str()), 0);
  auto hard = open_instruction_package_store(data_);
  ASSERT_FALSE(hard.ok());
  EXPECT_EQ(hard.error().message, "Only bounded regular single-link files can be imported.");
  // Removing this name leaves "second-name" as a regular file with a single link. The symlink made
  // next therefore points to acceptable contents, and the refusal must come from the link itself.
  fs::remove(file());
  fs::create_symlink(data_ / "second-name", file());
  EXPECT_FALSE(open_instruction_package_store(data_).ok());
  fs::remove(file());
  // A FIFO without a writer would hold up an ordinary blocking open for reading, so this would
  // hang rather than fail if the store opened it that way.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  auto fifo = open_instruction_package_store(data_);  // must not block
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message, "Only bounded regular single-link files can be imported.");
}

TEST_F(PackageStoreTest, OpeningRemovesLeftoverSnapshotsOnly) {
  fs::create_directories(store_dir());
  const std::string stale = ".snapshot-" + uuid_v4() + ".tmp";
  std::ofstream(store_dir() / stale) << "partial";
  // This name has the right prefix and suffix but no UUID between them: 19 characters instead of
  // 50.
  std::ofstream(store_dir() / ".snapshot-other.tmp") << "kept";
  ASSERT_TRUE(open_instruction_package_store(data_).ok());
  EXPECT_EQ(store_names(), (std::vector<std::string>{".snapshot-other.tmp", "store.lock"}));
}

TEST_F(PackageStoreTest, PersistWritesCompactStateAndRefusesAFullOne) {
  auto store = open_instruction_package_store(data_);
  ASSERT_TRUE(store.ok());
  DiskState next = state_with_installed();
  // `next` is passed by copy, so it can still be compared with the file afterwards.
  ASSERT_TRUE(persist_package_store(*store, next).status.ok());
  EXPECT_EQ(read_file(), serialize_disk_state(next).value());
  EXPECT_EQ(store_names(), (std::vector<std::string>{"packages.json", "store.lock"}));
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The rename carries over the mode that the temporary file was created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Newline-heavy texts double when escaped: 24 packages at the package bound
  // exceed the file bound.
  DiskState full = next;
  // Each package holds 16 files of 16,000 bytes. Escaped, a file takes 1 + 2 * 15,999 = 31,999
  // bytes, so 24 packages come to 12,287,616 bytes, over the bound of 10,485,760. With "notes"
  // there are 25 packages, under the limit of 32, so validation passes and the size check is what
  // refuses them.
  for (int p = 0; p < 24; ++p) {
    Snapshot s = testing::valid_snapshot("big" + std::to_string(p));
    s.files.clear();
    s.manifest.skills[0].resources.clear();
    // The leading letter keeps the text from being blank, which would fail validation before the
    // size is looked at.
    const std::string text = "a" + std::string(15999, '\n');
    s.files["skills/notes/SKILL.md"] = text;
    for (int r = 0; r < 15; ++r) {
      // Resources are declared relative to the skill's folder, while the file map uses full
      // package paths. Both must be filled in step.
      s.manifest.skills[0].resources.push_back("r" + std::to_string(r) + ".md");
      s.files["skills/notes/r" + std::to_string(r) + ".md"] = text;
    }
    // The id is copied out because the right side of the assignment is evaluated first; reading it
    // from `s` as the key would come after the move.
    const std::string id = s.manifest.id;
    full.installed[id] = InstalledPackage{std::move(s), Toggle{true, uuid_v4()}};
  }
  const std::string before = read_file();
  PersistOutcome refused = persist_package_store(*store, full);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().message, "The instruction-package store is full.");
  // The refusal comes before a temporary file exists, so the store remains usable, as the next
  // save attempt on it shows.
  EXPECT_FALSE(refused.save_unconfirmed);
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(store->state.installed.size(), 1u);

  DiskState invalid = next;
  // "notes" is an installed package, not a built-in, so a preference for it is invalid.
  invalid.builtin["notes"] = Toggle{true, uuid_v4()};
  PersistOutcome bad = persist_package_store(*store, invalid);
  EXPECT_EQ(bad.status.error().message, "Invalid built-in package preference.");
  EXPECT_FALSE(bad.save_unconfirmed);
}

// One row of the fault table: the `nth` call of kind `call`, counted from 1, fails during a save.
struct Fault {
  FsCall call;
  int nth;
  bool unconfirmed;    // the store must stop being used
  bool new_on_disk;    // packages.json holds the new state afterwards
  const char* code;
};

TEST_F(PackageStoreTest, FaultsAtEachStepKeepTheOldOrTheNewState) {
  // The rename divides the table. The first flush and first stat come before it and leave the old
  // file; the second stat and second flush come after it, when packages.json already has the new
  // contents. Only a failed open is not unconfirmed, since no temporary file was made.
  const Fault faults[] = {
      {FsCall::kOpen, 1, false, false, "skill_store_io"},
      {FsCall::kWrite, 1, true, false, "skill_store_io"},
      {FsCall::kFsync, 1, true, false, "skill_store_io"},
      {FsCall::kStatAt, 1, true, false, "skill_store_commit_failed"},
      {FsCall::kRename, 1, true, false, "skill_store_commit_failed"},
      {FsCall::kStatAt, 2, true, true, "skill_store_commit_failed"},
      {FsCall::kFsync, 2, true, true, "skill_store_commit_failed"},
  };
  const DiskState old_state = state_with_installed("old");
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(fs_call_name(f.call)) + " #" + std::to_string(f.nth));
    // Every row starts from an empty store, so an earlier row's outcome cannot carry over.
    fs::remove_all(store_dir());
    std::string old_text;
    {
      auto store = open_instruction_package_store(data_);
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE(persist_package_store(*store, old_state).status.ok());
      old_text = read_file();
      // The injector is created after the setup save, which used the system calls, so its counts
      // begin with the save under test.
      FaultInjectingFsOps ops;
      ops.fail_at(f.call, f.nth, EIO);
      PersistOutcome out = persist_package_store(*store, state_with_installed("new"), ops);
      ASSERT_FALSE(out.status.ok());
      EXPECT_EQ(out.status.error().code, f.code);
      // The error must not pass on the underlying cause.
      EXPECT_FALSE(out.status.error().details.has_value());
      EXPECT_EQ(out.save_unconfirmed, f.unconfirmed);
      EXPECT_EQ(store->state.installed.count("old"), 1u);  // memory keeps the old state
      // The temporary name must be gone in every row, whether the rename consumed it, the failed
      // save unlinked it, or it was never created.
      EXPECT_EQ(store_names(), (std::vector<std::string>{"packages.json", "store.lock"}));
    }
    // The block above has ended and released the lock; otherwise this opening would be refused.
    auto reopened = open_instruction_package_store(data_);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message;
    EXPECT_EQ(reopened->state.installed.count(f.new_on_disk ? "new" : "old"), 1u);
    if (!f.new_on_disk) {
      EXPECT_EQ(read_file(), old_text);
    }
  }
}

TEST_F(PackageStoreTest, KilledAtEachStepLeavesTheOldOrTheNewState) {
  const DiskState old_state = state_with_installed("old");
  const DiskState new_state = state_with_installed("new");
  {
    auto store = open_instruction_package_store(data_);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(persist_package_store(*store, old_state).status.ok());
  }
  // The calls of one save, in order; the process dies just before each.
  FaultInjectingFsOps counter;
  {
    // A dry run with no faults counts how often a save makes each kind of call. Those counts set
    // the range of the kill loop.
    auto store = open_instruction_package_store(data_);
    ASSERT_TRUE(persist_package_store(*store, old_state, counter).status.ok());
  }
  const std::vector<std::string> calls = counter.log();
  // A save needs at least one open, write, flush, stat and rename; fewer would mean the loop below
  // skips a step.
  ASSERT_GE(calls.size(), 5u);
  std::map<FsCall, int> seen;
  const FsCall kinds[] = {FsCall::kOpen, FsCall::kWrite, FsCall::kFsync, FsCall::kStatAt, FsCall::kRename};
  bool saw_new = false;
  for (FsCall kind : kinds) {
    for (int nth = 1; nth <= counter.count(kind); ++nth) {
      SCOPED_TRACE(std::string(fs_call_name(kind)) + " #" + std::to_string(nth));
      // The parent holds no store at this point. A lock descriptor inherited through the fork
      // would share the parent's lock and keep it alive in the child.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto store = open_instruction_package_store(data_);
        // `_exit` leaves without running the test program's exit handlers in the child. Code 3
        // means the opening failed, and 4 below that the save returned without reaching the chosen
        // call; the parent accepts neither.
        if (!store.ok()) _exit(3);
        FaultInjectingFsOps ops;
        // SIGKILL cannot be caught, so no destructor or unlink runs and any temporary file stays
        // behind. The kernel drops the child's lock with its descriptors.
        ops.before(kind, nth, [] { raise(SIGKILL); });
        (void)persist_package_store(*store, new_state, ops);
        _exit(4);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      auto reopened = open_instruction_package_store(data_);
      ASSERT_TRUE(reopened.ok()) << reopened.error().message;
      const bool is_new = reopened->state.installed.count("new") == 1;
      EXPECT_TRUE(is_new || reopened->state.installed.count("old") == 1);
      saw_new = saw_new || is_new;
      // A temporary file left by the killed child must have been removed by the reopening just
      // above.
      EXPECT_EQ(store_names(), (std::vector<std::string>{"packages.json", "store.lock"}));
      // Puts the old state back, so that finding "new" in the next round can only be due to that
      // round's child.
      if (is_new) {
        ASSERT_TRUE(persist_package_store(*reopened, old_state).status.ok());
      }
    }
  }
  EXPECT_TRUE(saw_new);  // killed at the final directory flush, the rename has happened
}

}  // namespace
}  // namespace zarim
