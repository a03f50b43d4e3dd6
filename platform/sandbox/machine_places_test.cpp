// What a machine that runs containers keeps in its mount table, and places
// of places, in a mount namespace of the test's own (the machine's tree is
// untouched), at the launcher, as root and as an ordinary user:
// - a named network namespace kept as `ip netns add` keeps it (a bind of a
//   namespace file, whose root in the table is no path), root's bind of /tmp
//   in a folder only root may search, a container engine's overlays under a
//   folder of mode 0710 (one layered on /tmp, one whose layers the user
//   cannot follow), and a bind of a socket whose name was then removed: a
//   confined run and a git run of a plain workspace complete, and the
//   removed socket, which answers outside a run, is reached by none;
// - an overlay of an overlay of /tmp, an overlay of a bind of /tmp, a tmpfs
//   in /tmp holding a listening socket bound elsewhere, a runtime folder of
//   /run of its own bound elsewhere: each shows what it shows outside a run,
//   and nothing inside one; a workspace at a place of a place is refused
//   with words.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sandbox/testing/channels_in_tmp.h"
#include "platform/sandbox/testing/unix_listener.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::NamespaceMount;

class MachinePlacesTest : public testing_support::ChannelsInTmpTest {
 protected:
  // An empty folder of the suite's, for a layer or a mount point.
  fs::path folder(const fs::path& path, mode_t mode = 0755) const {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A read-only overlay at `target` of `upper` over an empty folder.
  NamespaceMount overlay(const fs::path& target, const fs::path& upper, const fs::path& empty) const {
    return {"overlay", target, "overlay", "lowerdir=" + upper.string() + ":" + empty.string()};
  }
  // A listening socket at `path` of the test's namespace, the run's user's.
  UniqueFd listener_in_namespace(const fs::path& path) const {
    return testing_support::unix_listener("/proc/" + std::to_string(namespace_->pid()) + "/root" + path.string(), user_,
                                          0600);
  }
  // A script that connects to `socket` and says so with `name`.
  static std::string connects(const fs::path& socket, const std::string& name) {
    return "socat -u OPEN:/dev/null UNIX-CONNECT:" + socket.string() + " 2>/dev/null && echo reached " + name + "; ";
  }
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, MachinePlacesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

TEST_P(MachinePlacesTest, RunsCompleteOnAMachineThatRunsContainers) {
  const fs::path netns = root_ / "netns";
  std::ofstream(netns).close();
  const fs::path chroot_tmp = folder(root_ / "locked" / "chroot" / "tmp");
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0700), 0);
  const fs::path engine = root_ / "engine";
  const fs::path layered = folder(engine / "a" / "merged"), unknown = folder(engine / "b" / "merged");
  const fs::path empty = folder(engine / "empty"), lower = folder(engine / "lower");
  ASSERT_EQ(::chmod(engine.c_str(), 0710), 0);
  // A socket of the user's, bound elsewhere, its name removed once bound.
  const fs::path removed = folder(root_ / "removed") / "gone";
  std::ofstream(removed).close();
  UniqueFd gone = testing_support::unix_listener(shared_->path() / "gone", user_, 0600);
  ASSERT_TRUE(gone);
  make_namespace({{"/proc/self/ns/net", netns},
                  {"/tmp", chroot_tmp},
                  overlay(layered, "/tmp", empty),
                  overlay(unknown, lower, empty),
                  {shared_->path() / "gone", removed}});
  fs::remove(shared_->path() / "gone");
  const auto table =
      unconfined("grep -q ' net:\\[' /proc/self/mountinfo && grep -q '//deleted' /proc/self/mountinfo && echo both");
  ASSERT_EQ(table.out, "both\n") << "the table has no namespace file's mount or no removed root: " << table.err;

  const std::string attempt = connects(removed, "removed");
  const auto open = unconfined(attempt + "echo end");
  EXPECT_EQ(open.out, "reached removed\nend\n") << open.err;
  EXPECT_EQ(take_connections(gone), 1);

  auto run = confined(root_ / "work", root_ / "work", attempt + "echo end");
  ASSERT_FALSE(run.report) << *run.report;
  EXPECT_EQ(run.out, "end\n") << run.err;
  EXPECT_EQ(take_connections(gone), 0) << "a run reached the removed socket";

  auto git = confined(root_ / "work", root_ / "work",
                      "export HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1; "
                      "git init -q . && git -c user.name=u -c user.email=u@h commit -q --allow-empty -m first && "
                      "git status --porcelain --branch");
  ASSERT_FALSE(git.report) << *git.report;
  EXPECT_THAT(git.out, HasSubstr("## ")) << git.err;
  EXPECT_TRUE(git.exited_ok()) << git.err;
}

TEST_P(MachinePlacesTest, ARunReachesNothingThroughAPlaceOfAPlace) {
  const fs::path e1 = folder(root_ / "e1"), e2 = folder(root_ / "e2"), e3 = folder(root_ / "e3");
  const fs::path o1 = folder(root_ / "o1"), o2 = folder(root_ / "o2"), b = folder(root_ / "b"),
                 ob = folder(root_ / "ob"), tb = folder(root_ / "tb"), ru = folder(root_ / "ru");
  const fs::path own_tmpfs = folder(shared_->path() / "mnt");
  make_namespace({overlay(o1, "/tmp", e1),
                  overlay(o2, o1, e2),
                  {"/tmp", b},
                  overlay(ob, b, e3),
                  {"tmpfs", own_tmpfs, "tmpfs", "mode=0755"},
                  {own_tmpfs, tb},
                  {"tmpfs", "/run/user", "tmpfs", "mode=0755"},
                  {"/run/user", ru}});
  UniqueFd in_tmpfs = listener_in_namespace(own_tmpfs / "agent");
  UniqueFd bus = listener_in_namespace("/run/user/bus");
  ASSERT_TRUE(in_tmpfs && bus);
  const std::string in = shared_->path().filename().string();
  const std::string attempt = "cat " + (o2 / in / "private").string() + " 2>/dev/null; echo; cat " +
                              (ob / in / "private").string() + " 2>/dev/null; echo; " + connects(tb / "agent", "tb") +
                              connects(ru / "bus", "ru");

  const auto open = unconfined(attempt + "echo end");
  EXPECT_EQ(open.out, private_text_ + "\n" + private_text_ + "\nreached tb\nreached ru\nend\n") << open.err;
  EXPECT_EQ(take_connections(in_tmpfs), 1);
  EXPECT_EQ(take_connections(bus), 1);

  auto run = confined(root_ / "work", root_ / "work", attempt + "echo end");
  ASSERT_FALSE(run.report) << *run.report;
  EXPECT_EQ(run.out, "\n\nend\n") << run.err;
  EXPECT_EQ(take_connections(in_tmpfs), 0) << "a run reached the socket of a tmpfs in /tmp";
  EXPECT_EQ(take_connections(bus), 0) << "a run reached the socket of a runtime folder";

  // Given as a workspace, a place of a place is refused as the folder is.
  for (const fs::path& place : {o2, ob}) {
    auto refused = confined(place, place, "echo ran");
    ASSERT_TRUE(refused.report) << place << ": " << refused.out;
    EXPECT_THAT(*refused.report, HasSubstr(place.string() + " is the machine's shared folder /tmp, mounted again there"));
    EXPECT_EQ(refused.out, "");
  }
}

}  // namespace
}  // namespace zarim
