// The three bearer commands through the IPC driver, against a real
// gnome-keyring on this test's private bus: as separate driver processes (one
// per application launch) and in process, where the audit can be read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/src/api/testing/audit_recorder.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/state/setup.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "platform/secret_store/generic_password.h"
#include "platform/secret_store/keychain_credential_backend.h"
#include "platform/secret_store/secret_service_test_environment.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;

std::string base64url(std::string_view text) {
  std::string s = base64_encode(text);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A session token of the service's shape.
const std::string kSessionToken =
    base64url(R"({"alg":"RS256","typ":"JWT"})") + "." +
    base64url(R"({"sub":"user-42","ver":3,"iat":1700000000,"exp":1700003600})") + "." +
    base64url("signature-bytes-of-the-service");
const std::string kOpaqueToken = "Z8kq2Lm9Xv4Tn7Rb1Hc6Wd3Fs0Gj5Yp8Ue2Ia7Ko";

std::string request_line(std::string_view command, const Json& request) {
  return json_dump(Json{{"cmd", command}, {"args", Json{{"request", request}}}});
}
std::string get_line() { return request_line("get_zarim_bearer", Json::object()); }
std::string delete_line() { return request_line("delete_zarim_bearer", Json::object()); }
std::string store_line(const std::string& token) {
  return request_line("store_zarim_bearer", Json{{"token", token}});
}

std::string error_text(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("}})";
}
std::string keychain_error_text(std::string_view code, int os_code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","details":{"osCode":)" +
         std::to_string(os_code) + R"(},"message":"macOS Keychain could not complete the operation."}})";
}
const std::string kAlreadyHydrated = error_text(
    "vault_already_hydrated", "The zarim bearer has already been hydrated in this application process.");

// The "data" member of a successful reply line, with the "audit" member checked.
Json data_of(const std::string& line, std::string_view action, const Json& audit_details) {
  auto parsed = json_parse_keeping_duplicates(line);
  EXPECT_TRUE(parsed && parsed->contains("ok")) << line;
  if (!parsed || !parsed->contains("ok")) return nullptr;
  const Json& reply = (*parsed)["ok"];
  EXPECT_EQ(reply.size(), 2u) << line;
  EXPECT_EQ(reply.begin().key(), "data") << line;
  const Json& audit = reply["audit"];
  EXPECT_EQ(audit["action"], action) << line;
  EXPECT_EQ(audit["outcome"], "success") << line;
  EXPECT_FALSE(audit.contains("workspaceId")) << line;
  EXPECT_FALSE(audit.contains("resource")) << line;
  EXPECT_EQ(audit["details"], audit_details) << line;
  return reply["data"];
}

// One launch of the application: a zarim-ipc-driver process under `home`,
// answering one line at a time.
class Launch {
 public:
  // `env` entries "NAME=value" replace this process's variables of that name;
  // a bare "NAME" removes it.
  Launch(const fs::path& home, const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars;
    std::set<std::string> overridden{"HOME"};
    for (const auto& e : env) overridden.insert(e.substr(0, e.find('=')));
    for (char** p = environ; *p != nullptr; ++p) {
      std::string entry = *p;
      if (!overridden.count(entry.substr(0, entry.find('=')))) vars.push_back(entry);
    }
    vars.push_back("HOME=" + home.string());
    for (const auto& e : env) {
      if (e.find('=') != std::string::npos) vars.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(ZARIM_IPC_DRIVER_PATH), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, ZARIM_IPC_DRIVER_PATH, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = fdopen(in[1], "w");
    output_ = fdopen(out[0], "r");
  }
  ~Launch() {
    std::fclose(input_);
    std::fclose(output_);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver exit status " << status;
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::string send(const std::string& line) {
    std::fprintf(input_, "%s\n", line.c_str());
    std::fflush(input_);
    char* reply = nullptr;
    size_t capacity = 0;
    ssize_t n = getline(&reply, &capacity, output_);
    std::string out = n > 0 ? std::string(reply, static_cast<size_t>(n)) : std::string();
    std::free(reply);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  pid_t pid_ = -1;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

class VaultCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarim-vault-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The keyring is this test binary's own; start each test with no item.
    KeychainStatus cleared = GenericPasswordStore().remove(kBundleIdentifier, kZarimBearerAccount);
    ASSERT_TRUE(cleared == KeychainStatus::kSuccess || cleared == KeychainStatus::kItemNotFound);
  }
  void TearDown() override {
    if (locked_) (void)test_secret_service().unlock_login_keyring();
    fs::remove_all(home_);
  }

  fs::path home_;
  bool locked_ = false;
};

TEST_F(VaultCommands, HydratedRulesAcrossLaunches) {
  {
    Launch first(home_);
    Json data = data_of(first.send(get_line()), "get_zarim_bearer", Json{{"present", false}});
    EXPECT_EQ(json_dump(data), R"({"present":false})");
    EXPECT_EQ(first.send(get_line()), kAlreadyHydrated);
    data = data_of(first.send(store_line(kSessionToken)), "store_zarim_bearer", Json{{"stored", true}});
    EXPECT_EQ(json_dump(data), R"({"stored":true})");
    // Storing in this launch counts as handing out.
    EXPECT_EQ(first.send(get_line()), kAlreadyHydrated);
  }
  {
    Launch second(home_);
    Json data = data_of(second.send(get_line()), "get_zarim_bearer", Json{{"present", true}});
    EXPECT_EQ(json_dump(data), R"({"present":true,"token":")" + kSessionToken + R"("})");
    EXPECT_EQ(second.send(get_line()), kAlreadyHydrated);
    // Storing and deleting stay possible.
    data_of(second.send(store_line(kOpaqueToken)), "store_zarim_bearer", Json{{"stored", true}});
    data = data_of(second.send(delete_line()), "delete_zarim_bearer", Json{{"deleted", true}});
    EXPECT_EQ(json_dump(data), R"({"deleted":true})");
    data = data_of(second.send(delete_line()), "delete_zarim_bearer", Json{{"deleted", false}});
    EXPECT_EQ(json_dump(data), R"({"deleted":false})");
  }
  {
    Launch third(home_);
    EXPECT_EQ(json_dump(data_of(third.send(delete_line()), "delete_zarim_bearer", Json{{"deleted", false}})),
              R"({"deleted":false})");
    // Deleting hydrates too.
    EXPECT_EQ(third.send(get_line()), kAlreadyHydrated);
    data_of(third.send(store_line(kOpaqueToken)), "store_zarim_bearer", Json{{"stored", true}});
  }
  Launch fourth(home_);
  EXPECT_EQ(json_dump(data_of(fourth.send(get_line()), "get_zarim_bearer", Json{{"present", true}})),
            R"({"present":true,"token":")" + kOpaqueToken + R"("})");
}

// A locked keyring is an error, never "nothing stored"; once it is unlocked a
// later call in the same launch succeeds.
TEST_F(VaultCommands, LockedKeyringFailsUntilUnlocked) {
  {
    Launch setup(home_);
    data_of(setup.send(store_line(kSessionToken)), "store_zarim_bearer", Json{{"stored", true}});
  }
  Launch launch(home_);
  ASSERT_TRUE(test_secret_service().lock_login_keyring().ok());
  locked_ = true;
  EXPECT_EQ(launch.send(get_line()), keychain_error_text("credential_vault_read_failed", -25308));
  EXPECT_EQ(launch.send(store_line(kOpaqueToken)), keychain_error_text("credential_vault_store_failed", -25308));
  EXPECT_EQ(launch.send(delete_line()), keychain_error_text("credential_vault_delete_failed", -25308));
  ASSERT_TRUE(test_secret_service().unlock_login_keyring().ok());
  locked_ = false;
  EXPECT_EQ(json_dump(data_of(launch.send(get_line()), "get_zarim_bearer", Json{{"present", true}})),
            R"({"present":true,"token":")" + kSessionToken + R"("})");
}

// No session bus, or a bus without a Secret Service: each command fails with
// "not available", and no read counts as handed out.
TEST_F(VaultCommands, NoSecretServiceIsAnError) {
  fs::path empty_runtime = home_ / "run";
  fs::create_directories(empty_runtime);
  auto bare_bus = PrivateSecretService::start({.start_keyring = false});
  ASSERT_TRUE(bare_bus.ok()) << bare_bus.error().message;
  const std::vector<std::vector<std::string>> environments = {
      {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + empty_runtime.string()},
      {"DBUS_SESSION_BUS_ADDRESS=" + (*bare_bus)->bus_address()},
  };
  for (const auto& env : environments) {
    Launch launch(home_, env);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(launch.send(get_line()), keychain_error_text("credential_vault_read_failed", -25291));
    }
    EXPECT_EQ(launch.send(store_line(kOpaqueToken)), keychain_error_text("credential_vault_store_failed", -25291));
    EXPECT_EQ(launch.send(delete_line()), keychain_error_text("credential_vault_delete_failed", -25291));
  }
}

// In process, where the recorded audit can be read.
class VaultCommandsInProcess : public VaultCommands {
 protected:
  void SetUp() override {
    VaultCommands::SetUp();
    setenv("HOME", home_.c_str(), 1);
    auto created = IpcDriver::create();
    ASSERT_TRUE(created.ok());
    driver_ = std::move(created).value();
    audit_.attach(*driver_->app().state.audit_buffer);
  }
  // The application goes first: its receipt store may still be opening in
  // the home directory the base class removes.
  void TearDown() override {
    driver_.reset();
    VaultCommands::TearDown();
  }
  std::string send(const std::string& line) { return *driver_->handle_line(line); }
  Json last_audit() {
    return audit_.size() == 0 ? Json(nullptr) : serialize_audit_event(audit_.last());
  }
  testing::AuditRecorder audit_;  // outlives the driver
  std::unique_ptr<IpcDriver> driver_;
};

TEST_F(VaultCommandsInProcess, FailuresAreAuditedByCodeOnly) {
  const std::string too_short = "fifteen-bytes-x";
  const std::string provider_key = "gh" "p_" + std::string(36, 'q');
  const std::pair<std::string, std::string> rows[] = {
      {too_short, error_text("invalid_zarim_bearer", "The zarim bearer must be between 16 and 2560 UTF-8 bytes.")},
      {kOpaqueToken + "\n", error_text("invalid_zarim_bearer",
                                       "The zarim bearer cannot contain whitespace or control characters.")},
      {provider_key, error_text("provider_credential_forbidden", "Provider credentials cannot be stored by zarim Code.")},
  };
  for (const auto& [token, expected] : rows) {
    EXPECT_EQ(send(store_line(token)), expected);
    Json audit = last_audit();
    EXPECT_EQ(audit["action"], "store_zarim_bearer");
    EXPECT_EQ(audit["outcome"], "error");
    EXPECT_EQ(audit["details"]["code"], json_parse_keeping_duplicates(expected)->at("error")["code"]);
    EXPECT_EQ(json_dump(audit).find(token), std::string::npos);
  }
  // Nothing was stored.
  EXPECT_EQ(json_dump(data_of(send(get_line()), "get_zarim_bearer", Json{{"present", false}})),
            R"({"present":false})");
  EXPECT_EQ(last_audit()["details"]["present"], false);
  EXPECT_EQ(send(get_line()), kAlreadyHydrated);
  EXPECT_EQ(last_audit()["details"]["code"], "vault_already_hydrated");
}

TEST_F(VaultCommandsInProcess, ReplyCarriesTheRecordedEvent) {
  std::string line = send(store_line(kOpaqueToken));
  auto reply = json_parse_keeping_duplicates(line);
  ASSERT_TRUE(reply && reply->contains("ok")) << line;
  EXPECT_EQ((*reply)["ok"]["audit"], last_audit());
  EXPECT_EQ(line.find(kOpaqueToken), std::string::npos);
}

// A backend that fails by throwing, as a crashed worker would.
class ThrowingBackend : public CredentialBackend {
 public:
  Status store(std::span<const std::uint8_t>) override { throw std::runtime_error("store"); }
  Result<std::optional<SecretBytes>> read() override { throw std::runtime_error("read"); }
  Result<bool> remove() override { throw std::runtime_error("remove"); }
};

TEST_F(VaultCommandsInProcess, LostWorkerIsTheVaultsOwnFailure) {
  driver_->app().state.bearer_vault->backend = std::make_shared<ThrowingBackend>();
  const std::string expected =
      error_text("vault_worker_failed", "The secure credential worker could not complete.");
  for (const auto& line : {get_line(), store_line(kOpaqueToken), delete_line()}) {
    EXPECT_EQ(send(line), expected) << line;
    EXPECT_EQ(last_audit()["outcome"], "error");
    EXPECT_EQ(last_audit()["details"]["code"], "vault_worker_failed");
  }
}

TEST_F(VaultCommandsInProcess, RequestRecordsAreStrict) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"cmd":"get_zarim_bearer"})",
       "invalid args `request` for command `get_zarim_bearer`: command get_zarim_bearer missing required key request"},
      {R"({"cmd":"get_zarim_bearer","args":{"request":{"x":1}}})",
       "invalid args `request` for command `get_zarim_bearer`: unknown field `x`, there are no fields"},
      {R"({"cmd":"delete_zarim_bearer","args":{"request":{"token":"a"}}})",
       "invalid args `request` for command `delete_zarim_bearer`: unknown field `token`, there are no fields"},
      {R"({"cmd":"store_zarim_bearer","args":{"request":{}}})",
       "invalid args `request` for command `store_zarim_bearer`: missing field `token`"},
      {R"({"cmd":"store_zarim_bearer","args":{"request":{"token":")" + kOpaqueToken + R"(","keep":true}}})",
       "invalid args `request` for command `store_zarim_bearer`: unknown field `keep`, expected `token`"},
      // A credential given in place of the record is not quoted back.
      {R"({"cmd":"store_zarim_bearer","args":{"request":")" + kOpaqueToken + R"("}})",
       "invalid args `request` for command `store_zarim_bearer`: invalid type: string, expected struct "
       "StoreZarimBearerRequest"},
  };
  for (const auto& [line, expected] : rows) {
    EXPECT_EQ(send(line), json_dump(Json{{"error", expected}})) << line;
  }
  // Refused requests are not audited.
  EXPECT_EQ(audit_.size(), 0u);
}

}  // namespace
}  // namespace zarim
