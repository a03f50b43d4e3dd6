// Publishing under injected failures, and which files the loader accepts.

#include "desktop/src/project_index/index_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/project_index/index_format.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Has the length of a hex SHA-256, and serves as both the file name and the digest inside the
// index, which the loader requires to agree.
const std::string kDigest(64, 'd');

// Only the preview varies. The fixed time makes two calls with the same text encode to the same
// bytes, so files can be compared with a freshly built index.
ProjectIndex index_with(std::string preview) {
  ProjectIndex index;
  index.workspace_root_digest = kDigest;
  index.updated_at = "2025-03-01T10:20:30+00:00";
  IndexedDocument doc;
  doc.path = "a.txt";
  doc.sha256 = std::string(64, '0');
  doc.lines.push_back({1, std::move(preview), {}});
  index.documents.push_back(std::move(doc));
  return index;
}

std::string encoded(const ProjectIndex& index) {
  std::string out;
  encode_project_index(index, out);
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no set order. Names with a leading dot are included, so a
// leftover temporary file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// `dir()` only names a path. Publishing creates the directory itself, while tests that write index
// files directly must create it first. gtest builds a new fixture for each test, so `cache_`
// starts empty.
class IndexStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tree_.outside() / "data" / "project-index" / "v1"; }
  fs::path file() const { return project_index_file_name(dir(), kDigest); }

  testing::HostileTree tree_;
  ProjectIndexCache cache_;
};

TEST_F(IndexStoreTest, PublishesAPrivateFileInAPrivateDirectory) {
  bool published = false;
  ASSERT_TRUE(persist_project_index(index_with("one"), dir(), published).ok());
  EXPECT_TRUE(published);
  EXPECT_EQ(read_file(file()), encoded(index_with("one")));
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The parent is checked as well, because missing parents are created with the same 0700 mode.
  EXPECT_EQ(fs::status(dir().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The second publish must replace the file, leaving the one final name and no temporary file.
  ASSERT_TRUE(persist_project_index(index_with("two"), dir(), published).ok());
  EXPECT_EQ(read_file(file()), encoded(index_with("two")));
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{kDigest + ".json"});
}

TEST_F(IndexStoreTest, AFailedPublishKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  bool published = false;
  ASSERT_TRUE(persist_project_index(index_with("old"), dir(), published).ok());
  const std::string before = read_file(file());
  struct Case {
    FsCall call;
    int nth;
    const char* context;
  };
  // `nth` counts calls of one kind within a publish: the first open is the directory and the
  // second the temporary file, while the first fsync is the file's. The mkdir case fails even
  // though the directory exists, because mkdir is tried for each path component and only EEXIST is
  // tolerated.
  for (const Case& c : {Case{FsCall::kMkdir, 1, "Unable to create the local project index directory"},
                        Case{FsCall::kOpen, 1, "Unable to create the local project index directory"},
                        Case{FsCall::kOpen, 2, "Unable to create the local project index"},
                        Case{FsCall::kWrite, 1, "Unable to persist the local project index"},
                        Case{FsCall::kFsync, 1, "Unable to persist the local project index"},
                        Case{FsCall::kRename, 1, "Unable to publish the local project index"}}) {
    // A new object for each case starts the call counts afresh.
    FaultInjectingFsOps ops;
    ops.fail_at(c.call, c.nth, c.call == FsCall::kWrite ? ENOSPC : EIO);
    Status stored = persist_project_index(index_with("new"), dir(), published, ops);
    ASSERT_FALSE(stored.ok()) << fs_call_name(c.call) << c.nth;
    // The first publish left this true, so the check also proves that a failing call clears it.
    EXPECT_FALSE(published);
    EXPECT_EQ(stored.error().code, "io_error");
    EXPECT_TRUE(stored.error().message.starts_with(std::string(c.context) + ": "))
        << stored.error().message;
    EXPECT_TRUE(stored.error().details && (*stored.error().details).contains("kind"));
    // Whichever step failed, the old bytes must still be under the final name.
    EXPECT_EQ(read_file(file()), before) << fs_call_name(c.call);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{kDigest + ".json"})
        << fs_call_name(c.call);
  }
}

TEST_F(IndexStoreTest, ADirectoryFlushFailureComesAfterThePublish) {
  FaultInjectingFsOps ops;
  // The second fsync is the directory's and comes after the rename. The call therefore reports an
  // error although the new index is already in place.
  ops.fail_at(FsCall::kFsync, 2, EIO);
  bool published = false;
  Status stored = persist_project_index(index_with("new"), dir(), published, ops);
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(published);
  EXPECT_TRUE(stored.error().message.starts_with("Unable to publish the local project index: "));
  EXPECT_EQ(read_file(file()), encoded(index_with("new")));
}

