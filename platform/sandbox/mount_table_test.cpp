#include "platform/sandbox/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {
namespace {

TEST(MountTable, ParsesTheKernelsLinesAndRefusesOthers) {
  MountTable read;
  ASSERT_TRUE(parse_mount_table(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 27 0:27 /a\\040b /srv/with\\040space\\134 rw shared:4 - tmpfs tmpfs rw\n",
      read));
  const auto* table = &read.entries;
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[1].id, 30u);
  EXPECT_EQ((*table)[1].major, 0u);
  EXPECT_EQ((*table)[1].minor, 27u);
  EXPECT_EQ((*table)[1].root, "/a b");
  EXPECT_EQ((*table)[1].mount_point, "/srv/with space\\");
  // Only a line that breaks the kernel's own form is refused, and it is the
  // line said.
  for (const char* wrong : {"27 1 254:0 / /\n", "x 1 254:0 / / rw - ext4 a rw\n", "27 1 2540 / / rw - e a rw\n",
                            "27 1 254:0 / /b\\04 rw - e a rw\n", "27 1 254:0 / relative rw - e a rw\n",
                            "27 1 254:0  / rw - e a rw\n", "27 1 254:0 / / rw shared:1 e a rw\n",
                            "27 1 254:0 / / rw - ext4 /dev/vda\n", "27 1 254:0 / / rw -  a rw\n"}) {
    MountTable wrong_table;
    std::string bad;
    EXPECT_FALSE(parse_mount_table(std::string("26 1 254:0 / /ok rw - ext4 /dev/vda rw\n") + wrong, wrong_table, &bad))
        << wrong;
    EXPECT_EQ(bad + "\n", wrong);
  }
}

