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
  const auto table = parse_mount_table(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 27 0:27 /a\\040b /srv/with\\040space\\134 rw shared:4 - tmpfs tmpfs rw\n");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[1].id, 30u);
  EXPECT_EQ((*table)[1].major, 0u);
  EXPECT_EQ((*table)[1].minor, 27u);
  EXPECT_EQ((*table)[1].root, "/a b");
  EXPECT_EQ((*table)[1].mount_point, "/srv/with space\\");
  for (const char* wrong : {"27 1 254:0 / /\n", "x 1 254:0 / / rw - ext4 a rw\n", "27 1 2540 / / rw - e a rw\n",
                            "27 1 254:0 a / rw - e a rw\n", "27 1 254:0 / /b\\04 rw - e a rw\n"}) {
    EXPECT_FALSE(parse_mount_table(wrong)) << wrong;
  }
}

TEST(MountTable, ReadsItsOwnTableWithTheMountOfRoot) {
  std::vector<MountEntry> table;
  ASSERT_EQ(read_mount_table(table), 0);
  UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
  std::uint64_t id = 0;
  ASSERT_EQ(mount_id_of(root.get(), id), 0);
  bool found = false;
  for (const auto& entry : table) found = found || (entry.id == id && entry.mount_point == "/");
  EXPECT_TRUE(found);
}

// Where a table shows a folder again: binds of it, of a folder in it, and of
// a folder above it; never the folder's own mount, mounts inside it, other
// devices or folders beside it.
TEST(MountTable, FindsEveryPlaceThatShowsAFolderOrPartOfIt) {
  const std::vector<MountEntry> own_tmpfs = {
      {1, 254, 0, "/", "/"},
      {2, 0, 30, "/", "/tmp"},                 // /tmp, a tmpfs of its own
      {3, 0, 30, "/", "/srv/second"},          // bound again
      {4, 0, 30, "/tmux-0", "/srv/third"},     // a folder in it bound
      {5, 0, 30, "/a/b", "/tmp/c"},            // inside it: covered with it
      {6, 0, 31, "/", "/srv/other"},           // another tmpfs
      {7, 254, 0, "/", "/mnt/root"},           // the root file system again
  };
  std::vector<ShownAgain> places;
  ASSERT_TRUE(places_showing(own_tmpfs, 2, "/tmp", places));
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].place, "/srv/second");
  EXPECT_EQ(places[0].shown, "/tmp");
  EXPECT_EQ(places[1].place, "/srv/third");
  EXPECT_EQ(places[1].shown, "/tmp/tmux-0");

  // /tmp no mount of its own: a bind of / shows it beneath its mount point,
  // as does one of /var bound over nothing of it.
  const std::vector<MountEntry> on_root = {
      {1, 254, 0, "/", "/"},
      {2, 254, 0, "/", "/mnt/root"},
      {3, 254, 0, "/tmp", "/var/tmp"},
      {4, 254, 0, "/var", "/srv/var"},
      {5, 254, 0, "/tmpx", "/srv/tmpx"},
  };
  places.clear();
  ASSERT_TRUE(places_showing(on_root, 1, "/tmp", places));
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].place, "/mnt/root/tmp");
  EXPECT_EQ(places[0].shown, "/tmp");
  EXPECT_EQ(places[1].place, "/var/tmp");

  // A folder beneath a mount point: its root within the device counts.
  places.clear();
  ASSERT_TRUE(places_showing(on_root, 2, "/mnt/root/tmp/x", places));
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].place, "/tmp/x");
  EXPECT_EQ(places[1].place, "/var/tmp/x");

  EXPECT_FALSE(places_showing(on_root, 9, "/tmp", places)) << "a mount not in the table";
  EXPECT_FALSE(places_showing(on_root, 3, "/tmp", places)) << "a mount that does not hold the folder";
}

}  // namespace
}  // namespace zarim
