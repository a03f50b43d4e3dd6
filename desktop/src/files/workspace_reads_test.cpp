/*
 * Runs the text, image and artifact reads against real files on disk and checks the returned
 * records, error codes, messages and details. The fixture builds a tree, opens a session on it and
 * passes that session to the read under test, so a case runs from file creation to the finished
 * record. Several cases name files that do not exist: the code that comes back then shows which
 * check ran first. Two tests act on the session's shared state, its active flag and its root lock,
 * and so keep one session in a variable instead of opening one per call.
 */
#include "desktop/src/files/workspace_reads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/src/files/file_extensions.h"
#include "desktop/src/files/testing/image_fixtures.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

using namespace std::string_literals;
using testing::HostileTree;

// Built from the iterator range, so NUL bytes inside an image survive; a conversion through a C
// string would stop at the first one.
std::string as_string(const testing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class WorkspaceReads : public ::testing::Test {
 protected:
  HostileTree tree;
  // Opens a session anew on each call. A test that clears the active flag or holds the lock must
  // keep the returned value and pass that same one to the read.
  WorkspaceSession session() { return testing::open_test_session(tree.workspace()); }

  Result<WorkspaceTextFile> read_text(std::string_view path, std::optional<std::uint64_t> max_bytes = std::nullopt) {
    return read_workspace_text_file(session(), {"id", std::string(path), max_bytes});
  }
  // The file must already exist, because resize_file throws otherwise. The added bytes read as
  // zeros, which gives files just over a limit without building their content in memory.
  void grow(std::string_view rel, std::uint64_t size) {
    std::filesystem::resize_file(tree.workspace() / std::string(rel), size);
  }
};

TEST_F(WorkspaceReads, TextRecordCoversTheWholeFile) {
  // Nine bytes on disk: three for the mark, one for h, two for the accented letter and three for
  // llo. The content loses the mark, while the size and the digest cover the raw bytes.
  tree.file("src/a.txt", "\xEF\xBB\xBFh\xC3\xA9llo");
  // The record's path is the normalised one, so the "." component is gone from it.
  auto read = read_text("src/./a.txt");
  ASSERT_TRUE(read.ok()) << read.error().code;
  EXPECT_EQ(read->path, "src/a.txt");
  EXPECT_EQ(read->content, "h\xC3\xA9llo");
  EXPECT_EQ(read->encoding, "utf-8");
  EXPECT_EQ(read->size_bytes, 9u);  // the mark included
  EXPECT_EQ(read->sha256, sha256_hex("\xEF\xBB\xBFh\xC3\xA9llo"s));
  EXPECT_FALSE(read->truncated);
  ASSERT_TRUE(read->modified_at.has_value());
  EXPECT_EQ(read->modified_at->size(), 24u);  // 2025-01-31T12:34:56.789Z
  EXPECT_EQ(read->modified_at->back(), 'Z');

  tree.file("empty.txt");
  auto empty = read_text("empty.txt");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->encoding, "utf-8");
  EXPECT_EQ(empty->size_bytes, 0u);
  EXPECT_FALSE(empty->truncated);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The s suffix keeps the NUL half of each code unit; a plain literal would end at the first one.
  // Two mark bytes and two units of two bytes make the six bytes expected below.
  tree.file("le.txt", "\xFF\xFE"s + "h\0i\0"s);
  auto utf16 = read_text("le.txt");
  ASSERT_TRUE(utf16.ok());
  EXPECT_EQ(utf16->content, "hi");
  EXPECT_EQ(utf16->encoding, "utf-16le");
  EXPECT_EQ(utf16->size_bytes, 6u);
}

