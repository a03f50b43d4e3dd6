/*
 * Pins down the path rules and the sensitive-name policy by exact results, without touching a
 * disk. A table feeds texts to the validator and compares each result as one string; the policy
 * tests run lists of names that must match and near misses that must not. Paths for the policy
 * tests come from the validator, except where a component holds bytes that are not UTF-8 and is
 * set directly.
 */
#include "desktop/src/workspace_fs/relative_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarim {
namespace {

struct ValidationCase {
  std::string text;
  bool allow_empty;
  std::string expected;  // normalized text, or the error "code: message"
};

// The "ok " prefix tells an accepted empty path, which gives just "ok ", from a failure, and lets
// one string comparison cover both kinds of row.
std::string outcome(const Result<RelativePath>& r) {
  if (!r.ok()) return r.error().code + ": " + r.error().message;
  return "ok " + relative_path_text(r.value());
}

TEST(ValidateRelativePath, TableOfCases) {
  const std::string required = "invalid_relative_path: A relative path is required.";
  const std::string too_long = "invalid_relative_path: Relative path is too long.";
  const std::string nul = "invalid_relative_path: Relative path must not contain a NUL character.";
  const std::string absolute =
      "absolute_path_rejected: Only paths relative to the opened workspace are accepted.";
  const std::string traversal =
      "path_traversal_rejected: Path traversal and path prefixes are not allowed.";
  // Rows that break two rules at once fix the order of the checks: "/" with 16000 letters is 16001
  // bytes and must report the length, not the leading slash. Rows with a NUL pass an explicit
  // length, because a string built from a plain literal would stop at the first NUL.
  const std::vector<ValidationCase> cases = {
      {"  src/main.rs \t", false, "ok src/main.rs"},
      {"src//lib/./mod.rs/", false, "ok src/lib/mod.rs"},
      {"\xC2\xA0\xE3\x80\x80src\xE2\x80\xA8", false, "ok src"},  // NBSP, ideographic space, LS
      {" /etc", false, absolute},
      {"/", false, absolute},
      {"a/../b", false, traversal},
      {"..", false, traversal},
      {"a/b/..", true, traversal},
      {"..foo/foo..", false, "ok ..foo/foo.."},
      {".", false, required},
      {"./", false, required},
      {"./.", false, required},
      {".", true, "ok "},
      {"./", true, "ok "},
      {"", false, required},
      {"", true, "ok "},
      {" \n ", false, required},
      {"a\\b", false, "ok a\\b"},
      {"./.env.sample", false, "ok .env.sample"},
      {"a/ b /c", false, "ok a/ b /c"},  // only the ends of the whole text are trimmed
      {std::string(kMaxRelativePathBytes, 'x'), false,
       "ok " + std::string(kMaxRelativePathBytes, 'x')},
      {std::string(kMaxRelativePathBytes + 1, 'x'), false, too_long},
      {"  " + std::string(kMaxRelativePathBytes, 'x') + "  ", false,
       "ok " + std::string(kMaxRelativePathBytes, 'x')},
      {"/" + std::string(kMaxRelativePathBytes, 'x'), false, too_long},  // bound before the "/" check
      // A NUL is refused before every other rule could read the text past it.
      {std::string(".env\0x", 6), false, nul},
      {std::string("a.txt\0zzz", 9), true, nul},
      {std::string(1, '\0'), true, nul},
      {std::string("/a\0", 3), false, nul},
      {std::string("../\0", 4), false, nul},
  };
  // The failure message shows only the first 40 bytes, as some rows hold 16000 or more.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_relative_path(c.text, c.allow_empty)), c.expected)
        << "text: " << c.text.substr(0, 40) << " allow_empty " << c.allow_empty;
  }
}

TEST(ValidateRelativePath, ComponentsAreKeptAsSeparateNames) {
  auto r = validate_relative_path("a//b/./c", false);
  ASSERT_TRUE(r.ok());
  // Compares the vector rather than the joined text, which would read the same if "a/b" had been
  // kept as one component.
  EXPECT_EQ(r->components, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r->file_name(), "c");
  EXPECT_EQ(relative_path_text(r->parent()), "a/b");
}

// EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
// returns a value. After a failure the caller goes on with the root path, but the test is already
// marked as failed.
RelativePath path_of(std::string_view text) {
  auto r = validate_relative_path(text, false);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : RelativePath{};
}

TEST(IsSensitivePath, ListedNamesAreSensitive) {
  // ".env.sample/x.key" is caught by its extension: the exception for public templates applies to
  // the file's own name and does not clear what lies below a folder so named. The literal with the
  // KELVIN SIGN is split because "E" is a hex digit and would be read into the escape before it.
  for (const char* text :
       {".git", "sub/.GIT/config", "home/.ssh", ".gnupg/x", "data/operation-receipts/y",
        "Operation-Receipts", ".env", ".ENV.Local", ".env.production", ".env.", "a/.env",
        "keys/id_rsa", "id_ed25519", ".npmrc", ".netrc", ".pypirc", "store.lock",
        "credentials.json", "service-account.json", "hmac-key.dpapi", "receipts.dpapi",
        "device-key.dpapi", "rollback-anchor.dpapi", "cert.PEM", "server.key", "a.pfx", "b.p12",
        "vault.kdbx", "deep/dir/ID_RSA", ".env.sample/x.key",
        "server.\xE2\x84\xAA" "EY"}) {  // KELVIN SIGN lowercases to "k"
    EXPECT_TRUE(is_sensitive_path(path_of(text))) << text;
  }
}

TEST(IsSensitivePath, LookalikesAreNot) {
  // Each name misses a rule narrowly: "x.git" only ends like a listed folder, "pem" has no dot,
  // and the only dot in ".pem" is its first character.
  for (const char* text :
       {".env.sample", ".env.Example", ".env.template", ".envrc", "id_rsa.pub", "id_ed25519.pub",
        ".pem", "git/config", ".github/workflows/ci.yml", "pem", "keys.txt", "name.",
        "x.git/y", ".gitignore", "ssh/key.txt", "env", "a.pem.bak", "id_rsa2"}) {
    EXPECT_FALSE(is_sensitive_path(path_of(text))) << text;
  }
  EXPECT_FALSE(is_sensitive_path(RelativePath{}));
}

TEST(IsSensitivePath, InvalidUtf8NamesAreFoldedLossily) {
  // A bad byte in one component must not stop the check from reaching the next, nor hide the
  // extension that follows it in the same name.
  RelativePath p{{"dir\xFF", ".GIT"}};
  EXPECT_TRUE(is_sensitive_path(p));
  RelativePath q{{"x\xFF.PEM"}};
  EXPECT_TRUE(is_sensitive_path(q));
  RelativePath r{{"\xFF"}};
  EXPECT_FALSE(is_sensitive_path(r));
}

TEST(ValidateSafeRelativePath, RefusesSensitiveAndKeepsOthers) {
  auto env = validate_safe_relative_path(".env");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error(), sensitive_path_rejected_error());
  EXPECT_EQ(env.error().message, "The requested path is excluded by the local secret-protection policy.");
  EXPECT_EQ(outcome(validate_safe_relative_path("./.env.sample")), "ok .env.sample");
  EXPECT_EQ(validate_safe_relative_path("").error().code, "invalid_relative_path");
  // Validation runs before the policy, so the ".." is reported although the last name is sensitive
  // too.
  EXPECT_EQ(validate_safe_relative_path("a/../.env").error().code, "path_traversal_rejected");
}

TEST(RelativePathText, ReplacesInvalidUtf8) {
  EXPECT_EQ(relative_path_text(RelativePath{}), "");
  // The cut-off sequence E2 82 becomes a single U+FFFD (EF BF BD), not one for each byte.
  EXPECT_EQ(relative_path_text(RelativePath{{"a\xFF" "b", "\xE2\x82", "ok"}}),
            "a\xEF\xBF\xBD" "b/\xEF\xBF\xBD/ok");
}

}  // namespace
}  // namespace zarim
