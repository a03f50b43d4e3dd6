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
  for (const char* wrong : {"27 1 254:0 / /\n", "x 1 254:0 / / rw - ext4 a rw\n", "27 1 2540 / / rw - e a rw\n",
                            "27 1 254:0 a / rw - e a rw\n", "27 1 254:0 / /b\\04 rw - e a rw\n"}) {
    MountTable wrong_table;
    EXPECT_FALSE(parse_mount_table(wrong, wrong_table)) << wrong;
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
