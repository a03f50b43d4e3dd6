/*
 * Checks directory listing, entry re-inspection and bounded reading mostly against real objects on
 * disk: files, directories, links, FIFOs and sockets built in a HostileTree and reached through
 * descriptors of its workspace. The inspection test passes in a kind as a listing would and checks
 * what the open yields. The read tests pin read_bounded at exact bounds, then use it as the
 * reference that sha256_bounded must match in both digest and error.
 */
#include "desktop/src/workspace_fs/directory_entries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/workspace_fs/read_bounded.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

using testing::HostileTree;

std::vector<std::string> names_of(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(EnumerateDirectory, ListsEveryEntryWithItsTypeSortedByFoldedName) {
  HostileTree tree;
  tree.dir("Zeta").file("alpha.txt").file("\xC3\x89t\xC3\xA9.md")  // "Été"
      .symlink("link", "alpha.txt").fifo("pipe").socket("sock").file("bad\xFF");
  UniqueFd fd = tree.open_workspace_fd();
  auto entries = enumerate_directory(fd.get());
  ASSERT_TRUE(entries.ok());
  // By raw bytes "Zeta" (0x5A) would precede "alpha.txt" (0x61); folded to "zeta" it follows
  // "sock". The accented name folds to bytes starting with 0xC3, above all ASCII, so it comes
  // last. "bad\xFF" must keep its raw byte, since the lossy text is only a sort key.
  EXPECT_EQ(names_of(*entries),
            (std::vector<std::string>{"alpha.txt", "bad\xFF", "link", "pipe", "sock", "Zeta",
                                      "\xC3\x89t\xC3\xA9.md"}));
  // Looking up an absent name here would yield the first enumerator, kSymlink, so the name
  // comparison above is what proves "link" was listed.
  std::map<std::string, ObjectKind> kinds;
  for (const auto& e : *entries) kinds[e.name] = e.listed_type;
  EXPECT_EQ(kinds["Zeta"], ObjectKind::kDirectory);
  EXPECT_EQ(kinds["alpha.txt"], ObjectKind::kRegularFile);
  EXPECT_EQ(kinds["link"], ObjectKind::kSymlink);
  EXPECT_EQ(kinds["pipe"], ObjectKind::kFifo);
  EXPECT_EQ(kinds["sock"], ObjectKind::kSocket);

  // The caller's handle keeps its own position: enumerating twice gives the same.
  auto again = enumerate_directory(fd.get());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(names_of(*again), names_of(*entries));
}

TEST(EnumerateDirectory, EqualFoldedNamesKeepTheListingOrder) {
  HostileTree tree;
  // "A" and "a" share the key "a", while "b" is created first so that creation order alone cannot
  // pass for sorting.
  tree.file("b").file("A").file("a");
  UniqueFd fd = tree.open_workspace_fd();
  // The raw listing order of "A" and "a" decides which comes first.
  std::vector<std::string> raw;
  for (const auto& e : std::filesystem::directory_iterator(tree.workspace())) {
    raw.push_back(e.path().filename().string());
  }
  const bool upper_first =
      std::find(raw.begin(), raw.end(), "A") < std::find(raw.begin(), raw.end(), "a");
  auto entries = enumerate_directory(fd.get());
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(names_of(*entries), upper_first ? (std::vector<std::string>{"A", "a", "b"})
                                            : (std::vector<std::string>{"a", "A", "b"}));
}

TEST(EnumerateDirectory, RefusesANonDirectoryHandle) {
  HostileTree tree;
  tree.file("f", "x");
  // The temporary directory descriptor lives until the end of this full expression, long enough
  // for openat; the opened file does not need it afterwards.
  UniqueFd fd(::openat(tree.open_workspace_fd().get(), "f", O_RDONLY | O_CLOEXEC));
  auto r = enumerate_directory(fd.get());
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a prefix test: it gives 0 only when the message starts with this
  // text, leaving the system's wording after it unchecked.
  EXPECT_EQ(r.error().message.rfind("Unable to enumerate workspace directory handle: ", 0), 0u);
  EXPECT_EQ(r.error().details, (Json{{"kind", "NotADirectory"}}));
}

TEST(IsNoiseDirectory, FixedListCaseInsensitiveInAscii) {
  for (const char* name : {"Node_Modules", ".GIT", ".hg", ".svn", "dist", "venv", "BUILD", ".next",
                           ".nuxt", ".venv", "target", ".turbo", ".cache", "coverage", "__pycache__"}) {
    EXPECT_TRUE(is_noise_directory(name)) << name;
  }
  // Only whole names match: "node_modules2" and ".github" merely begin with a listed name. The
  // last literal is split because "\xB0d" would be read as one longer hex escape.
  for (const char* name : {"node_modules2", "builds", "src", "", ".github", "\xC4\xB0" "dist"}) {
    EXPECT_FALSE(is_noise_directory(name)) << name;
  }
}

TEST(WorkspaceEntryFromMetadata, FilesAndDirectories) {
  FileMetadata file;
  file.kind = ObjectKind::kRegularFile;
  // An empty file must still report a size of 0, distinct from the absent size of a directory.
  file.size_bytes = 0;
  file.modified = SystemTime(std::chrono::seconds(1740816930) + std::chrono::milliseconds(500));
  auto e = workspace_entry_from_metadata(RelativePath{{"src", "a.txt"}}, "a.txt", false, file);
  EXPECT_EQ(e.path, "src/a.txt");
  EXPECT_EQ(e.name, "a.txt");
  EXPECT_EQ(e.kind, "file");
  EXPECT_EQ(e.size_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(e.modified_at, std::optional<std::string>("2025-03-01T08:15:30.500Z"));
  EXPECT_FALSE(e.is_symlink);

  FileMetadata dir;
  dir.kind = ObjectKind::kDirectory;
  // The directory's metadata does carry a size, so the entry has to drop it because of the kind;
  // the unset modification time must stay absent.
  dir.size_bytes = 4096;
  auto d = workspace_entry_from_metadata(RelativePath{{"src\xFF"}}, "src\xFF", true, dir);
  EXPECT_EQ(d.kind, "directory");
  EXPECT_FALSE(d.size_bytes.has_value());
  EXPECT_FALSE(d.modified_at.has_value());
  EXPECT_EQ(d.path, "src\xEF\xBF\xBD");
  EXPECT_EQ(d.name, "src\xEF\xBF\xBD");
}

TEST(InspectDirectoryEntry, ConfirmsTheListedKindOrSkips) {
  HostileTree tree;
  tree.file("f.txt", "12345").dir("d").symlink("l", "f.txt").fifo("p").socket("s");
  UniqueFd root = tree.open_workspace_fd();

  auto file = inspect_directory_entry(root.get(), "f.txt", ObjectKind::kRegularFile);
  ASSERT_EQ(file.kind, EntryInspection::Kind::kRegularFile);
  EXPECT_TRUE(file.handle.valid());
  EXPECT_EQ(file.status.st_size, 5);
  // F_GETFL also returns status flags such as O_NONBLOCK, so the access mode is masked out before
  // comparing.
  EXPECT_EQ(::fcntl(file.handle.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(file.handle.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(read_bounded(file.handle.get(), 100).value(), "12345");
  auto dir = inspect_directory_entry(root.get(), "d", ObjectKind::kDirectory);
  ASSERT_EQ(dir.kind, EntryInspection::Kind::kDirectory);
  EXPECT_TRUE(S_ISDIR(dir.status.st_mode));

  struct Case {
    const char* name;
    ObjectKind listed;
  };
  // Wrong kind now (swapped since the listing), gone, a link or special file
  // listed as such, or a special file listed as regular: all skipped, and a
  // FIFO never blocks.
  for (const Case& c : {Case{"d", ObjectKind::kRegularFile}, Case{"f.txt", ObjectKind::kDirectory},
                        Case{"gone", ObjectKind::kRegularFile}, Case{"l", ObjectKind::kSymlink},
                        Case{"l", ObjectKind::kRegularFile}, Case{"p", ObjectKind::kRegularFile},
                        Case{"p", ObjectKind::kFifo}, Case{"s", ObjectKind::kRegularFile},
                        Case{"f.txt", ObjectKind::kUnknown}}) {
    // A blocking read-only open of "p", which has no writer, would hang the test here instead of
    // failing it.
    auto r = inspect_directory_entry(root.get(), c.name, c.listed);
    EXPECT_TRUE(r.skipped()) << c.name;
    // A read-only open of a directory succeeds, so for "d" listed as a regular file only a kind
    // check can reject it, and the skip must not hand out a descriptor.
    EXPECT_FALSE(r.handle.valid()) << c.name;
  }
}

class ReadBoundedTest : public ::testing::Test {
 protected:
  // Each call opens a new descriptor with its own offset, which the caller owns; a temporary one
  // lasts through the read it is passed to.
  UniqueFd open_file(const std::string& name) {
    return UniqueFd(::openat(tree.open_workspace_fd().get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  }
  HostileTree tree;
};

TEST_F(ReadBoundedTest, ReturnsWholeFileUpToTheBound) {
  tree.file("ten", "0123456789").file("eleven", "0123456789A").file("empty", "");
  auto ten = open_file("ten");
  ::lseek(ten.get(), 4, SEEK_SET);  // always read from the start
  auto r = read_bounded(ten.get(), 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "0123456789");
  // With bound 10 at most 11 bytes are read: the ten-byte file ends at 10 and passes, while this
  // one fills all 11 and is refused.
  auto eleven = read_bounded(open_file("eleven").get(), 10);
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), api_error_with_details("existing_file_too_large",
                                                   "The existing file exceeds the safe full-file limit.",
                                                   Json{{"maxBytes", 10}}));
  EXPECT_EQ(read_bounded(open_file("empty").get(), 0).value(), "");
  EXPECT_EQ(read_bounded(open_file("ten").get(), 0).error().code, "existing_file_too_large");
  // The largest bound has no "one byte more": adding 1 would wrap to 0, so this value needs its
  // own case.
  EXPECT_EQ(read_bounded(open_file("ten").get(), UINT64_MAX).value(), "0123456789");
}

TEST_F(ReadBoundedTest, LargeFilesCrossChunkBoundaries) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  tree.file("big", big);
  EXPECT_EQ(read_bounded(open_file("big").get(), big.size()).value(), big);
  // One byte under the size: 200000 bytes are read against a bound of 199999, so the excess shows
  // only at the last byte.
  EXPECT_EQ(read_bounded(open_file("big").get(), big.size() - 1).error().code,
            "existing_file_too_large");
}

TEST_F(ReadBoundedTest, FileLargerThanItsReportedSize) {
  // procfs reports size 0 for files with content: the reads, not the size
  // hint, decide what is returned and whether the bound is passed.
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(status.valid());
  // The size hint of 0 gives a one-byte buffer; once that is full it grows to 65537 bytes and
  // reading goes on from offset 1.
  auto whole = read_bounded(status.get(), 1 << 20);
  ASSERT_TRUE(whole.ok());
  EXPECT_GT(whole->size(), 100u);
  EXPECT_EQ(whole->rfind("Name:", 0), 0u);
  EXPECT_EQ(read_bounded(status.get(), 10).error(),
            api_error_with_details("existing_file_too_large",
                                   "The existing file exceeds the safe full-file limit.",
                                   Json{{"maxBytes", 10}}));
}

TEST_F(ReadBoundedTest, UnseekableAndUnreadableHandles) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // The pipe is empty and its write end is open, so a plain read would wait; a positional read
  // fails at once with ESPIPE.
  auto r = read_bounded(read_end.get(), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Unable to seek workspace file: ", 0), 0u);
  EXPECT_EQ(r.error().details, (Json{{"kind", "NotSeekable"}}));

  tree.dir("d");
  UniqueFd dir(::openat(tree.open_workspace_fd().get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opening a directory for reading works, so the failure comes from the read itself and carries
  // the other message.
  auto d = read_bounded(dir.get(), 10);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message.rfind("Unable to read workspace file handle: ", 0), 0u);
  EXPECT_EQ(d.error().details, (Json{{"kind", "IsADirectory"}}));
}

// The digest checks of destructive operations stream the file instead of
// reading it whole: the digest and every error must be read_bounded's.
TEST_F(ReadBoundedTest, StreamedDigestIsTheDigestOfTheBoundedRead) {
  auto pattern = [](std::size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes, making all 64 KiB pieces alike. With i / 251 added,
    // byte 0 is 0 but byte 65536 is 5 (261 mod 256), so repeated or swapped pieces change the
    // digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
  };
  tree.file("ten", "0123456789").file("empty", "").dir("d");
  for (std::size_t size : {65535u, 65536u, 65537u, 200000u}) tree.file(std::to_string(size), pattern(size));
  struct Case {
    std::string name;
    std::uint64_t bound;
  };
  // Sizes straddle the 65536-byte piece of the streamed digest. For 200000 bytes with bound
  // 131072, two full pieces use up the bound exactly and a third read of one byte finds the
  // excess. "d" compares a read error.
  const Case cases[] = {{"ten", 10},       {"ten", 9},          {"ten", 0},          {"ten", UINT64_MAX},
                        {"empty", 0},      {"65535", 65535},    {"65536", 65536},    {"65536", 65535},
                        {"65537", 65536},  {"65537", 65537},    {"200000", 200000},  {"200000", 199999},
                        {"200000", 131072}, {"d", 10}};
  for (const Case& c : cases) {
    Result<std::string> whole = read_bounded(open_file(c.name).get(), c.bound);
    Result<std::string> digest = sha256_bounded(open_file(c.name).get(), c.bound);
    // Must stop on a mismatch, as the branches below take the value or the error from both
    // results.
    ASSERT_EQ(digest.ok(), whole.ok()) << c.name << " " << c.bound;
    if (whole.ok()) {
      EXPECT_EQ(*digest, sha256_hex(*whole)) << c.name << " " << c.bound;
    } else {
      EXPECT_EQ(digest.error(), whole.error()) << c.name << " " << c.bound;
    }
  }

  // A size hint of 0 (procfs) and an unseekable handle.
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(sha256_bounded(status.get(), 10).error().code, "existing_file_too_large");
  // Only the length is checked (32 digest bytes as hex), because this file's text can change
  // between two reads.
  EXPECT_EQ(sha256_bounded(status.get(), 1 << 20).value().size(), 64u);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_EQ(sha256_bounded(read_end.get(), 10).error(), read_bounded(read_end.get(), 10).error());
}

}  // namespace
}  // namespace zarim
