#include "platform/sandbox/finished_view.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarim {
namespace {

MountEntry overlay(std::uint64_t id, std::string at, std::vector<std::string> layers) {
  MountEntry e{id, 1, 0, 60, "/", std::move(at)};
  e.overlay = true;
  e.layers = std::move(layers);
  return e;
}

// A run's finished tree, /tmp a folder of the root file system: the view's
// cover over /tmp with the workspace put back in it, the machine's /run
// covered by the view's own, and the mask over the program's data.
const std::vector<MountEntry> kBuilt = {
    {1, 0, 254, 0, "/", "/"},
    {2, 1, 0, 50, "/", "/tmp"},
    {3, 2, 254, 0, "/tmp/ws", "/tmp/ws"},
    {4, 1, 0, 25, "/", "/run"},
    {5, 4, 0, 51, "/", "/run"},
    {6, 1, 0, 52, "/", "/root/data"},
};
const std::vector<HiddenSource> kSources = {
    {"/tmp", 254, 0, "/tmp", true},
    {"/run", 0, 25, "/", true},
    {"/root/data", 254, 0, "/root/data", false},
};

struct Case {
  const char* name;
  std::vector<MountEntry> more;
  std::optional<std::string> place;  // of the leak, none when the view holds
  std::string shown;
  std::vector<std::uint64_t> out_of_reach = {};
};

// The view as built holds; each mount the plan would have missed is found by
// what it shows, wherever it stands, unless something covers it there or
// the run cannot walk to it.
TEST(FinishedView, FindsEveryMountTheRunReachesThatShowsWhatTheViewHides) {
  const Case cases[] = {
      {"the view as built", {}, std::nullopt, ""},
      {"a bind inside the workspace's copy of a folder beside it",
       {{7, 3, 254, 0, "/tmp/tmux-0", "/tmp/ws/t"}}, "/tmp/ws/t", "/tmp/tmux-0"},
      {"a bind inside the workspace's copy of its own folder", {{7, 3, 254, 0, "/tmp/ws/a", "/tmp/ws/b"}},
       std::nullopt, ""},
      {"/tmp bound again in the workspace's copy", {{7, 3, 254, 0, "/tmp", "/tmp/ws/all"}}, "/tmp/ws/all", "/tmp"},
      {"/ bound elsewhere, uncovered", {{7, 1, 254, 0, "/", "/mnt/all"}}, "/mnt/all/tmp", "/tmp"},
      {"/ bound elsewhere, covered where it shows /tmp but not the data",
       {{7, 1, 254, 0, "/", "/mnt/all"}, {8, 7, 0, 53, "/", "/mnt/all/tmp"}}, "/mnt/all/root/data", "/root/data"},
      {"/ bound elsewhere, covered wherever it shows them",
       {{7, 1, 254, 0, "/", "/mnt/all"}, {8, 7, 0, 53, "/", "/mnt/all/tmp"}, {9, 7, 0, 54, "/", "/mnt/all/root"}},
       std::nullopt, ""},
      {"/ bound where the run cannot walk", {{7, 1, 254, 0, "/", "/mnt/all"}}, std::nullopt, "", {7}},
      {"the machine's /run again", {{7, 1, 0, 25, "/user/0", "/srv/run"}}, "/srv/run", "/run/user/0"},
      {"a folder of the data bound elsewhere", {{7, 1, 254, 0, "/root/data/keys", "/srv/keys"}}, "/srv/keys",
       "/root/data/keys"},
      {"an overlay layered on /tmp", {overlay(7, "/srv/ov", {"/tmp/low", "/var/up", "/var/work"})}, "/srv/ov",
       "/tmp"},
      {"an overlay whose layers lead nowhere", {overlay(7, "/srv/ov", {"/gone"})}, "/srv/ov", "/gone"},
      {"an overlay beside it all", {overlay(7, "/srv/ov", {"/usr", "/var/up", "/var/work"})}, std::nullopt, ""},
      {"an overlay under a cover", {overlay(7, "/srv/ov", {"/tmp/low"}), {8, 7, 0, 55, "/", "/srv/ov"}},
       std::nullopt, ""},
  };
  const LayerPaths layers = {{"/tmp/low", "/tmp/low"}, {"/var/up", "/var/up"}, {"/var/work", "/var/work"},
                             {"/usr", "/usr"},         {"/gone", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MountEntry> table = kBuilt;
    table.insert(table.end(), c.more.begin(), c.more.end());
    FinishedView view;
    view.table = &table;
    view.sources = &kSources;
    view.layers = &layers;
    view.put_back = {3};
    view.out_of_reach.insert(c.out_of_reach.begin(), c.out_of_reach.end());
    const auto leak = first_leak(view);
    ASSERT_EQ(leak.has_value(), c.place.has_value()) << (leak ? leak->place : "");
    if (!leak) continue;
    EXPECT_EQ(leak->place, *c.place);
    EXPECT_EQ(leak->shown, c.shown);
    EXPECT_NE(view_leak_refusal(*leak).find(*c.place), std::string::npos);
  }
}

// What was given is shown as a view's part only: the same copy inside the
// data is found.
TEST(FinishedView, AFolderPutBackShowsOnlyAPartOfAView) {
  std::vector<MountEntry> table = kBuilt;
  table.push_back({7, 6, 254, 0, "/root/data/sub", "/root/data/sub"});
  const LayerPaths layers;
  FinishedView view;
  view.table = &table;
  view.sources = &kSources;
  view.layers = &layers;
  view.put_back = {3, 7};
  const auto leak = first_leak(view);
  ASSERT_TRUE(leak);
  EXPECT_EQ(leak->place, "/root/data/sub");
}

}  // namespace
}  // namespace zarim
