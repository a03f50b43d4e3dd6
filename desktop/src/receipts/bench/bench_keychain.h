#pragma once
// The keychain a receipts bench writes its anchors to: the session's Secret
// Service with ZARIM_BENCH_KEYCHAIN=session (the real cost of an anchor
// update), an in-memory one otherwise (the store's own cost).
#include <cstdlib>
#include <memory>
#include <string_view>

#include "desktop/src/receipts/receipt_keychain.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {

inline std::shared_ptr<ReceiptKeychain> bench_keychain() {
  const char* chosen = std::getenv("ZARIM_BENCH_KEYCHAIN");
  if (chosen != nullptr && std::string_view(chosen) == "session") {
    return std::make_shared<SecretServiceReceiptKeychain>(std::make_shared<GenericPasswordStore>());
  }
  return std::make_shared<InMemoryReceiptKeychain>();
}

}  // namespace zarim
