#include "platform/sandbox/hidden_places.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zarim {
namespace {

using Places = std::vector<std::pair<std::string, std::string>>;  // place, shown

Places places(const HiddenSource& source, const std::vector<MountEntry>& table, const LayerPaths& layers = {},
              const std::vector<HiddenSource>& others = {}) {
  const MountTree tree(table);
  std::vector<HiddenSource> sources = {source};
  sources.insert(sources.end(), others.begin(), others.end());
  PlaceSearch search;
  search.table = &table;
  search.tree = &tree;
  search.layers = &layers;
  std::deque<HiddenSource> through;
  std::vector<HiddenPlace> found;
  closed_places(search, sources, through, found);
  Places out;
  for (const auto& p : found) {
    if (p.source != nullptr && p.source->hidden_thing() == source.path) out.emplace_back(p.place, p.shown);
  }
  return out;
}

// Where a table shows a folder again: binds of it, of a folder in it, and of
// a folder above it, and binds inside it of another part of it, and within
// each what the mounts inside the folder show; never the folder's own mount,
// a mount inside it of its own subfolder at its own place, other devices,
// folders beside it, or a mount another mount hides.
TEST(HiddenPlaces, FindsEveryPlaceThatShowsAFolderOrPartOfIt) {
  const HiddenSource tmp{"/tmp", 0, 30, "/", true};
  EXPECT_EQ(places(tmp, {
                            {1, 0, 254, 0, "/", "/"},
                            {2, 1, 0, 30, "/", "/tmp"},              // /tmp, a tmpfs of its own
                            {3, 1, 0, 30, "/", "/srv/second"},       // bound again
                            {4, 1, 0, 30, "/tmux-0", "/srv/third"},  // a folder in it bound
                            {5, 2, 0, 30, "/a/b", "/tmp/c"},         // inside it, another part of it
                            {6, 2, 0, 30, "/d", "/tmp/d"},           // inside it, its own subfolder again
                            {7, 1, 0, 31, "/", "/srv/other"},        // another tmpfs
                            {8, 1, 254, 0, "/", "/mnt/root"},        // the root file system again
                            {9, 1, 0, 30, "/", "/srv/gone"},         // bound again, but
                            {10, 9, 0, 31, "/", "/srv/gone"},        // a mount over it hides it
                        }),
            (Places{{"/srv/second", "/tmp"},
                    {"/srv/third", "/tmp/tmux-0"},
                    {"/tmp/c", "/tmp/a/b"},
                    // Within the second place, what the mounts inside /tmp show.
                    {"/srv/second/a/b", "/tmp/c"},
                    {"/srv/second/d", "/tmp/d"},
                    {"/srv/second/tmux-0", "/tmp/tmux-0"}}));

  // /tmp no mount of its own: a bind of / shows it beneath its mount point,
  // unless a mount stands there; a bind of /tmp's folder in a workspace
  // inside it shows it again too.
  const HiddenSource on_root{"/tmp", 254, 0, "/tmp", true};
  EXPECT_EQ(places(on_root, {
                                {1, 0, 254, 0, "/", "/"},
                                {2, 1, 254, 0, "/", "/mnt/root"},
                                {3, 1, 254, 0, "/tmp", "/var/tmp"},
                                {4, 1, 254, 0, "/var", "/srv/var"},
                                {5, 1, 254, 0, "/tmpx", "/srv/tmpx"},
                                {6, 1, 254, 0, "/", "/mnt/covered"},
                                {7, 6, 0, 40, "/", "/mnt/covered/tmp"},
                                {8, 1, 254, 0, "/tmp/tmux-0", "/tmp/ws/t"},
                                {9, 1, 254, 0, "/tmp", "/tmp/ws/all"},
                            }),
            (Places{{"/mnt/root/tmp", "/tmp"},
                    {"/var/tmp", "/tmp"},
                    {"/tmp/ws/t", "/tmp/tmux-0"},
                    {"/tmp/ws/all", "/tmp"},
                    {"/mnt/root/tmp/tmux-0", "/tmp/ws/t"},
                    {"/var/tmp/tmux-0", "/tmp/ws/t"}}));
}

// An overlay shows what its layers are: at, beneath or above the folder it
// is a place of it; a layer that leads nowhere makes it one that cannot be
// checked, found apart.
TEST(HiddenPlaces, FindsOverlaysLayeredOnAFolder) {
  const HiddenSource tmp{"/tmp", 254, 0, "/tmp", true};
  const HiddenSource data{"/home/u/data", 254, 0, "/home/u/data", false};
  auto overlay = [](std::uint64_t id, const char* at, std::vector<std::string> layers) {
    MountEntry e{id, 1, 0, static_cast<unsigned>(40 + id), "/", at};
    e.overlay = true;
    e.layers = std::move(layers);
    return e;
  };
  const std::vector<MountEntry> table = {
      {1, 0, 254, 0, "/", "/"},
      overlay(2, "/srv/low", {"/tmp", "/var/up", "/var/work"}),
      overlay(3, "/srv/deep", {"/var/link"}),  // a link into /tmp
      overlay(4, "/srv/whole", {"/"}),
      overlay(5, "/srv/apart", {"/usr", "/var/up2", "/var/work2"}),
      overlay(6, "/srv/unknown", {"/gone", "relative"}),
      overlay(7, "/srv/secret", {"/home/u/data/x"}),
  };
  const LayerPaths layers = {{"/tmp", "/tmp"},       {"/var/up", "/var/up"},     {"/var/work", "/var/work"},
                             {"/var/link", "/tmp/x"}, {"/", "/"},                 {"/usr", "/usr"},
                             {"/var/up2", "/var/up2"}, {"/var/work2", "/var/work2"}, {"/gone", std::nullopt},
                             {"relative", std::nullopt}, {"/home/u/data/x", "/home/u/data/x"}};
  EXPECT_EQ(places(tmp, table, layers, {data}),
            (Places{{"/srv/low", "/tmp"}, {"/srv/deep", "/tmp"}, {"/srv/whole", "/tmp"}}));
  EXPECT_EQ(places(data, table, layers, {tmp}),
            (Places{{"/srv/whole", "/home/u/data"}, {"/srv/secret", "/home/u/data"}}));

  const MountTree tree(table);
  const std::vector<HiddenSource> sources = {tmp, data};
  PlaceSearch search;
  search.table = &table;
  search.tree = &tree;
  search.layers = &layers;
  std::deque<HiddenSource> through;
  std::vector<HiddenPlace> found, unknown;
  closed_places(search, sources, through, found);
  for (const auto& p : found) {
    if (p.source == nullptr) unknown.push_back(p);
  }
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].place, "/srv/unknown");
  EXPECT_EQ(unknown[0].source, nullptr);
  EXPECT_TRUE(unknown[0].overlay);
}

