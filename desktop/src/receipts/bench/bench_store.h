#pragma once
// What a receipts bench sets up around the store it times: a new folder on
// memory-backed storage or on the disk, removed afterwards, and the keychain
// its anchors go to.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/receipts/receipt_keychain.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {

// The session's Secret Service with ZARIM_BENCH_KEYCHAIN=session (the real
// cost of an anchor update; the anchors of the store before it are removed,
// or the new store would be one missing below them), an in-memory one
// otherwise (the store's own cost).
inline std::shared_ptr<ReceiptKeychain> bench_keychain() {
  const char* chosen = std::getenv("ZARIM_BENCH_KEYCHAIN");
  if (chosen != nullptr && std::string_view(chosen) == "session") {
    auto items = std::make_shared<GenericPasswordStore>();
    for (std::string_view account : {kReceiptAnchorAccount, kAuditAnchorAccount})
      (void)items->remove(kReceiptKeychainService, account);
    return std::make_shared<SecretServiceReceiptKeychain>(items);
  }
  return std::make_shared<InMemoryReceiptKeychain>();
}

// Where the disk variants put their store: $ZARIM_BENCH_DISK_DIR, default
// /var/tmp (memory-backed ones use /dev/shm).
inline std::string bench_disk_base() {
  const char* dir = std::getenv("ZARIM_BENCH_DISK_DIR");
  return dir != nullptr ? dir : "/var/tmp";
}

// A new folder under `base`, removed with everything in it when this ends
// (after the store in it has closed: declare it first). Empty path when it
// could not be made.
class BenchFolder {
 public:
  BenchFolder(const std::string& base, std::string_view name) {
    std::string pattern = base + "/" + std::string(name) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarim
