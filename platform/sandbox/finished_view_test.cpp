#include "platform/sandbox/finished_view.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zarim {
namespace {

using Places = std::vector<std::pair<std::string, std::string>>;  // place, shown

MountEntry overlay(std::uint64_t id, const char* at, std::vector<std::string> layers) {
  MountEntry e{id, 1, 0, 60, "/", at};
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
const LayerPaths kLayers = {{"/tmp/low", "/tmp/low"}, {"/var/up", "/var/up"}, {"/var/work", "/var/work"},
                            {"/usr", "/usr"},         {"/gone", std::nullopt},     {"/srv/b/x", "/srv/b/x"}};

Places still_shown(const std::vector<MountEntry>& more, std::unordered_set<std::uint64_t> put_back = {3}) {
  std::vector<MountEntry> table = kBuilt;
  table.insert(table.end(), more.begin(), more.end());
  const MountTree tree(table);
  FinishedView view;
  view.table = &table;
  view.tree = &tree;
  view.sources = &kSources;
  view.layers = &kLayers;
  view.put_back = std::move(put_back);
  view.covers = {2, 5, 6};
  view.given = {"/tmp/ws"};
  std::deque<HiddenSource> through;
  std::vector<HiddenPlace> found;
  places_still_shown(view, through, found);
  Places out;
  for (const auto& p : found) out.emplace_back(p.place, p.shown);
  return out;
}

// The view as built shows nothing it hides; each mount the build brought
// back or the tree had is found by what it shows, wherever it stands, unless
// something stands over it there: views' places first, overlays whose layers
// lead nowhere, masks' places last.
TEST(FinishedView, FindsEveryMountTheRunReachesThatShowsWhatTheViewHides) {
  struct Case {
    const char* name;
    std::vector<MountEntry> more;
    Places expected;
  };
  const Case cases[] = {
      {"the view as built", {}, {}},
      {"a bind inside the workspace's copy of a folder beside it",
       {{7, 3, 254, 0, "/tmp/tmux-0", "/tmp/ws/t"}}, {{"/tmp/ws/t", "/tmp/tmux-0"}}},
      {"a bind inside the workspace's copy of its own folder", {{7, 3, 254, 0, "/tmp/ws/a", "/tmp/ws/b"}}, {}},
      {"/tmp bound again in the workspace's copy", {{7, 3, 254, 0, "/tmp", "/tmp/ws/all"}},
       {{"/tmp/ws/all", "/tmp"}}},
      {"/ bound elsewhere, uncovered", {{7, 1, 254, 0, "/", "/mnt/all"}},
       {{"/mnt/all/tmp", "/tmp"}, {"/mnt/all/root/data", "/root/data"}}},
      {"/ bound elsewhere, covered where it shows /tmp",
       {{7, 1, 254, 0, "/", "/mnt/all"}, {8, 7, 0, 53, "/", "/mnt/all/tmp"}}, {{"/mnt/all/root/data", "/root/data"}}},
      {"/ bound elsewhere, covered wherever it shows them",
       {{7, 1, 254, 0, "/", "/mnt/all"}, {8, 7, 0, 53, "/", "/mnt/all/tmp"}, {9, 7, 0, 54, "/", "/mnt/all/root"}},
       {}},
      {"the machine's /run again", {{7, 1, 0, 25, "/user/0", "/srv/run"}}, {{"/srv/run", "/run/user/0"}}},
      {"a folder of the data bound elsewhere", {{7, 1, 254, 0, "/root/data/keys", "/srv/keys"}},
       {{"/srv/keys", "/root/data/keys"}}},
      {"an overlay layered on /tmp", {overlay(7, "/srv/ov", {"/tmp/low", "/var/up", "/var/work"})},
       {{"/srv/ov", "/tmp"}}},
      {"an overlay whose layers lead nowhere, then a mask's place",
       {overlay(7, "/srv/ov", {"/gone"}), {8, 1, 254, 0, "/root/data", "/srv/d"}},
       {{"/srv/ov", "an overlay whose layers (/gone) lead nowhere that can be checked"}, {"/srv/d", "/root/data"}}},
      {"an overlay beside it all", {overlay(7, "/srv/ov", {"/usr", "/var/up", "/var/work"})}, {}},
      {"an overlay under a cover", {overlay(7, "/srv/ov", {"/tmp/low"}), {8, 7, 0, 55, "/", "/srv/ov"}}, {}},
      {"a mount of the machine's /run bound elsewhere",
       {{7, 4, 0, 56, "/", "/run/user/0"}, {8, 1, 0, 56, "/", "/srv/ru"}}, {{"/srv/ru", "/run/user/0"}}},
      {"an overlay of a bind of /tmp", {{7, 1, 254, 0, "/tmp", "/srv/b"}, overlay(8, "/srv/ob", {"/srv/b/x"})},
       {{"/srv/b", "/tmp"}, {"/srv/ob", "/tmp"}}},
      {"a bind of an overlay of /tmp", {overlay(7, "/srv/ov", {"/tmp/low"}), {8, 1, 0, 60, "/", "/srv/again"}},
       {{"/srv/ov", "/tmp"}, {"/srv/again", "/tmp"}}},
      {"a cover bound elsewhere", {{7, 1, 0, 50, "/", "/srv/cover"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(still_shown(c.more), c.expected);
  }
}

// Only a copy of a given folder shows the part of a view it was given as,
// and never part of a mask.
TEST(FinishedView, AFolderPutBackShowsOnlyAPartOfAView) {
  EXPECT_EQ(still_shown({{7, 6, 254, 0, "/root/data/sub", "/root/data/sub"}}, {3, 7}),
            (Places{{"/root/data/sub", "/root/data/sub"}}));
  EXPECT_EQ(still_shown({}, {}), (Places{{"/tmp/ws", "/tmp/ws"}})) << "not put back";
}

}  // namespace
}  // namespace zarim
