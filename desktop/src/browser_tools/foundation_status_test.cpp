// The foundation facts of a runner file against the build's digest, the
// signature key and the launcher, and the status object they give.

#include "desktop/src/browser_tools/foundation_status.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "desktop/src/browser_tools/testing/foundation_status_members.h"
#include "desktop/src/lib/encoding.h"
#include "platform/webkit_version/webkit_version.h"

namespace zarim {
namespace {

// Every test starts from a small made-up runner that passes all checks: SetUp writes it, makes a
// new key, signs the file and records its digest. A test then spoils one or more of these inputs,
// has the facts inspected, and checks the facts, the status object or both. The recorded digest
// and public key stand for what the build expects, so they stay as they are when a test rewrites
// the runner. Only sign() brings the signature back in line with the bytes.
class RunnerFoundation : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-foundation-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    runner_ = dir_ + "/zarim-browser-runner";
    write(runner_, "runner-bytes");
    ::chmod(runner_.c_str(), 0755);
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::size_t length = public_key_.size();
    // The length goes in as the size of the buffer and comes back as the number of bytes written.
    EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &length);
    sign();
    // Taken after the file is written and not refreshed by write() or sign(), so later changes to
    // the bytes show as a mismatch.
    digest_ = hex_encode(*sha256_of_file(runner_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Truncating an existing file keeps its mode, so a runner rewritten by a test is still 0755 and
  // fails for its content, not its permissions.
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // Signs the bytes the runner has now; call it again after a rewrite when the signature is meant
  // to hold.
  void sign() { write(runner_ + ".sig", *sign_runner_file(runner_, key_.get())); }

  RunnerFoundationFacts facts(std::optional<std::filesystem::path> path, bool launcher = true,
                              std::optional<std::string> runtime = std::string("2.50.6")) {
    return inspect_runner_foundation(std::move(runtime), path, digest_, public_key_, launcher);
  }
  RunnerFoundationFacts facts_of_runner(bool launcher = true) { return facts(runner_, launcher); }

  std::string dir_;
  std::string runner_;
  std::string digest_;
  // The deleter is given here, so reset() in SetUp also frees the previous key when a test runs
  // SetUp more than once.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  Ed25519PublicKey public_key_{};
};

TEST_F(RunnerFoundation, AReadyMachineAdvertisesTheSignedBoundary) {
  const auto f = facts_of_runner();
  ASSERT_TRUE(f.ready());
  const Json status = runner_foundation_status_json(f);
  const std::vector<std::string>& members = testing::kFoundationStatusMembers;
  std::vector<std::string> written;
  for (const auto& [key, value] : status.items()) written.push_back(key);
  EXPECT_EQ(written, members);
  // The list above fixes the names and their order; the whole text also fixes every value,
  // including those that no fact in this test changes.
  EXPECT_EQ(json_dump(status),
            R"({"foundationLinked":true,"releaseServiceCompiled":true,"webviewHostCompiled":true,)"
            R"("webview2Available":false,"webview2Version":null,"browserRuntimeAvailable":true,)"
            R"("browserRuntimeVersion":"2.50.6","browserRuntimeEngine":"WKWebView","packagedRunnerBound":true,)"
            R"("packagedRunnerPresent":true,"packagedRunnerHashVerified":true,"sandboxIdentityLauncherCompiled":false,)"
            R"("runtimeSetupReaderCompiled":false,"authenticatedPipeReady":true,"sessionAuthorityReady":true,)"
            R"("navigationPolicyReady":true,"sandboxCapabilityReady":true,"signedPublisherVerified":true,)"
            R"("releaseApproved":true,"capabilityAdvertised":true,"runnerExecutionAvailable":true,)"
            R"("executionBoundary":"wkwebview_ephemeral_exact_loopback_authenticated_signed_process",)"
            R"("statusCode":"ready"})");
  // The digest compares without regard to case.
  std::string upper = digest_;
  // The cast matters because toupper is undefined for a negative char. Only the digits a to f
  // change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(inspect_runner_foundation("2.50.6", runner_, upper, public_key_, true).hash);
}

// Digest and signature are separate facts: a file signed with the right key but having another
// digest keeps the signature true, and approval, which needs both, is false.
TEST_F(RunnerFoundation, AlteredBytesAreAMismatchThatMayStillBeSigned) {
  write(runner_, "other-runner-bytes");
  sign();  // a valid signature over the different file
  const auto f = facts_of_runner();
  const Json status = runner_foundation_status_json(f);
  EXPECT_TRUE(status["packagedRunnerPresent"]);
  EXPECT_FALSE(status["packagedRunnerHashVerified"]);
  EXPECT_TRUE(status["signedPublisherVerified"]);
  EXPECT_FALSE(status["releaseApproved"]);
  EXPECT_FALSE(status["capabilityAdvertised"]);
  EXPECT_EQ(status["executionBoundary"], "wkwebview_ephemeral_exact_loopback_authenticated_process_release_closed");
  EXPECT_EQ(status["statusCode"], "packaged_runner_mismatch");
  EXPECT_EQ(f.file.fault, RunnerFileFault::kNotPackaged);
  EXPECT_EQ(f.file.path, runner_);
}

TEST_F(RunnerFoundation, AMissingOrForeignSignatureIsReported) {
  std::filesystem::remove(runner_ + ".sig");
  const auto f = facts_of_runner();
  auto status = runner_foundation_status_json(f);
  EXPECT_TRUE(status["packagedRunnerHashVerified"]);
  EXPECT_FALSE(status["signedPublisherVerified"]);
  // The launcher was passed as true here, so this member needs more than a passing launcher: the
  // bad signature is what closes it.
  EXPECT_FALSE(status["sandboxCapabilityReady"]);
  EXPECT_FALSE(status["releaseApproved"]);
  EXPECT_EQ(status["statusCode"], "packaged_runner_signature_invalid");
  EXPECT_EQ(f.file.fault, RunnerFileFault::kSignatureInvalid);

  // Puts a valid signature back, so the two checks below can fail only because of the key: first
  // there is none, then one that differs in a single bit.
  sign();
  EXPECT_FALSE(inspect_runner_foundation("2.50.6", runner_, digest_, std::nullopt, true).signature);
  Ed25519PublicKey other = public_key_;
  other[0] ^= 1;
  EXPECT_FALSE(inspect_runner_foundation("2.50.6", runner_, digest_, other, true).signature);
}

// The launcher has no part in the approval of the file; it closes only what comes after, the
// sandbox, the advertised capability and the execution.
TEST_F(RunnerFoundation, AFailingLauncherCheckClosesTheReleaseGate) {
  const auto status = runner_foundation_status_json(facts_of_runner(/*launcher=*/false));
  EXPECT_TRUE(status["releaseApproved"]);
  EXPECT_FALSE(status["sandboxCapabilityReady"]);
  EXPECT_FALSE(status["capabilityAdvertised"]);
  EXPECT_FALSE(status["runnerExecutionAvailable"]);
  EXPECT_EQ(status["statusCode"], "release_gate_closed");
}

TEST_F(RunnerFoundation, WithoutARuntimeNothingElseDecides) {
  // The runner is missing as well, so the code expected below shows that the runtime is considered
  // before the file.
  const auto f = facts(dir_ + "/absent", true, std::nullopt);
  const auto status = runner_foundation_status_json(f);
  EXPECT_FALSE(status["browserRuntimeAvailable"]);
  EXPECT_TRUE(status["browserRuntimeVersion"].is_null());
  EXPECT_FALSE(status["packagedRunnerPresent"]);
  EXPECT_EQ(status["statusCode"], "browser_runtime_unavailable");
}

TEST_F(RunnerFoundation, FileChecksDecidePresenceAndHash) {
  struct Case {
    const char* name;
    // Runs on a freshly set up fixture, spoils its files and returns the path to inspect, or no
    // path at all. The fixture's members are public so that these functions can reach them through
    // the reference.
    std::function<std::optional<std::filesystem::path>(RunnerFoundation&)> arrange;
    bool present;
    const char* status;
    const char* problem;  // the fault the log names
  };
  const std::vector<Case> cases = {
      {"no runner path", [](RunnerFoundation&) { return std::optional<std::filesystem::path>(); }, false,
       "packaged_runner_missing", nullptr},
      {"no file", [](RunnerFoundation& t) { return std::optional<std::filesystem::path>(t.dir_ + "/absent"); }, false,
       "packaged_runner_missing", "runner_missing"},
      {"dangling link",
       [](RunnerFoundation& t) {
         // The link itself counts as present although its target does not exist, so the code is a
         // mismatch and not a missing runner.
         std::filesystem::create_symlink(t.dir_ + "/absent", t.dir_ + "/dangling");
         return std::optional<std::filesystem::path>(t.dir_ + "/dangling");
       },
       true, "packaged_runner_mismatch", "runner_not_regular_file"},
      {"link to the right file",
       [](RunnerFoundation& t) {
         // The target has the right bytes, mode and owner; being reached through a link is the
         // only reason for the refusal.
         std::filesystem::create_symlink(t.runner_, t.dir_ + "/link");
         return std::optional<std::filesystem::path>(t.dir_ + "/link");
       },
       true, "packaged_runner_mismatch", "runner_not_regular_file"},
      {"directory",
       [](RunnerFoundation& t) {
         std::filesystem::create_directory(t.dir_ + "/directory");
         return std::optional<std::filesystem::path>(t.dir_ + "/directory");
       },
       true, "packaged_runner_mismatch", "runner_not_regular_file"},
      {"group-writable",
       [](RunnerFoundation& t) {
         ::chmod(t.runner_.c_str(), 0775);
         // The bytes and the signature are still right, yet both facts are expected false: a file
         // that fails the mode check gets no credit for its content.
         return std::optional<std::filesystem::path>(t.runner_);
       },
       true, "packaged_runner_mismatch", "runner_writable_by_others"},
      {"not executable",
       [](RunnerFoundation& t) {
         ::chmod(t.runner_.c_str(), 0644);
         // Mode 0644 takes away the execute bits without letting anyone else write, so this row
         // cannot fail for the reason of the one before.
         return std::optional<std::filesystem::path>(t.runner_);
       },
       true, "packaged_runner_mismatch", "runner_not_executable"},
      {"empty",
       [](RunnerFoundation& t) {
         // The mode stays 0755, so the size is what gets named, rather than a digest that does not
         // match.
         RunnerFoundation::write(t.runner_, "");
         return std::optional<std::filesystem::path>(t.runner_);
       },
       true, "packaged_runner_mismatch", "runner_bad_size"},
  };
  // The table is const, so a copy takes the row that depends on the user running the test.
  std::vector<Case> all(cases.begin(), cases.end());
  // Only root can give the file away: the bytes are right, the owner is not.
  if (::geteuid() == 0) {
    all.push_back({"another user's",
                   [](RunnerFoundation& t) {
                     EXPECT_EQ(::chown(t.runner_.c_str(), 65534, 65534), 0);
                     return std::optional<std::filesystem::path>(t.runner_);
                   },
                   true, "packaged_runner_mismatch", "runner_foreign_owner"});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    // Each row gets a new directory, runner and key, or a chmod, chown or truncation would carry
    // over into the next. The framework has already run SetUp once and runs the last TearDown
    // itself, so the pairs stay balanced.
    TearDown();
    SetUp();
    const auto f = facts(c.arrange(*this));
    EXPECT_EQ(f.present, c.present);
    EXPECT_FALSE(f.hash);
    EXPECT_FALSE(f.signature);
    EXPECT_EQ(runner_foundation_status_code(f), c.status);
    // What the log is told; the reply keeps its 23 members whatever the fault.
    EXPECT_EQ(runner_file_fault_reason(f.file.fault), c.problem == nullptr ? "" : c.problem);
    EXPECT_EQ(runner_foundation_status_json(f).size(), 23u);
    const std::string logged = describe_runner_file_finding(f.file);
    // Matches the two rows with a symbolic link. Linux reports mode 0777 for a link itself, while
    // the runner has 0755, so the text shows that the link was examined and not its target.
    if (std::string_view(c.name).find("link") != std::string_view::npos) {
      EXPECT_NE(logged.find("mode 0777 (a symbolic link);"), std::string::npos) << logged;
    }
    if (std::string_view(c.name) == "another user's") {
      EXPECT_NE(describe_runner_file_finding(f.file).find("belongs to uid 65534 (nobody), but the program runs as "
                                                          "uid 0 (root)"),
                std::string::npos)
          << describe_runner_file_finding(f.file);
    }
  }
}

TEST_F(RunnerFoundation, AnUnboundDigestLeavesHashAndSignatureFalse) {
  // A SHA-256 digest is 64 hex digits: 63 is one short, and 64 times g has the right length but no
  // hex digit.
  for (const std::string& digest : {std::string(), std::string(63, 'a'), std::string(64, 'g')}) {
    const auto f = inspect_runner_foundation("2.50.6", runner_, digest, public_key_, true);
    EXPECT_FALSE(f.bound);
    EXPECT_TRUE(f.present);  // the path still names a regular file
    EXPECT_FALSE(f.hash);
    // The signature from SetUp is intact, so it is the unusable digest that keeps this false,
    // unlike a well-formed digest that merely differs.
    EXPECT_FALSE(f.signature);
    EXPECT_EQ(runner_foundation_status_code(f), "packaged_runner_unbound");
  }
}

TEST(WebKitVersion, TheTextRuleAndThisProcessesLibrary) {
  EXPECT_EQ(checked_webkit_version("2.50.6"), "2.50.6");
  // The explicit length of 5 keeps the zero byte inside the view; a plain literal would end before
  // it and pass as 2.50.
  EXPECT_FALSE(checked_webkit_version(std::string_view("2.50\0", 5)));
  EXPECT_FALSE(checked_webkit_version("beta"));
  const auto version = read_webkit_version();
  ASSERT_TRUE(version);
  // The installed version varies by machine, so only its form is checked: three parts have two
  // dots, as in 2.50.6.
  EXPECT_EQ(std::count(version->begin(), version->end(), '.'), 2);
}

}  // namespace
}  // namespace zarim
