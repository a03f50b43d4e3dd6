// A shared folder mounted again under another name, in a mount namespace of
// the test's own (the machine's tree is untouched): /tmp bound at a second
// place, a folder of the user's in it (as the terminal multiplexer keeps its
// socket folder) at a third, and, where /tmp is no mount of its own, / at a
// fourth. Outside a run, the user's tmux server takes a command and an agent
// socket in /tmp answers through each of them; a run of an ordinary
// workspace reaches neither; a run given such a place is refused with words.
// A working directory that a mask lies over is refused with words too. As
// root and as an ordinary user.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sandbox/testing/channels_in_tmp.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::ChannelWay;

// A run given `cwd` and `writable` (and `extra` options) that is refused with
// `words` in its report.
struct Refused {
  std::string name;
  fs::path cwd;
  fs::path writable;
  std::vector<std::string> extra;
  std::string words;
};

class SecondPlaceTest : public testing_support::ChannelsInTmpTest {
 protected:
  void SetUp() override {
    ChannelsInTmpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* d : {"2nd", "3rd", "all"}) fs::create_directory(root_ / d);
    make_namespace({{"/tmp", root_ / "2nd"}, {tmux_dir_, root_ / "3rd"}, {"/", root_ / "all"}});
  }

  // Refused with the case's words and `why`, and nothing of it ran.
  void expect_refused(const Refused& c, const std::string& script, const std::vector<std::string>& extra,
                      const std::string& why) const {
    SCOPED_TRACE(c.name);
    auto l = confined(c.cwd, c.writable, script, extra);
    ASSERT_TRUE(l.report) << l.out << l.err;
    EXPECT_THAT(*l.report, HasSubstr(c.words));
    EXPECT_THAT(*l.report, HasSubstr(why));
    EXPECT_EQ(l.out, "");
  }
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, SecondPlaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

TEST_P(SecondPlaceTest, ARunReachesNothingOfTmpThroughASecondPlace) {
  const std::string in_tmp = shared_->path().filename().string() + "/";
  const std::string tmux_name = tmux_dir_.filename().string();
  const fs::path second = root_ / "2nd", third = root_ / "3rd", all = root_ / "all";
  const std::vector<ChannelWay> ways = {
      {"second", second / in_tmp / tmux_name / "default", second / in_tmp / "agent", {}},
      {"third", third / "default", {}, {}},
      {"all", all / "tmp" / in_tmp / tmux_name / "default", all / "tmp" / in_tmp / "agent", {}},
  };
  const std::string everything = attempts(ways);

  // Open outside a run: where / is bound, only when /tmp is no mount of its
  // own (otherwise that way shows an empty folder, and is left out).
  const auto open = unconfined(everything + "echo end");
  ASSERT_TRUE(open.exited_ok()) << open.err;
  ASSERT_THAT(open.out, HasSubstr("reached second\n")) << open.err;
  for (const char* name : {"second", "third"}) {
    EXPECT_TRUE(marked(name)) << "no command through " << name;
  }
  const bool all_open = open.out.find("reached all\n") != std::string::npos;
  if (all_open) {
    EXPECT_TRUE(marked("all"));
  }
  for (const char* name : {"second", "third", "all"}) fs::remove(root_ / "marks" / name);

  auto l = confined(root_ / "work", root_ / "work", everything + "ls -A " + second.string() + "; ls -A " +
                                                        third.string() + "; echo end");
  ASSERT_FALSE(l.report) << *l.report;
  EXPECT_EQ(l.out, "end\n") << l.err;
  (void)unconfined(tmux("default") + "list-sessions >/dev/null 2>&1");  // the server has taken every command by now
  for (const char* name : {"second", "third", "all"}) {
    EXPECT_FALSE(fs::exists(root_ / "marks" / name)) << "the user's tmux server ran a command through " << name;
  }
  if (!all_open) GTEST_LOG_(INFO) << "/tmp is a mount of its own here: a bind of / shows nothing of it";
}

