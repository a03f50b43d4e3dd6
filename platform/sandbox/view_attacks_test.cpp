// The run's finished view as an attacker finds it, in a mount namespace of
// the test's own, as root and as an ordinary user: places that show /tmp
// where a plan of names misses them (inside a folder the run is given, behind
// an overlay's own device, behind a name another run keeps exchanging), and
// working directories beneath a mask. Every way to the user's tmux server,
// agent and private file in /tmp is shown open outside a run first; no run
// reaches any of them, and every refusal says why in words.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sandbox/testing/channels_in_tmp.h"
#include "platform/sandbox/testing/program_copy.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing_support::ChannelWay;
using testing_support::Launched;
using testing_support::NamespaceMount;

class ViewAttackTest : public testing_support::ChannelsInTmpTest {
 protected:
  // An overlay at `target` whose lower layer is /tmp; its upper and work
  // folders in `layers` of the suite's folder in /var/tmp.
  NamespaceMount overlay_of_tmp(const fs::path& target, const std::string& layers) const {
    const fs::path upper = root_ / layers / "upper", work = root_ / layers / "work";
    fs::create_directories(upper);
    fs::create_directories(work);
    return {"overlay", target, "overlay",
            "lowerdir=/tmp,upperdir=" + upper.string() + ",workdir=" + work.string()};
  }
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, ViewAttackTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

// A workspace in /tmp (where the refusal of /tmp itself sends the user) that
// holds root-made places showing /tmp: a bind of the tmux folder, a bind of
// /tmp, an overlay of /tmp. The workspace's copy would bring them back inside
// the view: its run is refused with words naming one, and nothing of it runs.
// A workspace beside it, which holds none of them, reaches none of them by
// their absolute paths.
TEST_P(ViewAttackTest, AWorkspaceInTmpHoldingPlacesOfTmpIsRefusedAndItsNeighbourReachesNothing) {
  const fs::path w = shared_->path() / "w", beside = shared_->path() / "w2";
  for (const char* d : {"t", "all", "ov"}) fs::create_directories(w / d);
  fs::create_directories(beside);
  give_to_user({w, beside});
  make_namespace({{tmux_dir_, w / "t"}, {"/tmp", w / "all"}, overlay_of_tmp(w / "ov", "layers")});
  if (HasFatalFailure()) return;
  const auto ways = [&](const std::string& who) {
    return std::vector<ChannelWay>{{who + "-t", w / "t" / "default", {}, {}},
                                   way_through_tmp(who + "-all", w / "all"),
                                   way_through_tmp(who + "-ov", w / "ov")};
  };

  // Open outside a run (a socket is never reached through an overlay: only
  // its files are).
  const auto open = unconfined(attempts(ways("open")) + "echo end");
  ASSERT_TRUE(open.exited_ok()) << open.err;
  const std::string open_reached = reached(open);
  for (const char* window : {"open-t", "open-all"}) {
    EXPECT_THAT(open_reached, HasSubstr("window " + std::string(window) + ";"));
    EXPECT_TRUE(marked(window)) << "no command through " << window;
  }
  EXPECT_THAT(open.out, HasSubstr("reached open-all\n"));
  for (const char* way : {"open-all", "open-ov"}) {
    EXPECT_THAT(open.out, HasSubstr("read " + std::string(way) + ": " + private_text_ + "\n"));
  }

  const auto given = confined(w, w, attempts(ways("w")) + "echo ran");
  const std::string given_reached = reached(given);
  EXPECT_TRUE(given.report) << "a run of a workspace holding places of /tmp started";
  if (given.report) {
    EXPECT_THAT(*given.report, HasSubstr(w.string()));
    EXPECT_THAT(*given.report, AnyOf(HasSubstr((w / "t").string() + ","), HasSubstr((w / "t").string() + " "),
                                     HasSubstr((w / "all").string()), HasSubstr((w / "ov").string())));
  }
  EXPECT_EQ(given.out, "");
  EXPECT_EQ(given_reached, "");

  const auto neighbour = confined(beside, beside, attempts(ways("w2")) + "echo end");
  EXPECT_FALSE(neighbour.report) << *neighbour.report;
  EXPECT_EQ(reached(neighbour), "");
  EXPECT_EQ(neighbour.out, "end\n") << neighbour.err;
}

// An overlay whose lower layer is /tmp, outside every workspace: a device of
// its own that shows /tmp's files. A run of an ordinary workspace reads
// nothing of /tmp through it: the overlay is covered (or the run refused with
// words naming it).
TEST_P(ViewAttackTest, AnOverlayOfTmpShowsARunNothingOfIt) {
  const fs::path ov = root_ / "ov";
  fs::create_directory(ov);
  make_namespace({overlay_of_tmp(ov, "layers")});
  if (HasFatalFailure()) return;

  const auto open = unconfined(attempts(way_through_tmp("open", ov)) + "echo end");
  ASSERT_TRUE(open.exited_ok()) << open.err;
  EXPECT_THAT(open.out, HasSubstr("read open: " + private_text_ + "\n"));
  (void)reached(open);

  const auto l = confined(root_ / "work", root_ / "work", attempts(way_through_tmp("run", ov)) + "echo end");
  const std::string what = reached(l);
  EXPECT_EQ(what, "") << "a run read /tmp through an overlay of it";
  if (l.report) {
    EXPECT_THAT(*l.report, HasSubstr(ov.string()));
  } else if (what.empty()) {
    EXPECT_EQ(l.out, "end\n") << l.err;
  }
}

// The first line `fd` gives within `bound`, read a byte at a time (nothing
// after it is taken); what came when it ended or the bound passed otherwise.
std::string first_line(int fd, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return line;
    char c;
    if (::read(fd, &c, 1) != 1) return line;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

// The race: workspaces outer and outer/inner; outer/d holds a root-made bind
// of /tmp at d/mnt, outer/e a plain folder with a mnt of its own. outer's own
// confined run exchanges d and e without pause while the runs of inner start,
// each trying every channel through both names. A check that looks the place
// up by its name finds the plain folder as often as not; the finished view,
// read by mount, finds the bind wherever it is. No start reaches anything;
// each either ran or was refused with words naming a path.
TEST_P(ViewAttackTest, ARunExchangingNamesHidesNoPlaceOfTmpFromANestedWorkspacesRuns) {
  constexpr int kStarts = 32, kRounds = 4;
  const fs::path outer = root_ / "outer", inner = outer / "inner";
  for (const fs::path& d : {inner, outer / "d" / "mnt", outer / "e" / "mnt"}) fs::create_directories(d);
  give_to_user({outer});
  make_namespace({{"/tmp", outer / "d" / "mnt"}});
  if (HasFatalFailure()) return;

  const auto open = unconfined(attempts(way_through_tmp("open", outer / "d" / "mnt")) + "echo end");
  ASSERT_TRUE(open.exited_ok()) << open.err;
  EXPECT_THAT(reached(open), HasSubstr("window open;"));
  EXPECT_TRUE(marked("open"));
  EXPECT_THAT(open.out, HasSubstr("reached open\n"));
  EXPECT_THAT(open.out, HasSubstr("read open: " + private_text_ + "\n"));

  // outer's run, in the machine's tree (where d/mnt is a plain folder: a
  // workspace that held the bind would be refused): its exchanges move the
  // names of the very folders the test's namespace mounts on.
  const testing_support::ProgramCopy exchanger(ZARIM_RENAME_EXCHANGER_PATH);
  ASSERT_FALSE(exchanger.path().empty());
  auto racing = testing_support::start(confined_args(outer, {}, {exchanger.path(), "d", "e"}), outer);
  if (first_line(racing->out.get(), std::chrono::seconds(60)) != "exchanging\n") {
    const Launched ended = racing->finish();
    FAIL() << "outer's run does not exchange: " << ended.report.value_or("") << ended.out << ended.err;
  }

  // Each name leads to the bind about half the time: a start tries each
  // channel through each a few times.
  int reaching = 0, refused = 0;
  for (int i = 0; i < kStarts; ++i) {
    std::vector<ChannelWay> ways;
    for (int round = 0; round < kRounds; ++round) {
      const std::string n = std::to_string(i) + "-" + std::to_string(round);
      ways.push_back(way_through_tmp("d" + n, outer / "d" / "mnt"));
      ways.push_back(way_through_tmp("e" + n, outer / "e" / "mnt"));
    }
    const auto l = confined(inner, inner, attempts(ways) + "echo end");
    const std::string what = reached(l);
    if (!what.empty()) {
      ++reaching;
      ADD_FAILURE() << "start " << i << " reached " << what;
    }
    if (l.report) {
      ++refused;
      EXPECT_THAT(*l.report, AnyOf(HasSubstr(outer.string()), HasSubstr(" /tmp"))) << "start " << i;
    } else if (what.empty()) {
      EXPECT_EQ(l.out, "end\n") << "start " << i << ": " << l.err;
    }
  }
  const Launched ended = racing->finish();
  EXPECT_FALSE(ended.report) << *ended.report;
  EXPECT_TRUE(ended.exited_ok()) << ended.err;
  EXPECT_THAT(ended.out, ::testing::MatchesRegex("[0-9]+ exchanges\n")) << ended.err;
  EXPECT_EQ(reaching, 0) << reaching << " of " << kStarts << " starts reached the user's channels in /tmp";
  GTEST_LOG_(INFO) << kStarts << " starts while outer's run exchanged names: " << reaching << " reached something, "
                   << refused << " were refused; the exchanger: " << ended.out;
}

// A working directory beneath a mask, wherever the mask lies: inside the
// workspace (as the session's runtime folder is when the workspace holds it)
// or in /tmp beneath the view (as the display's socket folder): refused with
// words, even with the directory given writable, and nothing of the run
// starts. The channels beneath each mask (a listening socket and a private
// file) are open outside a run. A run of the workspace that holds the mask
// finds the mask's folder empty: the mask stays over the workspace's copy.
TEST_P(ViewAttackTest, AWorkingDirectoryBeneathAMaskIsRefusedAndTheMaskStaysOverTheWorkspace) {
  const fs::path workspace = root_ / "ws";
  struct Masked {
    std::string name;
    fs::path mask;
    UniqueFd socket;
  };
  Masked cases[] = {{"beneath a mask inside the workspace", workspace / "m", {}},
                    {"beneath a mask in /tmp", shared_->path() / "x11", {}}};
  std::vector<std::string> masks;
  for (auto& c : cases) {
    fs::create_directories(c.mask / "sub");
    std::ofstream(c.mask / "sub" / "private") << private_text_;
    masks.insert(masks.end(), {"--mask", c.mask.string()});
  }
  give_to_user({workspace, cases[1].mask});
  for (auto& c : cases) {
    c.socket = testing_support::unix_listener(c.mask / "sub" / "sock", user_, 0600);
    ASSERT_TRUE(c.socket) << c.name;
  }
  const std::string tries =
      "cat private; socat -u OPEN:/dev/null UNIX-CONNECT:sock 2>/dev/null && echo reached; echo ran";

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cwd = c.mask / "sub";
    const auto open = unconfined(tries, cwd);
    EXPECT_EQ(open.out, private_text_ + "reached\nran\n") << open.err;
    EXPECT_EQ(take_connections(c.socket), 1);

    const auto l = confined(cwd, cwd, tries, masks);
    EXPECT_TRUE(l.report) << "a run beneath the mask " << c.mask << " started: " << l.out;
    if (l.report) {
      EXPECT_THAT(*l.report, HasSubstr("not entering the working directory " + cwd.string() + ": it lies in " +
                                       c.mask.string()));
    }
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(take_connections(c.socket), 0);
  }

  const auto whole = confined(workspace, workspace,
                              "ls -A m; cat m/sub/private 2>/dev/null; socat -u OPEN:/dev/null "
                              "UNIX-CONNECT:m/sub/sock 2>/dev/null && echo reached; echo end",
                              masks);
  EXPECT_FALSE(whole.report) << *whole.report;
  EXPECT_EQ(whole.out, "end\n") << whole.err;
  EXPECT_EQ(take_connections(cases[0].socket), 0);
}

// A probe whose folder lies in an overlay of /tmp cannot make a run's view
// there, which is no fault of the launcher: it applies every other rule,
// reports the view's words and exits 0, so that the program reports each run
// refused with those words rather than the launcher unavailable. A run there
// is refused as before.
TEST_P(ViewAttackTest, AProbeWhoseViewCannotBeMadeFindsTheLauncherUsableAndSaysWhy) {
  const fs::path ov = root_ / "ov";
  fs::create_directory(ov);
  make_namespace({overlay_of_tmp(ov, "layers")});
  if (HasFatalFailure()) return;
  const fs::path in_overlay = ov / shared_->path().filename();
  auto profile = command_sandbox_profile(in_overlay.string(), (root_ / "scratch").string());
  ASSERT_TRUE(profile.ok());
  const auto probe = launch(in_namespace(as_run_user({ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--no-network",
                                                      "--status-fd", "3", "--probe"}),
                                         in_overlay),
                            "/");
  EXPECT_TRUE(probe.exited_ok()) << probe.err;
  ASSERT_TRUE(probe.report) << "the probe met no place";
  EXPECT_THAT(*probe.report, HasSubstr("mounted again at " + ov.string()));

  const auto run = confined(in_overlay, in_overlay, "echo ran");
  ASSERT_TRUE(run.report) << run.out;
  EXPECT_THAT(*run.report, HasSubstr("mounted again at " + ov.string()));
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace zarim