TEST_F(IndexStoreTest, WithoutADirectoryThePathIsInvalid) {
  bool published = false;
  // An empty directory leaves a bare file name with no parent, which is refused before anything is
  // created.
  Status stored = persist_project_index(index_with("x"), fs::path(), published);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().code, "project_index_store_failed");
  EXPECT_EQ(stored.error().message, "The project index path is invalid.");
}

TEST_F(IndexStoreTest, TooLargeAnIndexIsRefusedBeforeAnythingIsWritten) {
  ProjectIndex big = index_with("x");
  const std::string line(480, 'y');
  // 140000 previews of 480 bytes are 67.2 million bytes of text alone, enough to pass the storage
  // limit.
  big.documents[0].lines.assign(140000, IndexedLine{1, line, {}});
  bool published = false;
  Status stored = persist_project_index(big, dir(), published);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().code, "project_index_too_large");
  EXPECT_EQ(stored.error().message, "The local project index exceeded its hard storage limit.");
  // Only the file is checked, since the directory is created before the size is known.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(IndexStoreTest, LoadsAcceptedFilesIntoTheCacheAndRefusesTheRest) {
  fs::create_directories(dir());
  auto write = [&](const std::string& text) { std::ofstream(file(), std::ios::binary) << text; };
  // Copies one document and gives each copy the same number of lines, so the document and line
  // limits can be tried separately.
  auto with_documents = [&](std::size_t documents, std::size_t lines_each) {
    ProjectIndex index = index_with("x");
    index.documents.assign(documents, index.documents[0]);
    for (auto& d : index.documents) d.lines.assign(lines_each, IndexedLine{1, "x", {}});
    return encoded(index);
  };
  ProjectIndex v2 = index_with("x");
  v2.version = 2;
  ProjectIndex other = index_with("x");
  other.workspace_root_digest = std::string(64, 'e');
  std::string duplicate = encoded(index_with("x"));
  // Position 1 is just after the opening brace, so the object gets a second "version" key with an
  // acceptable value; the repetition alone must cause the refusal.
  duplicate.insert(1, "\"version\":1,");
  std::string mistyped = encoded(index_with("x"));
  // The ten characters of "number":1 are replaced, turning the line number into a string while the
  // JSON stays well formed.
  mistyped.replace(mistyped.find("\"number\":1"), 10, "\"number\":\"1\"");

  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"version 2", encoded(v2)},
           {"other digest", encoded(other)},
           {"20001 documents", with_documents(20001, 0)},
           {"200001 lines", with_documents(2, 100001) },
           {"duplicate", duplicate},
           {"mistyped", mistyped}}) {
    write(text);
    EXPECT_EQ(load_project_index(cache_, dir(), kDigest), nullptr) << name;
    // A refused file must leave no cache entry, or the next case could be answered from memory
    // without reading its file.
    EXPECT_TRUE(cache_.entries.empty()) << name;
  }
  fs::remove(file());
  EXPECT_EQ(load_project_index(cache_, dir(), kDigest), nullptr);
  // A directory can be opened for reading, so it is the regular-file check that refuses it.
  fs::create_directory(file());
  EXPECT_EQ(load_project_index(cache_, dir(), kDigest), nullptr);
  fs::remove(file());

  // 20000 documents is the largest accepted count, one below the refused case above.
  write(with_documents(20000, 0));
  auto loaded = load_project_index(cache_, dir(), kDigest);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->index.documents.size(), 20000u);
  // Later loads answer from the cache, whatever the file became.
  write("garbage");
  // Compares pointers: the very same entry must come back, not an equal one parsed again.
  EXPECT_EQ(load_project_index(cache_, dir(), kDigest), loaded);
}

TEST_F(IndexStoreTest, RefusesAFileOverTheReadLimit) {
  fs::create_directories(dir());
  // Valid JSON, padded with white space one byte past the limit.
  std::string text = encoded(index_with("x"));
  text.resize(kIndexMaxStoredBytes + 1, ' ');
  std::ofstream(file(), std::ios::binary) << text;
  // Nothing is cached in this test, so the null result must come from the file being refused.
  EXPECT_EQ(load_project_index(cache_, dir(), kDigest), nullptr);
}

}  // namespace
}  // namespace zarim