// The search closed under its own steps: what a mount beneath a viewed
// folder shows is hidden with it (a tmpfs in /tmp, a user's runtime folder
// in /run), and what a place shows is searched for in turn (an overlay of an
// overlay of /tmp, an overlay of a bind of /tmp, a bind of an overlay of
// /tmp), until nothing new is found. A namespace file's mount shows nothing;
// a mount the run is given or one the caller made is no hidden thing.
TEST(HiddenPlaces, ClosesTheSearchUnderItsOwnSteps) {
  auto overlay = [](std::uint64_t id, std::uint64_t parent, unsigned minor, const char* at,
                    std::vector<std::string> layers) {
    MountEntry e{id, parent, 0, minor, "/", at};
    e.overlay = true;
    e.layers = std::move(layers);
    return e;
  };
  auto ns_file = [](std::uint64_t id, const char* at) {
    MountEntry e{id, 1, 0, 4, "net:[4026532173]", at};
    e.root_is_path = false;
    return e;
  };
  const std::vector<MountEntry> table = {
      {1, 1, 254, 0, "/", "/"},
      {2, 1, 0, 30, "/", "/tmp"},
      {3, 1, 0, 31, "/", "/run"},
      overlay(4, 1, 41, "/srv/o1", {"/tmp/low"}),  // an overlay of /tmp
      overlay(5, 1, 42, "/srv/o2", {"/srv/o1"}),   // an overlay of that overlay
      {6, 1, 0, 30, "/", "/srv/b"},                // a bind of /tmp
      overlay(7, 1, 43, "/srv/ob", {"/srv/b/x"}),  // an overlay of that bind
      {8, 1, 0, 41, "/", "/srv/bo"},               // a bind of the first overlay
      {9, 2, 0, 50, "/", "/tmp/agent"},            // a tmpfs in /tmp,
      {10, 1, 0, 50, "/", "/srv/agent"},           // bound elsewhere
      {11, 3, 0, 51, "/", "/run/user/1000"},       // a runtime folder,
      {12, 1, 0, 51, "/bus", "/srv/bus"},          // a socket of it bound elsewhere
      ns_file(13, "/run/netns/a"),                 // namespace files shown no folder
      ns_file(14, "/srv/netns"),
      {15, 2, 0, 52, "/", "/tmp/ws"},              // the run's workspace, a mount of its own,
      {16, 1, 0, 52, "/", "/srv/ws"},              // bound elsewhere: the run's
      {17, 2, 0, 53, "/", "/tmp"},                 // a cover the caller made,
      {18, 1, 0, 53, "/", "/srv/cover"},           // bound elsewhere: nothing hidden
      {19, 1, 254, 0, "/srv", "/mnt/srv"},         // what holds places shows places only by device
  };
  const LayerPaths layers = {{"/tmp/low", "/tmp/low"}, {"/srv/o1", "/srv/o1"}, {"/srv/b/x", "/srv/b/x"}};
  const MountTree tree(table);
  const std::vector<HiddenSource> sources = {{"/tmp", 0, 30, "/", true}, {"/run", 0, 31, "/", true}};
  const std::unordered_set<std::uint64_t> made = {17};
  const std::vector<std::string> given = {"/tmp/ws"};
  PlaceSearch search;
  search.table = &table;
  search.tree = &tree;
  search.layers = &layers;
  search.made = &made;
  search.given = &given;
  std::deque<HiddenSource> through;
  std::vector<HiddenPlace> found;
  closed_places(search, sources, through, found);
  Places out;
  for (const auto& p : found) {
    out.emplace_back(p.place, p.shown);
    ASSERT_NE(p.source, nullptr);
    EXPECT_TRUE(p.source->hidden_thing() == "/tmp" || p.source->hidden_thing() == "/run") << p.place;
  }
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (Places{{"/srv/agent", "/tmp/agent"},
                         {"/srv/b", "/tmp"},
                         {"/srv/bo", "/tmp"},
                         {"/srv/bus", "/run/user/1000/bus"},
                         {"/srv/o1", "/tmp"},
                         {"/srv/o2", "/tmp"},
                         {"/srv/ob", "/tmp"}}));
}

}  // namespace
}  // namespace zarim