TEST_F(WorkspaceReads, TextLimitIsClampedAndCutsAtCharacters) {
  // Two characters of two bytes each. A limit of 3 ends inside the second character, so the
  // content falls back to 2 bytes; a limit of 4 fits the whole file, so nothing is marked as
  // truncated.
  tree.file("e.txt", "\xC3\xA9\xC3\xA9");
  const struct {
    std::optional<std::uint64_t> max_bytes;
    std::string content;
    bool truncated;
  } cases[] = {
      {0, "", true},  // 0 counts as 1: inside the first character
      {1, "", true},
      {2, "\xC3\xA9", true},
      {3, "\xC3\xA9", true},
      {4, "\xC3\xA9\xC3\xA9", false},
      {100'000'000, "\xC3\xA9\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto read = read_text("e.txt", c.max_bytes);
    ASSERT_TRUE(read.ok());
    // Dereferencing the optional for the failure text is valid because every row sets a limit; a
    // row with nullopt would need another label.
    EXPECT_EQ(read->content, c.content) << *c.max_bytes;
    EXPECT_EQ(read->truncated, c.truncated) << *c.max_bytes;
  }
  EXPECT_EQ(effective_text_max_bytes(std::nullopt), 1'048'576u);
  EXPECT_EQ(effective_text_max_bytes(0), 1u);
  EXPECT_EQ(effective_text_max_bytes(100'000'000), 8'388'608u);

  // Above the default limit but below the hard one, so the text is cut rather than refused, and
  // the reported size is still that of the whole file.
  tree.file("big.txt", std::string(2'000'000, 'x'));
  auto by_default = read_text("big.txt");
  ASSERT_TRUE(by_default.ok());
  EXPECT_EQ(by_default->content.size(), 1'048'576u);
  EXPECT_TRUE(by_default->truncated);
  EXPECT_EQ(by_default->size_bytes, 2'000'000u);
}

TEST_F(WorkspaceReads, TextHardLimitAndBinaryContent) {
  // Exactly the hard limit is still read in full; the larger limit asked for is clamped down to
  // the same number.
  tree.file("exact.txt", std::string(8'388'608, 'a'));
  auto exact = read_text("exact.txt", 100'000'000);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->content.size(), 8'388'608u);
  EXPECT_FALSE(exact->truncated);

  tree.file("over.txt");
  // One byte more is refused even though this read asks for only the default 1 MiB: the hard limit
  // applies to the file's size, not to the part that would be returned. The details carry the hard
  // limit, not the requested one.
  grow("over.txt", 8'388'609);
  auto over = read_text("over.txt");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "file_too_large");
  EXPECT_EQ(over.error().message, "The file exceeds the hard read limit.");
  EXPECT_EQ(over.error().details, (Json{{"sizeBytes", 8388609}, {"maxBytes", 8388608}}));

  // The two files mark the edge of the NUL check. With 8191 letters in front, the NUL is at offset
  // 8191, the last of the first 8192 bytes, and is refused; the extra b moves it to offset 8192,
  // where it is accepted.
  std::string nul_at_8191(8191, 'a');
  tree.file("nul8191.txt", nul_at_8191 + "\0"s);
  tree.file("nul8192.txt", nul_at_8191 + "b\0"s);
  // A UTF-16 mark followed by a single byte, which is only half a code unit.
  tree.file("odd16.txt", "\xFF\xFE\x41");
  // In UTF-8 the last byte opens a longer sequence that never comes, so the content is not valid
  // text.
  tree.file("latin1.txt", "caf\xE9");
  for (const char* path : {"nul8191.txt", "odd16.txt", "latin1.txt"}) {
    auto read = read_text(path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().code, "binary_file_rejected") << path;
    EXPECT_EQ(read.error().message, "Binary and unsupported text encodings cannot be read as source text.");
  }
  EXPECT_TRUE(read_text("nul8192.txt").ok());
}

