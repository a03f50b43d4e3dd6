/*
 * Runs the extractor on small archives written to a temporary directory. The fixture's extract()
 * writes an archive, unpacks it into a new empty directory and leaves that path in dest_ for the
 * test to look at. The tests cover a normal program tree, a table of entries that must be refused,
 * and the limits with their exact boundaries.
 */
#include "desktop/src/updates/safe_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/updates/testing/test_release.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Type = TarEntry::Type;

class SafeExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarim-extract-test-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Extracted directories may be read-only.
    for (auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  Status extract(const std::vector<TarEntry>& entries, ExtractLimits limits = {}, bool gzip = true) {
    // The counter gives every call its own archive and output directory, so one test can extract
    // many times. It advances only where dest_ is named, which keeps the two numbers equal.
    static int n = 0;
    auto archive = dir_ / ("a" + std::to_string(n) + ".tar.gz");
    dest_ = dir_ / ("out" + std::to_string(n++));
    testing::write_tar(archive, entries, gzip);
    fs::create_directory(dest_);
    UniqueFd a(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd d(open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return extract_tar_gz(a.get(), d.get(), limits);
  }

  static mode_t mode_of(const fs::path& p) {
    // lstat reports a link itself, and the mask 07777 keeps the set-id and sticky bits visible, so
    // a bit that should have been dropped would show.
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
  fs::path dest_;
};

TEST_F(SafeExtract, UnpacksAProgramDirectory) {
  // "bin", "share" and "share/doc" have no entries of their own, so the extractor has to create
  // them on the way to their contents.
  auto r = extract({
      {"./", Type::kDirectory, "", 0755},
      {"./zarim-code", Type::kFile, "#!/bin/sh\necho hi\n", 04775},
      {"./lib/", Type::kDirectory, "", 0555},
      {"./lib/libz.so.1", Type::kFile, "library", 0666},
      {"./lib/libz.so", Type::kSymlink, "libz.so.1", 0777},
      {"bin/tool", Type::kSymlink, "../zarim-code", 0777},
      {"share/doc/readme", Type::kFile, "read me", 0644},
      {"share/doc/copy", Type::kHardlink, "share/doc/readme", 0644},
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing::read_file(dest_ / "zarim-code"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(dest_ / "zarim-code"), 0755u);  // no set-id, no group write
  // The archive says 0555; the owner's write bit is added.
  EXPECT_EQ(mode_of(dest_ / "lib"), 0755u);
  EXPECT_EQ(mode_of(dest_ / "lib/libz.so.1"), 0644u);
  EXPECT_EQ(fs::read_symlink(dest_ / "lib/libz.so"), "libz.so.1");
  EXPECT_EQ(fs::read_symlink(dest_ / "bin/tool"), "../zarim-code");
  EXPECT_EQ(mode_of(dest_ / "share/doc"), 0755u);
  EXPECT_EQ(testing::read_file(dest_ / "share/doc/copy"), "read me");
  // Both names must lead to the same file, which equal content alone would not show.
  EXPECT_TRUE(fs::equivalent(dest_ / "share/doc/copy", dest_ / "share/doc/readme"));
  struct stat st;
  ASSERT_EQ(stat((dest_ / "zarim-code").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1767225600);  // the archive's time, as written by the test archive
}

TEST_F(SafeExtract, RefusesUnsafeArchives) {
  const TarEntry first{"ok", Type::kFile, "fine", 0644};
  // A good entry comes first in all cases but the last, so the refusal has to stop an extraction
  // already under way; "ok" also serves as the name to collide with. The link "l" to "sub" is
  // acceptable by itself and is refused only once "l/x" is reached through it.
  const std::vector<std::vector<TarEntry>> refused = {
      {first, {"/etc/evil", Type::kFile, "x"}},
      {first, {"../evil", Type::kFile, "x"}},
      {first, {"a/../../evil", Type::kFile, "x"}},
      {first, {"a/..", Type::kDirectory, ""}},
      {first, {"l", Type::kSymlink, "/etc"}},
      {first, {"l", Type::kSymlink, ".."}},
      {first, {"a/l", Type::kSymlink, "../../etc"}},
      {first, {"a/l", Type::kSymlink, "b/../../etc"}},
      {first, {"a/l", Type::kSymlink, "b/../c"}},
      {first, {"l", Type::kSymlink, ""}},
      {first, {"l", Type::kSymlink, "sub"}, {"sub", Type::kDirectory, ""}, {"l/x", Type::kFile, "x"}},
      {first, {"h", Type::kHardlink, "../outside"}},
      {first, {"h", Type::kHardlink, "missing"}},
      {first, {"l", Type::kSymlink, "ok"}, {"h", Type::kHardlink, "l"}},
      {first, {"fifo", Type::kFifo, ""}},
      {first, {"null", Type::kCharDevice, ""}},
      {first, {"ok", Type::kFile, "again"}},
      {first, {"ok", Type::kDirectory, ""}},
      {first, {"ok", Type::kSymlink, "x"}},
      {first, {"ok/x", Type::kFile, "x"}},
      {{"file", Type::kDirectory, ""}, {"file", Type::kFile, "x"}},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    auto r = extract(refused[i]);
    ASSERT_FALSE(r.ok()) << "case " << i;
    // The code also shows that the archive was refused, rather than a system call having failed
    // with "io_error".
    EXPECT_EQ(r.error().code, "update_archive_invalid") << "case " << i << ": " << r.error().message;
  }
  // The "../evil" entries would have landed here, next to the output directories.
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

TEST_F(SafeExtract, EnforcesLimitsAndTheFormat) {
  ExtractLimits few;
  few.max_entries = 2;
  EXPECT_FALSE(extract({{"a", Type::kFile, "1"}, {"b", Type::kFile, "2"}, {"c", Type::kFile, "3"}}, few).ok());
  // Exactly at the limit passes.
  EXPECT_TRUE(extract({{"a", Type::kFile, "1"}, {"b", Type::kFile, "2"}}, few).ok());

  ExtractLimits small;
  small.max_total_bytes = 10;
  // 6 + 5 = 11 bytes exceed the limit of 10, while 5 + 5 below just fit.
  EXPECT_FALSE(extract({{"a", Type::kFile, "123456"}, {"b", Type::kFile, "12345"}}, small).ok());
  EXPECT_TRUE(extract({{"a", Type::kFile, "12345"}, {"b", Type::kFile, "12345"}}, small).ok());

  // Holes count as unpacked bytes: the cap is checked over all the declared
  // sizes before the first entry is written.
  auto sparse = extract({{"a", Type::kFile, "12", 0644, 6}, {"b", Type::kFile, "1", 0644, 5}}, small);
  ASSERT_FALSE(sparse.ok());
  EXPECT_EQ(sparse.error().message, "archive unpacks to more than the limit");
  // Not even "a", which fits by itself, was written: the declared 6 + 5 = 11 fail in the pass over
  // the headers.
  EXPECT_TRUE(fs::is_empty(dest_));
  ASSERT_TRUE(extract({{"a", Type::kFile, "12", 0644, 6}, {"b", Type::kFile, "1", 0644, 4}}, small).ok());
  // The length is given because the literal holds NUL bytes: two bytes of data and a hole of four
  // that reads as zeros.
  EXPECT_EQ(testing::read_file(dest_ / "a"), std::string("12\0\0\0\0", 6));

  // The same kind of tar without gzip must be refused.
  EXPECT_FALSE(extract({{"a", Type::kFile, "1"}}, {}, false).ok());

  testing::write_file(dir_ / "garbage", "this is not an archive");
  UniqueFd a(open((dir_ / "garbage").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd d(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(extract_tar_gz(a.get(), d.get(), {}).ok());
}

}  // namespace
}  // namespace zarim
