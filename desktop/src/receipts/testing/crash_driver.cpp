// Test-only: runs one operation-receipt life cycle against a real store
// directory and the session's Secret Service, and kills itself with SIGKILL
// at a named point, so that a fresh process can check what survives.
//
//   zarim-receipt-crash-driver <app data dir> <keychain dir> <workspace marker file> [<crash point>]
//
// The Keychain items live as files in <keychain dir> (testing/file_keychain.h)
// so that they survive the kill.
//
// Crash points:
//   fs:<open|write|fsync|fstat|rename>:<n>  just before the n-th such file call
//   keychain:<n>:<before|after>             around the n-th Keychain write (add/update)
//   stage:<admitted|approved|executed|committed>
// Output, one line: "committed <sequence>", "replay <sequence>", or
// "refused <code>"; exit status 0, or 2 when the store cannot be opened
// ("open <code>") and 3 on an unexpected failure.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/file_keychain.h"

namespace zarim {
namespace {

[[noreturn]] void die_now() {
  std::fflush(stdout);
  ::raise(SIGKILL);
  std::abort();
}

// The items, with a kill around the n-th write (0: never).
class CrashingKeychain : public FileReceiptKeychain {
 public:
  CrashingKeychain(std::filesystem::path dir, int nth, bool after)
      : FileReceiptKeychain(std::move(dir)), nth_(nth), after_(after) {}
  KeychainStatus add(std::string_view account, std::span<const std::uint8_t> data) override {
    return around([&] { return FileReceiptKeychain::add(account, data); });
  }
  KeychainStatus update(std::string_view account, std::span<const std::uint8_t> data) override {
    return around([&] { return FileReceiptKeychain::update(account, data); });
  }

 private:
  template <class F>
  KeychainStatus around(F call) {
    const bool hit = ++count_ == nth_;
    if (hit && !after_) die_now();
    KeychainStatus status = call();
    if (hit && after_) die_now();
    return status;
  }
  int nth_;
  bool after_;
  int count_ = 0;
};

std::optional<FsCall> fs_call_named(const std::string& name) {
  if (name == "open") return FsCall::kOpen;
  if (name == "write") return FsCall::kWrite;
  if (name == "fsync") return FsCall::kFsync;
  if (name == "fstat") return FsCall::kFstat;
  if (name == "rename") return FsCall::kRename;
  return std::nullopt;
}

int run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <app data dir> <keychain dir> <marker> [<crash point>]\n", argv[0]);
    return 64;
  }
  const std::string point = argc > 4 ? argv[4] : "";
  const char* marker_path = argv[3];
  std::string stage;
  FaultInjectingFsOps fs;
  ReceiptStoreDependencies deps;
  deps.fs = &fs;
  deps.keychain = std::make_shared<CrashingKeychain>(argv[2], 0, false);
  if (point.rfind("fs:", 0) == 0) {
    const auto colon = point.find(':', 3);
    auto call = fs_call_named(point.substr(3, colon - 3));
    if (!call || colon == std::string::npos) return 64;
    fs.before(*call, std::stoi(point.substr(colon + 1)), [] { die_now(); });
  } else if (point.rfind("keychain:", 0) == 0) {
    const auto colon = point.find(':', 9);
    deps.keychain = std::make_shared<CrashingKeychain>(argv[2], std::stoi(point.substr(9, colon - 9)),
                                                       point.substr(colon + 1) == "after");
  } else if (point.rfind("stage:", 0) == 0) {
    stage = point.substr(6);
  }
  auto at = [&](const char* name) {
    if (stage == name) die_now();
  };

  auto opened = open_receipt_store(argv[1], deps);
  if (!opened.ok()) {
    std::printf("open %s\n", opened.error().code.c_str());
    return 2;
  }
  ReceiptStore& store = **opened;
  PreparedOperation prepared = prepare_native_operation_request_for(
      *opened, "ws-crash", std::string(64, 'e'), "op-crash-driver-0001", OperationClass::kWriteFile,
      PermissionMode::kAsk, std::string(64, 'a'), std::nullopt, std::nullopt, {});
  AdmissionOutcome outcome = admit_operation_receipt(store, prepared.request);
  if (const auto* replay = std::get_if<AdmissionReplay>(&outcome)) {
    std::printf("replay %llu\n", static_cast<unsigned long long>(replay->summary.sequence));
    return 0;
  }
  if (const auto* refused = std::get_if<AdmissionRefused>(&outcome)) {
    std::printf("refused %s\n", refused->error.code.c_str());
    return 0;
  }
  if (!std::holds_alternative<AdmissionAdmitted>(outcome)) {
    std::printf("refused previously_failed\n");
    return 0;
  }
  const NativeOperationToken token = std::get<AdmissionAdmitted>(outcome).token;
  at("admitted");
  if (Status st = approve_operation_receipt(store, token); !st.ok()) {
    std::printf("refused %s\n", st.error().code.c_str());
    return 3;
  }
  at("approved");
  {
    // The side effect: one line per execution.
    std::ofstream marker(marker_path, std::ios::app);
    marker << "executed\n";
  }
  at("executed");
  FileReceiptResult result;
  result.action = "write_file";
  result.action_sha256 = std::string(64, 'a');
  auto summary = commit_operation_receipt(store, token, result);
  if (!summary.ok()) {
    ApiError error = mark_operation_result_uncommitted(store, token, summary.error());
    std::printf("refused %s\n", error.code.c_str());
    return 3;
  }
  at("committed");
  std::printf("committed %llu\n", static_cast<unsigned long long>(summary->sequence));
  return 0;
}

}  // namespace
}  // namespace zarim

int main(int argc, char** argv) { return zarim::run(argc, argv); }