TEST_F(WorkspaceReads, PathsAreRefusedBeforeAnythingIsRead) {
  // The link's target is an ordinary file in the same workspace, so the refusal is about the link
  // itself and not about where it leads.
  tree.dir("dir").file("outside-target.txt", "x").symlink("link.txt", "outside-target.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so an open that waits would
  // hang this test instead of failing it.
  tree.symlink("linkdir", "dir").file("dir/inner.txt", "x").file(".env", "SECRET=1").fifo("pipe.txt");
  const struct {
    const char* path;
    const char* code;
  } cases[] = {
      {"dir", "reparse_point_or_file_rejected"},
      {"pipe.txt", "reparse_point_or_file_rejected"},  // and no wait for a writer
      {"link.txt", "io_error"},
      {"missing.txt", "file_not_found"},
      {"linkdir/inner.txt", "reparse_point_or_directory_rejected"},
      {"nowhere/inner.txt", "parent_directory_missing"},
      {".env", "sensitive_path_rejected"},
      {"../x.txt", "path_traversal_rejected"},
      {"/etc/passwd", "absolute_path_rejected"},
      {"", "invalid_relative_path"},
  };
  for (const auto& c : cases) {
    auto text = read_text(c.path);
    ASSERT_FALSE(text.ok()) << c.path;
    EXPECT_EQ(text.error().code, c.code) << c.path;
  }
  // The image and artifact reads share the walk, which comes before their
  // extension check.
  for (const char* path : {"linkdir/a.png", "nowhere/a.png", ".env/a.png", "../a.png"}) {
    // Compared with the text read instead of a literal, so the three reads cannot drift apart in
    // the code they give for the same path fault.
    EXPECT_EQ(read_workspace_image_file(session(), path).error().code, read_text(path).error().code) << path;
  }
  for (const char* path : {"linkdir/a.pdf", "nowhere/a.pdf", "../a.pdf"}) {
    EXPECT_EQ(read_workspace_artifact_file(session(), path).error().code, read_text(path).error().code) << path;
  }
  // Only the start of the message is compared: rfind from position 0 gives 0 exactly when the text
  // begins with the prefix.
  auto link = read_text("link.txt");
  EXPECT_EQ(link.error().message.rfind("Unable to open workspace file without following reparse points: ", 0), 0u);
}

TEST_F(WorkspaceReads, DeactivatedWorkspaceIsNotRead) {
  tree.file("a.txt", "a");
  WorkspaceSession closed = session();
  closed.active->store(false);
  // The file a.png is never created, yet the code is not file_not_found: the active flag is
  // checked before the file is looked for.
  for (auto code : {read_workspace_text_file(closed, {"id", "a.txt", std::nullopt}).error().code,
                    read_workspace_image_file(closed, "a.png").error().code,
                    read_workspace_artifact_file(closed, "a.txt").error().code}) {
    EXPECT_EQ(code, "workspace_not_open");
  }
}

TEST_F(WorkspaceReads, ReadWaitsForTheRootLock) {
  tree.file("a.txt", "a");
  WorkspaceSession s = session();
  // Taken before the thread starts, so the reader cannot get in first.
  std::unique_lock<RootLock> held(*s.root_lock);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto read = read_workspace_text_file(s, {"id", "a.txt", std::nullopt});
    EXPECT_FALSE(read.ok());  // the workspace was closed while it waited
    EXPECT_EQ(read.error().code, "workspace_not_open");
    done = true;
  });
  // Gives the reader time to reach the lock. A thread that starts late also leaves done false, so
  // a slow machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  // Cleared before the unlock; the other way round the reader could finish a successful read
  // first. The refusal shows that the flag is checked after the lock is obtained, not only on
  // entry.
  s.active->store(false);
  held.unlock();
  reader.join();
  EXPECT_TRUE(done.load());
}

