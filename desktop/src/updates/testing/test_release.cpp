/*
 * Produces the pieces of a signed release: files, keys, signatures and tar archives. Keys and
 * signatures come from the minisign command-line tool, which must be on the PATH, and archives
 * from libarchive. A signing key is made first, then passed to sign_file() with a file already on
 * disk. Failed commands and failed archive headers abort the process with the step's name.
 */
#include "desktop/src/updates/testing/test_release.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/src/lib/encoding.h"

namespace zarim::testing {

namespace {

[[noreturn]] void release_step_failed(const std::string& what) {
  std::fprintf(stderr, "test release: %s failed\n", what.c_str());
  std::abort();
}

// Wraps text in single quotes so the shell takes it literally. A quote inside closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) release_step_failed(command);
}

}  // namespace

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces existing content. The parent directory must exist, or the open fails and this aborts.
void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  if (!out) release_step_failed("writing " + path.string());
}

std::string base64(const std::string& text) { return base64_encode(text); }

TestSigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
  TestSigningKey key{dir / (name + ".pub"), dir / (name + ".key"), ""};
  // -W makes a key without a password, so neither this command nor later signing stops at a
  // prompt; -f overwrites an earlier pair of the same name.
  run("minisign -G -W -f -p " + shell_quoted(key.public_key_file) + " -s " + shell_quoted(key.secret_key_file) +
      " > /dev/null 2>&1");
  // Encodes the whole public key file, comment line included, rather than the key line alone.
  key.public_key_base64 = base64(read_file(key.public_key_file));
  return key;
}

std::string sign_file(const TestSigningKey& key, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy) {
  // The signature lands beside the signed file, and signing the same file again reads back from
  // the same path.
  auto sig = file.string() + ".minisig";
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quoted(key.secret_key_file) + " -m " +
      shell_quoted(file) + " -x " + shell_quoted(sig) + " -t " + shell_quoted(trusted_comment) + " > /dev/null 2>&1");
  return read_file(sig);
}

void write_tar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) release_step_failed("opening " + path.string());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entries independent of when the test runs.
    archive_entry_set_mtime(entry, 1767225600, 0);
    switch (e.type) {
      case TarEntry::Type::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Declares a file larger than the data stored for it. With 3 bytes of content and a
        // sparse_size of 1000, the entry claims 1000 bytes and the rest is a hole, so a small
        // archive can announce a huge file.
        if (e.sparse_size > e.content.size()) {
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.sparse_size));
          archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.content.size()));
        } else {
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        break;
      case TarEntry::Type::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Type::kHardlink:
        // libarchive has no file type for hard links: the entry is a regular file with a link
        // target, which is taken from content.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Type::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case TarEntry::Type::kCharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) release_step_failed("writing the header of " + e.name);
    // For links content is the target already set above, so writing it as data would be wrong; the
    // other types carry no data.
    if (e.type == TarEntry::Type::kFile && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the filter, so the file is complete once
  // this function returns.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace zarim::testing
