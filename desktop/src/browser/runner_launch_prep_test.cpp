/*
 * Exercises the steps that prepare a runner launch against real files in a temporary directory:
 * the file check, the sandbox directory, and the argument and environment lists. The file tests
 * sign a small script with a fresh Ed25519 key, then damage one property at a time and compare
 * both the returned code and the finding. The sandbox tests look at modes, at what removal leaves
 * alone and at a refused root. The last two tests touch no files and compare whole lists, so order
 * and extra entries count.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/src/browser/runner_file_check.h"
#include "desktop/src/browser/runner_sandbox.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"

namespace zarim {
namespace {

using browser_link::BrowserErrorCode;
namespace fs = std::filesystem;

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zarim-runner-prep-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

class RunnerFileCheck : public TempRoot {
 protected:
  void SetUp() override {
    // The base must run first: the runner's path is built from root_, which is empty until then.
    TempRoot::SetUp();
    runner_ = root_ + "/zarim-browser-runner";
    std::ofstream(runner_, std::ios::binary) << "#!/bin/sh\nexit 0\n";
    ::chmod(runner_.c_str(), 0755);
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // The length goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = public_key_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &length);
    sign();
  }
  // Signs the bytes the file holds at this moment, so a later change to the file leaves the
  // signature stale until this is called again.
  void sign() {
    std::ofstream(runner_ + ".sig", std::ios::binary | std::ios::trunc) << *sign_runner_file(runner_, key_.get());
  }
  // Hashes the file anew on each call; a value that must outlive a change to the file has to be
  // saved beforehand.
  std::string digest_hex() { return hex_encode(*sha256_of_file(runner_)); }

  std::string runner_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  Ed25519PublicKey public_key_{};
};

TEST_F(RunnerFileCheck, AcceptsOnlyTheExactSignedFile) {
  VerifiedRunner verified;
  ASSERT_EQ(verify_runner_file(runner_, digest_hex(), public_key_, verified), BrowserErrorCode::kOk);
  EXPECT_EQ(verified.path, runner_);
  EXPECT_EQ(hex_encode(verified.digest), digest_hex());
  std::string upper = digest_hex();
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_runner_file(runner_, upper, public_key_, verified), BrowserErrorCode::kOk);

  using Fault = RunnerFileFault;
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the path to check
    std::string digest;                  // empty: the file's own
    BrowserErrorCode code;
    Fault fault;  // what the finding names
  };
  // Rows with a bad argument expect kNone, since the check returns before it writes a finding. The
  // altered file has both a wrong digest and a stale signature; kNotPackaged shows that the digest
  // is compared first. The oversized file is refused by its metadata, so its content is never
  // hashed.
  std::vector<Case> cases = {
      {"digest not hex", [&] { return runner_; }, std::string(64, 'g'), BrowserErrorCode::kReleaseGateClosed, Fault::kNone},
      {"digest of 63", [&] { return runner_; }, std::string(63, 'a'), BrowserErrorCode::kReleaseGateClosed, Fault::kNone},
      {"zero digest", [&] { return runner_; }, std::string(64, '0'), BrowserErrorCode::kRequestInvalid, Fault::kNone},
      {"relative path", [&] { return std::string("zarim-browser-runner"); }, "", BrowserErrorCode::kRequestInvalid, Fault::kNone},
      {"missing", [&] { return root_ + "/absent"; }, "", BrowserErrorCode::kHostIoFailed, Fault::kMissing},
      {"a link to the right file", [&] {
         // The target would pass by itself; the refusal comes from lstat, which reports the link.
         fs::create_symlink(runner_, root_ + "/link");
         return root_ + "/link";
       }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kNotRegularFile},
      {"group-writable", [&] { ::chmod(runner_.c_str(), 0775); return runner_; }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kWritableByOthers},
      {"not executable", [&] { ::chmod(runner_.c_str(), 0644); return runner_; }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kNotExecutable},
      {"empty", [&] { std::ofstream(runner_, std::ios::trunc); return runner_; }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kBadSize},
      {"over 128 MiB", [&] { fs::resize_file(runner_, kMaxRunnerFileBytes + 1); return runner_; }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kBadSize},
      {"altered", [&] { std::ofstream(runner_, std::ios::app) << "#"; return runner_; }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kNotPackaged},
      {"signature missing", [&] { fs::remove(runner_ + ".sig"); return runner_; }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kSignatureInvalid},
      {"through a linked directory", [&] {
         // Here only a directory on the way is a link. lstat follows that one and sees the regular
         // file, and the resolved path leads to the same inode, so the check accepts it.
         fs::create_directory_symlink(root_, root_ + "-alias");
         return root_ + "-alias/zarim-browser-runner";
       }, "", BrowserErrorCode::kOk, Fault::kNone},
  };
  // Only root can give the file away.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [&] {
                       EXPECT_EQ(::chown(runner_.c_str(), 65534, 65534), 0);
                       return runner_;
                     }, "", BrowserErrorCode::kAuthenticationFailed, Fault::kForeignOwner});
  }
  // Taken while the file is still intact. Calling digest_hex() inside the loop would hash the
  // altered bytes and make the altered row match its own digest.
  const std::string good_digest = digest_hex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the same state. Truncating an existing file keeps its mode and owner,
    // so both are set again separately, and the signature is renewed because one row deletes it.
    std::ofstream(runner_, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
    ::chmod(runner_.c_str(), 0755);
    EXPECT_EQ(::chown(runner_.c_str(), ::geteuid(), ::getegid()), 0);
    sign();
    // Removing a path that does not exist returns false without an error, so the first pass needs
    // no special case.
    fs::remove(root_ + "/link");
    fs::remove(root_ + "-alias");
    const std::string path = c.setup();
    RunnerFileFinding finding;
    EXPECT_EQ(verify_runner_file(path, c.digest.empty() ? good_digest : c.digest, public_key_, verified, &finding),
              c.code);
    EXPECT_EQ(finding.fault, c.fault);
    if (c.fault != Fault::kNone) {
      EXPECT_EQ(finding.path, path);
    }
    if (c.fault == Fault::kForeignOwner) {
      EXPECT_EQ(finding.owner, 65534u);
      EXPECT_EQ(finding.user, ::geteuid());
      // st_mode also carries the file type, 0100000 for a regular file; the mask leaves the
      // permission bits.
      EXPECT_EQ(finding.mode & 07777, 0755u);
      // The expected text relies on the machine naming uid 65534 nobody and uid 0 root.
      EXPECT_EQ(describe_runner_file_finding(finding),
                "the runner file " + path + " belongs to uid 65534 (nobody), but the program runs as uid 0 (root); "
                "the runner starts only from a file of the user who runs the program "
                "[runner_foreign_owner; owner uid 65534 (nobody), mode 0755]");
    }
  }
  // The alias lies beside root_, not in it, so TearDown would leave it behind.
  fs::remove(root_ + "-alias");
  Ed25519PublicKey foreign{};
  foreign[0] = 1;
  std::ofstream(runner_, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  sign();
  EXPECT_EQ(verify_runner_file(runner_, good_digest, foreign, verified), BrowserErrorCode::kAuthenticationFailed);
  // An empty path is refused before any signature is looked for, hence not kAuthenticationFailed.
  EXPECT_EQ(check_runner_code_signature("", public_key_), BrowserErrorCode::kRequestInvalid);
}

TEST_F(TempRoot, SandboxDirectoryIsPrivateAndRemovedWithoutFollowingLinks) {
  SandboxDirectory sandbox;
  ASSERT_EQ(create_sandbox_directory(root_, sandbox), BrowserErrorCode::kOk);
  EXPECT_EQ(sandbox.temporary_root, root_);
  EXPECT_TRUE(sandbox.path.starts_with(root_ + "/zarim-browser-sandbox-"));
  // One for the slash, 22 for "zarim-browser-sandbox-" and 32 for the suffix that follows it.
  EXPECT_EQ(sandbox.path.size(), root_.size() + 1 + 22 + 32);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sandbox.path + "/runtime-proof").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // What the runner might leave: nested files and links pointing outside.
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside + "/keep");
  std::ofstream(outside + "/keep/file") << "x";
  fs::create_directories(sandbox.path + "/a/b");
  std::ofstream(sandbox.path + "/a/b/c") << "x";
  // A removal that followed this link would delete outside/keep/file, which is expected to survive
  // below.
  fs::create_directory_symlink(outside, sandbox.path + "/a/dir-link");
  fs::create_symlink(outside + "/keep/file", sandbox.path + "/file-link");
  remove_sandbox_directory(sandbox);
  EXPECT_FALSE(fs::exists(sandbox.path));
  EXPECT_TRUE(fs::exists(outside + "/keep/file"));

  // Removal is confined to a sandbox name under the recorded root.
  fs::create_directories(root_ + "/not-a-sandbox");
  // The parent is right but the name lacks the sandbox prefix; the second attempt below has the
  // prefix but lies under another directory than the recorded root. Both must stay.
  SandboxDirectory not_a_sandbox{root_, root_ + "/not-a-sandbox"};
  remove_sandbox_directory(not_a_sandbox);
  EXPECT_TRUE(fs::exists(root_ + "/not-a-sandbox"));
  fs::create_directories(outside + "/zarim-browser-sandbox-x");
  SandboxDirectory elsewhere{root_, outside + "/zarim-browser-sandbox-x"};
  remove_sandbox_directory(elsewhere);
  EXPECT_TRUE(fs::exists(outside + "/zarim-browser-sandbox-x"));
}

TEST_F(TempRoot, ARootWithALineFeedIsRefusedAndLeavesNothing) {
  const std::string odd = root_ + "/line\nfeed";
  fs::create_directories(odd);
  SandboxDirectory sandbox;
  EXPECT_EQ(create_sandbox_directory(odd, sandbox), BrowserErrorCode::kRequestInvalid);
  // The refusal must also come without a half-made directory left under the root.
  EXPECT_TRUE(fs::is_empty(odd));
}

TEST(RunnerArguments, SeventeenItemsInOrder) {
  browser_link::RunNonce nonce{};
  // Setting only the last byte of the nonce and the first of the digest exposes a reversed byte
  // order: the texts must end in ab and begin with 01.
  nonce[15] = 0xab;
  browser_link::Bytes32 digest{};
  digest[0] = 0x01;
  std::vector<std::string> args;
  ASSERT_EQ(build_runner_arguments("/tmp/zarim-browser-ipc-1-ab/runner.sock", 3, 100, 200,
                                   "browser-session-0123456789abcdef0123456789abcdef", nonce, 7, digest, args),
            BrowserErrorCode::kOk);
  // "--serve" stands alone and eight name and value pairs follow, which makes 17.
  const std::vector<std::string> expected = {
      "--serve", "--socket", "/tmp/zarim-browser-ipc-1-ab/runner.sock", "--key-fd", "3",
      "--parent-pid", "100", "--origin-pgid", "200", "--session-id",
      "browser-session-0123456789abcdef0123456789abcdef", "--run-nonce", "000000000000000000000000000000ab",
      "--workspace-generation", "7", "--workspace-digest", "01" + std::string(62, '0')};
  EXPECT_EQ(args, expected);
  // The escape ends at the slash, which is no hex digit, so the path holds the single byte 0xff.
  EXPECT_EQ(build_runner_arguments("/tmp/\xff/runner.sock", 3, 1, 1, "s", nonce, 1, digest, args),
            BrowserErrorCode::kRequestInvalid);
}

TEST(RunnerEnvironment, ExactlyTheFixedVariablesAndTheDisplay) {
  // Comparing the whole vector also catches a variable inherited from the test's own environment.
  EXPECT_EQ(runner_environment("/s", std::nullopt, std::nullopt),
            (std::vector<std::string>{"ZARIM_BROWSER_SUPERVISED=1", "ZARIM_BROWSER_SANDBOXED=1", "HOME=/s",
                                      "TMPDIR=/s", "TMP=/s", "TEMP=/s", "XDG_CACHE_HOME=/s/cache",
                                      "CFFIXED_USER_HOME=/s"}));
  const auto with_display = runner_environment("/s", std::string(":99"), std::string("/h/.Xauthority"));
  // The eight fixed entries keep their places and the two optional ones are appended, at indexes 8
  // and 9.
  EXPECT_EQ(with_display.size(), 10u);
  EXPECT_EQ(with_display[8], "DISPLAY=:99");
  EXPECT_EQ(with_display[9], "XAUTHORITY=/h/.Xauthority");
}

}  // namespace
}  // namespace zarim
