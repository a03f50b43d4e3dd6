#pragma once
// Releases made at test time: a minisign key pair (the minisign tool), signed
// files, and tar.gz archives written entry by entry with libarchive (so that
// unsafe archives can be made too). Test support only.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarim::testing {

struct TestSigningKey {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;
  std::string public_key_base64;  // the configuration's form
};

// A new password-less key pair in `dir`.
TestSigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name = "release");

// Signs `file` and returns the signature file's text. `legacy` makes the
// signature over the file itself rather than its BLAKE2b-512 digest.
std::string sign_file(const TestSigningKey& key, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy = false);

std::string base64(const std::string& text);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

struct TarEntry {
  enum class Type { kFile, kDirectory, kSymlink, kHardlink, kFifo, kCharDevice };
  std::string name;
  Type type = Type::kFile;
  std::string content;  // file data, or the link target
  mode_t mode = 0644;
  // A sparse kFile of this size when larger than `content`: the content at
  // its start, then a hole to the end.
  std::uint64_t sparse_size = 0;
};

// Writes the entries, in order, as a ustar/pax archive, gzip-compressed
// unless `gzip` is false.
void write_tar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gzip = true);

}  // namespace zarim::testing