TEST_F(WorkspaceReads, ImageExtensionPicksTheDecoderBeforeTheFileIsOpened) {
  const testing::Bytes jpeg = testing::make_jpeg(testing::quadrant_image(40, 20));
  tree.file("photo.JPG", as_string(jpeg)).file("photo.jpe", as_string(jpeg)).file("photo", as_string(jpeg));
  // A leading dot with nothing before it makes this a name without an extension, so valid PNG
  // content does not help.
  tree.file(".png", as_string(testing::make_png(testing::quadrant_image(4, 4))));
  tree.file("x.jpg", as_string(testing::make_png(testing::quadrant_image(4, 4))));
  // Its name passes the extension check, so the refusal has to come from the file type.
  tree.dir("adir.png");

  auto photo = read_workspace_image_file(session(), "photo.JPG");
  ASSERT_TRUE(photo.ok()) << photo.error().code;
  EXPECT_EQ(photo->path, "photo.JPG");
  EXPECT_EQ(photo->filename, "photo.JPG");
  // The source fields describe the JPEG on disk; the normalized ones, checked below, describe the
  // PNG carried in the base64 content.
  EXPECT_EQ(photo->source_size_bytes, jpeg.size());
  EXPECT_EQ(photo->source_sha256, sha256_hex(as_string(jpeg)));
  EXPECT_EQ(photo->width, 40u);
  EXPECT_EQ(photo->height, 20u);
  const auto png = base64_decode(photo->content_base64);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(photo->normalized_png_size_bytes, png->size());
  EXPECT_EQ(photo->normalized_png_sha256, sha256_hex(*png));
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1A\n");

  const struct {
    const char* path;
    const char* code;
  } cases[] = {
      {"photo.jpe", "image_format_unsupported"},
      {"photo", "image_format_unsupported"},
      {".png", "image_format_unsupported"},
      {"missing.tiff", "image_format_unsupported"},  // refused before the open
      {"missing.png", "file_not_found"},
      {"x.jpg", "image_decode_failed"},               // not sniffed
      {"adir.png", "reparse_point_or_file_rejected"},
  };
  for (const auto& c : cases) {
    auto read = read_workspace_image_file(session(), c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
  }
  EXPECT_EQ(read_workspace_image_file(session(), "photo").error().message,
            "The selected file is not a supported image.");
}

TEST_F(WorkspaceReads, ImageSizeBounds) {
  tree.file("empty.png").file("huge.png");
  // One byte over the limit, while empty.png stays at zero bytes: both ends share one code, and
  // the details name only the limit.
  grow("huge.png", 20'971'521);
  for (const char* path : {"empty.png", "huge.png"}) {
    auto read = read_workspace_image_file(session(), path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, "image_size_out_of_range") << path;
    EXPECT_EQ(read.error().message, "The image is outside the bounded vision size.");
    EXPECT_EQ(read.error().details, (Json{{"maxBytes", 20971520}}));
  }
}

TEST_F(WorkspaceReads, ArtifactsOfEveryDocumentExtension) {
  std::string content;
  // Every byte value once, NUL and invalid UTF-8 included, so any parsing or text conversion on
  // the way would show in the decoded content.
  for (int i = 0; i < 256; ++i) content.push_back(static_cast<char>(i));
  for (std::string_view extension : kDocumentExtensions) {
    std::string upper(extension);
    // The cast to unsigned char is required, since toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string name = "docs/Report." + upper;
    tree.file(name, content);
    auto read = read_workspace_artifact_file(session(), name);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().code;
    EXPECT_EQ(read->path, name);
    EXPECT_EQ(read->filename, "Report." + upper);
    // The extension comes back in lower case, as in the list, while the path and filename keep the
    // upper case of the file.
    EXPECT_EQ(read->extension, extension);
    EXPECT_EQ(read->size_bytes, 256u);
    EXPECT_EQ(read->sha256, sha256_hex(content));
    const auto decoded = base64_decode(read->content_base64);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), content);
  }
  // Pins the size of the list: the loop picks up a new extension by itself, but this number must
  // be changed along with it.
  EXPECT_EQ(kDocumentExtensions.size(), 19u);
}

TEST_F(WorkspaceReads, ArtifactRefusals) {
  tree.file("archive.zip", "PK").file("empty.pdf").file("huge.pdf").file("notes.markdown", "# x");
  grow("huge.pdf", 20'971'521);
  EXPECT_TRUE(read_workspace_artifact_file(session(), "notes.markdown").ok());

  const struct {
    const char* path;
    const char* code;
    std::optional<Json> details;
  } cases[] = {
      {"archive.zip", "artifact_format_unsupported", std::nullopt},
      {"missing.exe", "artifact_format_unsupported", std::nullopt},  // before the open
      {"README", "artifact_format_unsupported", std::nullopt},
      {".md", "artifact_format_unsupported", std::nullopt},
      {"missing.pdf", "file_not_found", std::nullopt},
      {"empty.pdf", "artifact_size_out_of_range", Json{{"sizeBytes", 0}, {"maxBytes", 20971520}}},
      {"huge.pdf", "artifact_size_out_of_range", Json{{"sizeBytes", 20971521}, {"maxBytes", 20971520}}},
  };
  for (const auto& c : cases) {
    auto read = read_workspace_artifact_file(session(), c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    // Compares the optionals whole, so a nullopt row also proves that the error carries no
    // details.
    EXPECT_EQ(read.error().details, c.details) << c.path;
  }
  EXPECT_EQ(read_workspace_artifact_file(session(), "archive.zip").error().message,
            "The selected file is not a supported document artifact.");
  EXPECT_EQ(read_workspace_artifact_file(session(), "huge.pdf").error().message,
            "The artifact is outside the bounded extraction size.");
}

}  // namespace
}  // namespace zarim
