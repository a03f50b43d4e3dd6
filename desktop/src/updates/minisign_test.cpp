/*
 * Exercises the minisign parser and verifier with keys and signatures produced by the test release
 * helpers. The suite setup makes two keys and one data file in a temporary directory, and the
 * tests share them without changing them. Each test parses fresh signatures, alters copies of them
 * and compares the exact failure message, which shows which check refused the input. The
 * malformed-file test works on the signature's text instead and needs only the parser's verdict.
 */
#include "desktop/src/updates/minisign.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/updates/testing/test_release.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::TestSigningKey;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The static helpers turn the shared keys and file into parsed structs, so a test body deals only
// with the change it makes.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zarim-minisign-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The directory must exist first, since both keys and the signed file are placed under it.
    dir_ = new fs::path(tmpl);
    key_ = new TestSigningKey(testing::make_signing_key(*dir_, "a"));
    other_ = new TestSigningKey(testing::make_signing_key(*dir_, "b"));
    testing::write_file(*dir_ / "file", data());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete key_;
    delete other_;
  }
  // Both the file that gets signed and the message passed to the verifier come from here, so the
  // two always agree unless a test alters one.
  static std::string data() { return "the release archive\n"; }

  static MinisignPublicKey public_key(const TestSigningKey& k) {
    auto key = decode_minisign_public_key(k.public_key_base64);
    EXPECT_TRUE(key.ok());
    return *key;
  }
  // Signs the shared file with key_; legacy selects the form over the file itself instead of its
  // digest.
  static MinisignSignature signature(bool legacy, const std::string& comment = "version:1.0.0") {
    auto sig = parse_minisign_signature(testing::sign_file(*key_, *dir_ / "file", comment, legacy));
    EXPECT_TRUE(sig.ok());
    return *sig;
  }
  // Returns the error message, or an empty string when verification succeeds, so one comparison
  // covers both outcomes. It also checks the error code on each failure.
  static std::string failure(const MinisignPublicKey& k, const MinisignSignature& s, const std::string& message) {
    auto r = verify_minisign(k, s, bytes(message));
    if (r.ok()) return "";
    EXPECT_EQ(r.error().code, "update_signature_invalid");
    return r.error().message;
  }

  static inline fs::path* dir_ = nullptr;
  static inline TestSigningKey* key_ = nullptr;
  static inline TestSigningKey* other_ = nullptr;
};

TEST_F(Minisign, VerifiesBothSignatureForms) {
  // The tabs in the comment check that it comes through parsing unchanged; the global signature
  // would fail otherwise.
  auto prehashed = signature(false, "timestamp:1\tfile:x\thashed");
  EXPECT_TRUE(prehashed.prehashed);
  EXPECT_EQ(prehashed.trusted_comment, "timestamp:1\tfile:x\thashed");
  EXPECT_EQ(failure(public_key(*key_), prehashed, data()), "");
  auto legacy = signature(true);
  EXPECT_FALSE(legacy.prehashed);
  EXPECT_EQ(failure(public_key(*key_), legacy, data()), "");
}

TEST_F(Minisign, RefusesEveryTampering) {
  auto key = public_key(*key_);
  for (bool legacy : {false, true}) {
    auto sig = signature(legacy);
    EXPECT_EQ(failure(key, sig, data() + "x"), "signature does not match the file");
    // An empty message must reach the signature check and fail there like any other wrong content.
    EXPECT_EQ(failure(key, sig, ""), "signature does not match the file");

    auto comment = sig;
    // The file signature is still valid here, so the refusal has to come from the second check,
    // over signature and comment.
    comment.trusted_comment = "version:9.9.9";
    EXPECT_EQ(failure(key, comment, data()), "trusted comment signature does not match");

    auto flipped = sig;
    // This byte is also part of the globally signed message, but the file signature is checked
    // first and its message is the one reported.
    flipped.signature[10] ^= 1;
    EXPECT_EQ(failure(key, flipped, data()), "signature does not match the file");

    auto global = sig;
    global.global_signature[0] ^= 1;
    EXPECT_EQ(failure(key, global, data()), "trusted comment signature does not match");

    // Another key: its id does not match; the same id on other key bytes
    // does not verify.
    EXPECT_EQ(failure(public_key(*other_), sig, data()), "signed with another key");
    auto impostor = public_key(*other_);
    impostor.key_id = key.key_id;
    EXPECT_EQ(failure(impostor, sig, data()), "signature does not match the file");

    // The prehashed form and the legacy form are not interchangeable.
    auto switched = sig;
    switched.prehashed = !sig.prehashed;
    EXPECT_EQ(failure(key, switched, data()), "signature does not match the file");
  }
}

TEST_F(Minisign, RefusesMalformedFiles) {
  std::string good = testing::sign_file(*key_, *dir_ / "file", "c");
  // Splits at each newline and would drop text after the last one; the count of four below
  // therefore also shows that the file ends in a newline.
  auto lines = [&] {
    std::vector<std::string> out;
    std::string line;
    for (char c : good) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(parse_minisign_signature(good).ok());
  // Windows line endings and a missing final newline are both accepted.
  EXPECT_TRUE(parse_minisign_signature(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3]).ok());
  // In order: an empty text, a missing fourth line, the first two lines swapped, a stray character
  // after the Base64, the wrong prefix on the third line, a short global signature and a fifth
  // line. Cutting 4 Base64 characters removes 3 bytes, so that signature decodes to 61 bytes
  // instead of 64.
  const std::string bad[] = {
      "",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
      lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1] + "x\n" + lines[2] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1] + "\nuntrusted comment: c\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n",
      good + "extra\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_minisign_signature(text).ok()) << text;

  // An unknown algorithm in an otherwise well-formed signature.
  auto raw = base64_decode(lines[1]);
  // Changing one byte keeps the length at 74, so the text passes the length check and is refused
  // for its algorithm.
  ASSERT_TRUE(raw);
  (*raw)[1] = 'X';
  EXPECT_FALSE(parse_minisign_signature(lines[0] + "\n" + base64_encode(*raw) + "\n" + lines[2] + "\n" + lines[3]).ok());

  EXPECT_TRUE(parse_minisign_public_key(testing::read_file(key_->public_key_file)).ok());
  EXPECT_FALSE(decode_minisign_public_key("not base64!").ok());
  // The Base64 and the two-line layout are valid, but "AAAA" decodes to 3 bytes where a key needs
  // 42.
  EXPECT_FALSE(decode_minisign_public_key(testing::base64("untrusted comment: x\nAAAA\n")).ok());
  // A signature file is no key file: it has four lines instead of two.
  EXPECT_FALSE(decode_minisign_public_key(testing::base64(good)).ok());
}

}  // namespace
}  // namespace zarim