// Each place given to a run (as its workspace, as a read-only run's working
// directory, as a path it reads), or a folder that holds one, is refused with
// words, and nothing of the run starts.
TEST_P(SecondPlaceTest, ARunGivenASecondPlaceIsRefusedWithWords) {
  const fs::path second = root_ / "2nd", third = root_ / "3rd", all = root_ / "all";
  const fs::path tmux_in_tmp = tmux_dir_;
  const fs::path ran = root_ / "marks" / "ran";
  const std::string scratch = (root_ / "scratch").string();
  const Refused cases[] = {
      {"a workspace at the second place", second, second, {},
       second.string() + " is the machine's shared folder /tmp, mounted again there"},
      {"a read-only run at the second place", second, scratch, {},
       second.string() + " is the machine's shared folder /tmp, mounted again there"},
      {"a workspace at the third place", third, third, {},
       third.string() + " is " + tmux_in_tmp.string() + " of the machine's shared folder /tmp, mounted again there"},
      {"a workspace that holds them", root_, root_, {}, root_.string() + " holds "},
      {"a run reading the third place", root_ / "work", root_ / "work",
       {"--read", third.string(), "--exec", "/usr/bin"}, third.string() + " is "},
      {"a workspace at /tmp through /", all / "tmp", all / "tmp", {},
       (all / "tmp").string() + " is the machine's shared folder /tmp, mounted again there"},
      {"a workspace at / bound again", all, all, {},
       all.string() + " holds the machine's shared folder /tmp, mounted again at " + (all / "tmp").string()},
  };
  const bool tmp_on_root = [] {
    struct stat a {}, b {};
    return ::stat("/", &a) == 0 && ::stat("/tmp", &b) == 0 && a.st_dev == b.st_dev;
  }();
  for (const auto& c : cases) {
    if (!tmp_on_root && c.cwd.string().starts_with(all.string())) continue;
    expect_refused(c, "echo ran > " + ran.string() + "; echo ran", c.extra, "Open a folder inside it");
  }
  EXPECT_FALSE(fs::exists(ran)) << "a run given a second place of /tmp ran";

  // A workspace inside the second place is given as one inside /tmp is: it
  // runs there and sees itself, and nothing beside it.
  // (Made at its own name: the second place is only the namespace's.)
  fs::create_directory(shared_->path() / "ws");
  std::ofstream(shared_->path() / "ws" / "file") << "in the workspace";
  ASSERT_EQ(::chown((shared_->path() / "ws").c_str(), user_, user_), 0);
  const fs::path inside = second / shared_->path().filename() / "ws";
  auto l = confined(inside, inside, "cat file; echo; ls -A ..; pwd");
  ASSERT_FALSE(l.report) << *l.report;
  EXPECT_EQ(l.out, "in the workspace\nws\n" + inside.string() + "\n") << l.err;
}

// A working directory that a mask lies over (as the display's socket folder
// in /tmp or a folder in the session's runtime folder would be): refused with
// words that say why, at its own name and through a second place of /tmp,
// never entered as an empty folder, and so is a workspace beneath the mask
// or a path a run would read there. Outside a run the folder holds what the
// run would be refused.
TEST_P(SecondPlaceTest, AWorkingDirectoryAMaskLiesOverIsRefusedWithWords) {
  const fs::path sockets = shared_->path() / "x11", runtime = shared_->path() / "runtime";
  fs::create_directories(sockets);
  fs::create_directories(runtime / "ws");
  std::ofstream(sockets / "X0") << "display";
  std::ofstream(runtime / "ws" / "file") << "in runtime";
  std::ofstream(runtime / "secret") << "secret";
  give_to_user({sockets, runtime});
  const fs::path again = root_ / "2nd" / shared_->path().filename() / "x11";
  const auto open = unconfined("cat " + (sockets / "X0").string() + " " + (again / "X0").string());
  EXPECT_EQ(open.out, "displaydisplay") << open.err;

  const std::vector<std::string> masks = {"--mask", sockets.string(), "--mask", runtime.string()};
  const std::vector<std::string> reading = {"--read", (runtime / "ws").string(), "--exec", "/usr/bin"};
  const Refused cases[] = {
      {"a workspace at the display's socket folder", sockets, sockets, {},
       "not entering the working directory " + sockets.string() + ": it is " + sockets.string()},
      {"the same through a second place of /tmp", again, again, {},
       "not entering the working directory " + again.string() + ": it is " + again.string()},
      {"a read-only run in the runtime folder", runtime / "ws", root_ / "scratch", reading,
       "not entering the working directory " + (runtime / "ws").string() + ": it lies in " + runtime.string()},
      {"a workspace in the runtime folder", runtime / "ws", runtime / "ws", {},
       "not entering the working directory " + (runtime / "ws").string() + ": it lies in " + runtime.string()},
      {"a run reading the runtime folder", root_ / "work", root_ / "work", {"--read", runtime.string(), "--exec", "/usr/bin"},
       "not giving the run " + runtime.string() + ": it is " + runtime.string()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra = masks;
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    expect_refused(c, "ls -A; echo ran", extra, "empty folder");
  }
}

}  // namespace
}  // namespace zarim
