#pragma once
// The keychain a receipts bench writes its anchors to, for a store in a new
// folder: the session's Secret Service with ZARIM_BENCH_KEYCHAIN=session (the
// real cost of an anchor update; the anchors of the store before it are
// removed, or the new store would be one missing below them), an in-memory
// one otherwise (the store's own cost).
#include <cstdlib>
#include <memory>
#include <string_view>

#include "desktop/src/receipts/receipt_keychain.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {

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

}  // namespace zarim