// Every kind of line the kernel writes is read: a root that is no path (the
// namespace files kept for named network namespaces and containers, a mount
// namespace's, a cgroup namespace's, an anonymous inode, a pipe), any number
// of optional fields, long super options, escaped names, an empty source, a
// root whose name was removed since it was bound.
TEST(MountTable, ReadsEveryKindOfLineTheKernelWrites) {
  struct Case {
    std::string line;
    std::string root;
    std::string mount_point;
    bool root_is_path;
    bool removed;
  };
  const std::string long_options(20000, 'o');
  const Case cases[] = {
      {"46 45 0:4 net:[4026532173] /run/netns/name rw shared:2 - nsfs nsfs rw", "net:[4026532173]",
       "/run/netns/name", false, false},
      {"47 45 0:4 mnt:[4026532300] /run/snapd/ns/a.mnt rw - nsfs nsfs rw", "mnt:[4026532300]", "/run/snapd/ns/a.mnt",
       false, false},
      {"48 45 0:4 cgroup:[4026531835] /srv/cg rw - nsfs nsfs rw", "cgroup:[4026531835]", "/srv/cg", false, false},
      {"49 45 0:14 anon_inode:[eventfd] /srv/e rw,nosuid - anon_inodefs anon_inodefs rw", "anon_inode:[eventfd]",
       "/srv/e", false, false},
      {"50 45 0:13 pipe:[81234] /srv/p rw - pipefs pipefs rw", "pipe:[81234]", "/srv/p", false, false},
      {"51 45 0:30 / /srv/o rw,relatime shared:3 master:7 propagate_from:2 unbindable - tmpfs tmpfs rw", "/",
       "/srv/o", true, false},
      {"52 45 0:30 /x /srv/l rw - tmpfs tmpfs rw," + long_options, "/x", "/srv/l", true, false},
      {"53 45 0:30 /tab\\011nl\\012 /srv/e\\040s rw - fuse.sshfs me@host:/a\\040b rw", "/tab\tnl\n", "/srv/e s", true,
       false},
      {"54 45 0:30 / /srv/empty rw - tmpfs  rw", "/", "/srv/empty", true, false},
      {"55 45 0:30 /tmux-0/default//deleted /srv/sock rw - tmpfs tmpfs rw", "/tmux-0/default", "/srv/sock", true,
       true},
      {"56 45 0:45 /memfd:a\\040(deleted) /srv/m rw - tmpfs tmpfs rw", "/memfd:a (deleted)", "/srv/m", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    MountTable read;
    std::string bad;
    ASSERT_TRUE(parse_mount_table(c.line + "\n", read, &bad)) << bad;
    ASSERT_EQ(read.entries.size(), 1u);
    const MountEntry& e = read.entries[0];
    EXPECT_EQ(e.root, c.root);
    EXPECT_EQ(e.mount_point, c.mount_point);
    EXPECT_EQ(e.root_is_path, c.root_is_path);
    EXPECT_EQ(e.removed, c.removed);
    EXPECT_FALSE(e.overlay);
  }
}

TEST(MountTable, ReadsItsOwnTableWithTheMountOfRoot) {
  MountTable read;
  ASSERT_EQ(read_mount_table(read), 0);
  const std::vector<MountEntry>& table = read.entries;
  UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
  std::uint64_t id = 0;
  ASSERT_EQ(mount_id_of(root.get(), id), 0);
  bool found = false;
  for (const auto& entry : table) found = found || (entry.id == id && entry.mount_point == "/");
  EXPECT_TRUE(found);
}

TEST(MountTable, ReadsAnOverlaysLayersFromItsOptions) {
  MountTable read;
  ASSERT_TRUE(parse_mount_table(
      "68 46 0:40 / /srv/ov rw,relatime shared:9 - overlay overlay "
      "rw,lowerdir=/l1:/a\\134\\072b::/data,upperdir=/u\\054v,workdir=/w,uuid=on\n"
      "69 46 0:41 / /srv/new rw - overlay overlay ro,lowerdir+=/n1,lowerdir+=/n2,datadir+=/d\n"
      "70 46 0:42 / /srv/plain rw - tmpfs lowerdir=/not-a-layer rw\n",
      read));
  const auto* table = &read.entries;
  ASSERT_EQ(table->size(), 3u);
  EXPECT_TRUE((*table)[0].overlay);
  EXPECT_EQ((*table)[0].layers, (std::vector<std::string>{"/l1", "/a:b", "/data", "/u,v", "/w"}));
  EXPECT_EQ((*table)[1].layers, (std::vector<std::string>{"/n1", "/n2", "/d"}));
  EXPECT_FALSE((*table)[2].overlay);
  EXPECT_TRUE((*table)[2].layers.empty());
}

// What a walk from the root reaches: a mount made over another's root hides
// it and its other children; a child on a folder above another child's
// mount point hides that one; a hidden mount hides what is beneath it.
TEST(MountTable, TellsWhichMountsAWalkReaches) {
  const std::vector<MountEntry> table = {
      {1, 0, 254, 0, "/", "/"},
      {2, 1, 0, 30, "/", "/tmp"},          // the machine's /tmp
      {3, 2, 0, 30, "/x", "/tmp/a/b"},     // inside it
      {4, 2, 0, 31, "/", "/tmp"},          // over its root: hides 2 and 3
      {5, 4, 0, 32, "/", "/tmp/ws"},       // on the cover: shown
      {6, 1, 254, 0, "/srv", "/mnt/a/b"},  // beneath a sibling's folder
      {7, 1, 0, 33, "/", "/mnt/a"},        // that sibling
      {8, 6, 0, 34, "/", "/mnt/a/b/c"},    // beneath a hidden mount
      {9, 1, 0, 35, "/", "/srv/same"},     // two on one folder: neither hidden
      {10, 1, 0, 36, "/", "/srv/same"},
  };
  // Asked first before anything built the tree, then after.
  const MountTree tree(table);
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "built" : "not built yet");
    EXPECT_EQ(tree.find(5), &table[4]);
    EXPECT_EQ(tree.find(42), nullptr);
    EXPECT_TRUE(tree.covered_within(table[0], "/tmp"));
    EXPECT_TRUE(tree.covered_within(table[0], "/tmp/anything"));
    EXPECT_TRUE(tree.covered_within(table[0], "/mnt/a/b"));
    EXPECT_FALSE(tree.covered_within(table[0], "/mnt/other"));
    EXPECT_FALSE(tree.covered_within(table[3], "/tmp/w")) << "a child at /tmp/ws covers nothing beside it";
    const std::vector<bool> expected = {true, false, false, true, true, false, true, false, true, true};
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(tree.shown(i), expected[i]) << table[i].id;
  }

  // The root of a namespace's tree names itself as its parent: it is not a
  // mount made over its own root.
  const std::vector<MountEntry> own_root = {
      {1, 1, 254, 0, "/", "/"},
      {2, 1, 0, 30, "/", "/tmp"},
      {3, 2, 254, 0, "/srv", "/tmp/ws"},
  };
  const MountTree rooted(own_root);
  EXPECT_FALSE(rooted.overmounted(own_root[0]));
  for (std::size_t i = 0; i < own_root.size(); ++i) EXPECT_TRUE(rooted.shown(i)) << own_root[i].id;
}

}  // namespace
}  // namespace zarim
