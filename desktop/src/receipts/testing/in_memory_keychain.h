#pragma once
// Test support: the receipt store's Keychain items in memory, with failures
// injected at the N-th call of a kind. Linked only into tests.

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/receipts/receipt_keychain.h"

namespace zarim {

enum class KeychainCall { kCopy, kAdd, kUpdate };

class InMemoryReceiptKeychain : public ReceiptKeychain {
 public:
  void set(std::string_view account, std::string_view data);
  std::optional<std::string> get(std::string_view account) const;
  void erase(std::string_view account);
  std::size_t item_count() const;

  // The nth call (1-based) of this kind reports `status`. Unless `applied`,
  // it never reaches the items; with `applied` it takes effect first and then
  // reports the failure (a write whose answer was lost).
  void fail_at(KeychainCall call, int nth, KeychainStatus status, bool applied = false);
  // Every call of this kind from the nth on fails (not applied).
  void fail_from(KeychainCall call, int nth, KeychainStatus status);
  int count(KeychainCall call) const;
  // A keyring that dies in the nth call of this kind and comes back locked:
  // that call takes effect only when `applied`, and it and every later call
  // of any kind report `status` until answer_again().
  void refuse_from(KeychainCall call, int nth, KeychainStatus status, bool applied);
  void answer_again();

  CopiedGenericPassword copy(std::string_view account) override;
  KeychainStatus add(std::string_view account, std::span<const std::uint8_t> data) override;
  KeychainStatus update(std::string_view account, std::span<const std::uint8_t> data) override;

 private:
  struct Fault {
    KeychainStatus status;
    bool applied;
  };
  std::optional<Fault> enter(KeychainCall call);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  std::array<int, 3> counts_{};
  std::map<std::pair<KeychainCall, int>, Fault> faults_;
  std::array<std::optional<std::pair<int, KeychainStatus>>, 3> fail_from_{};
  struct Refusal {
    KeychainCall call;
    int nth;
    Fault fault;
  };
  std::optional<Refusal> refusal_;
  std::optional<KeychainStatus> refusing_;
};

}  // namespace zarim
