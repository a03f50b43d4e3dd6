/*
 * Tests signing and verification on a small file in a temporary directory, with a new key for each
 * test. The signed message is compared with a hash computed independently, and a valid signature
 * is then spoiled in one way at a time. The last test runs the signing tool as a separate process
 * and verifies its output through the library, so the two must agree on file name and format.
 */
#include "platform/code_signature/runner_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "desktop/src/lib/encoding.h"

namespace zarim {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr new_key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free); }

// Gives the raw 32 bytes that verify_runner_signature takes; `length` goes in as the buffer size.
Ed25519PublicKey public_of(EVP_PKEY* key) {
  Ed25519PublicKey out{};
  std::size_t length = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &length);
  return out;
}

void write_file(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next line reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class RunnerSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/zarim-signature-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    runner_ = dir_ + "/zarim-browser-runner";
    write_file(runner_, "runner-bytes");
    ASSERT_TRUE(key_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void sign() {
    const auto signature = sign_runner_file(runner_, key_.get());
    ASSERT_TRUE(signature);
    write_file(runner_ + ".sig", *signature);
  }

  std::string dir_;
  std::string runner_;
  PkeyPtr key_ = new_key();
};

TEST_F(RunnerSignature, MessageMatchesTheIndependentVector) {
  // python3: sha256(label + b"\0" + identifier + b"\0" + sha256(b"runner-bytes"))
  const auto digest = sha256_of_file(runner_);
  ASSERT_TRUE(digest);
  const auto message = runner_signature_message(*digest);
  // Label 35, zero byte 1, identifier 28, zero byte 1, digest 32.
  EXPECT_EQ(message.size(), 97u);
  // Changes with the label, the identifier or the order of the parts, any of which would also
  // break existing signatures.
  EXPECT_EQ(sha256_hex(message), "b580ead8659dbeb72b577bc1e88af255086fec3791c1da9008fbc438f5926b0c");
}

TEST_F(RunnerSignature, VerifiesOnlyTheSignedFileUnderItsKey) {
  sign();
  const auto key = public_of(key_.get());
  EXPECT_TRUE(verify_runner_signature(runner_, key));
  EXPECT_FALSE(verify_runner_signature(runner_, public_of(new_key().get()))) << "foreign key";
  EXPECT_FALSE(verify_runner_signature("zarim-browser-runner", key)) << "relative path";

  std::string text;
  // Keeps the good signature so that every case can start from it.
  std::getline(std::ifstream(runner_ + ".sig"), text);
  ASSERT_EQ(text.size(), 128u);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"altered runner", [&] { write_file(runner_, "runner-bytez"); }},
      {"missing signature", [&] { std::filesystem::remove(runner_ + ".sig"); }},
      {"altered signature", [&] { auto t = text; t[10] = t[10] == '0' ? '1' : '0'; write_file(runner_ + ".sig", t); }},
      {"upper-case signature", [&] {
         // Spells the same signature in capitals, so it is the lower-case rule that refuses it.
         auto t = text;
         for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_file(runner_ + ".sig", t);
       }},
      {"trailing line feed", [&] { write_file(runner_ + ".sig", text + "\n"); }},
      {"signature behind a link", [&] {
         // The link leads to a valid signature, so the link itself is the reason for refusal.
         std::filesystem::rename(runner_ + ".sig", dir_ + "/elsewhere");
         std::filesystem::create_symlink(dir_ + "/elsewhere", runner_ + ".sig");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(runner_, "runner-bytes");
    // Removed first because writing through a link left by a case would keep the link.
    std::filesystem::remove(runner_ + ".sig");
    write_file(runner_ + ".sig", text);
    // Shows the restored state verifies, so the refusal below comes from the change alone.
    ASSERT_TRUE(verify_runner_signature(runner_, key));
    c.change();
    EXPECT_FALSE(verify_runner_signature(runner_, key));
  }
}

TEST_F(RunnerSignature, WithoutAConfiguredKeyNothingVerifies) {
  // With a well-formed signature in place, the missing key is what makes the check fail.
  sign();
  if (configured_runner_signing_key()) GTEST_SKIP() << "this build has a configured signing key";
  EXPECT_FALSE(verify_runner_signature(runner_));
}

TEST_F(RunnerSignature, TheBuildToolSigns) {
  const std::string key_path = dir_ + "/signing-key.pem";
  {
    // The inner block closes the file, which flushes the key before the tool opens it.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key_path.c_str(), "we"), &std::fclose);
    ASSERT_TRUE(f);
    ASSERT_EQ(PEM_write_PrivateKey(f.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  // The build tree may lie under a path with spaces.
  const auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  // Single quotes protect spaces, but a path that itself holds a single quote would break the
  // command.
  const std::string tool = quoted(ZARIM_SIGN_RUNNER_PATH);
  const std::string command = tool + " --key " + quoted(key_path) + " " + quoted(runner_);
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(verify_runner_signature(runner_, public_of(key_.get())));
  EXPECT_EQ(std::filesystem::file_size(runner_ + ".sig"), 128u);
  // The runner file opens but holds no PEM key. The signature from the first run is still there,
  // so only the exit status is tested.
  const std::string wrong = tool + " --key " + quoted(runner_) + " " + quoted(runner_) + " 2>/dev/null";
  EXPECT_NE(std::system(wrong.c_str()), 0) << "a file without a key signs nothing";
}

}  // namespace
}  // namespace zarim
