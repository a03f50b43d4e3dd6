/*
 * Holds Keychain items in a map and decides at the start of each copy, add or update whether that
 * call is to fail. enter() counts the call and consults the planned faults; the operation then
 * returns the fault's status at once or, if the fault is applied, does its work first. set(),
 * get(), erase() and item_count() bypass enter(), so a test can arrange and inspect items without
 * moving the counters.
 */
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {

void InMemoryReceiptKeychain::set(std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  items_[std::string(account)] = std::string(data);
}

std::optional<std::string> InMemoryReceiptKeychain::get(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void InMemoryReceiptKeychain::erase(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
}

std::size_t InMemoryReceiptKeychain::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void InMemoryReceiptKeychain::fail_at(KeychainCall call, int nth, KeychainStatus status, bool applied) {
  // nth counts from the creation of the object, not from this request: after three adds, the next
  // add is number 4, or count(kAdd) + 1.
  std::lock_guard lock(mutex_);
  faults_[{call, nth}] = Fault{status, applied};
}

void InMemoryReceiptKeychain::fail_from(KeychainCall call, int nth, KeychainStatus status) {
  std::lock_guard lock(mutex_);
  fail_from_[static_cast<std::size_t>(call)] = std::make_pair(nth, status);
}

int InMemoryReceiptKeychain::count(KeychainCall call) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(call)];
}

void InMemoryReceiptKeychain::refuse_from(KeychainCall call, int nth, KeychainStatus status, bool applied) {
  std::lock_guard lock(mutex_);
  refusal_ = Refusal{call, nth, Fault{status, applied}};
}

void InMemoryReceiptKeychain::answer_again() {
  // Counters and the plans of fail_at and fail_from stay as they are; only the refusal ends.
  std::lock_guard lock(mutex_);
  refusal_.reset();
  refusing_.reset();
}

std::optional<InMemoryReceiptKeychain::Fault> InMemoryReceiptKeychain::enter(KeychainCall call) {
  // The caller must hold mutex_. A refusal under way wins, then one that starts with this call,
  // then an exact fail_at match, then fail_from. Failed calls are counted too, so later positions
  // do not shift.
  const auto index = static_cast<std::size_t>(call);
  const int nth = ++counts_[index];
  if (refusing_) return Fault{*refusing_, false};
  if (refusal_ && refusal_->call == call && refusal_->nth == nth) {
    refusing_ = refusal_->fault.status;
    return refusal_->fault;
  }
  if (auto it = faults_.find({call, nth}); it != faults_.end()) return it->second;
  if (const auto& from = fail_from_[index]; from && nth >= from->first) return Fault{from->second, false};
  return std::nullopt;
}

CopiedGenericPassword InMemoryReceiptKeychain::copy(std::string_view account) {
  std::lock_guard lock(mutex_);
  CopiedGenericPassword out;
  if (auto fault = enter(KeychainCall::kCopy)) {
    out.status = fault->status;
    return out;
  }
  auto it = items_.find(account);
  if (it == items_.end()) {
    out.status = KeychainStatus::kItemNotFound;
    return out;
  }
  out.status = KeychainStatus::kSuccess;
  out.data = SecretBytes(std::vector<std::uint8_t>(it->second.begin(), it->second.end()));
  return out;
}

KeychainStatus InMemoryReceiptKeychain::add(std::string_view account,
                                            std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto fault = enter(KeychainCall::kAdd);
  // An applied fault falls through: the item is stored, but the fault's status is reported. If the
  // account already exists nothing changes, and that status also takes the place of
  // kDuplicateItem.
  if (fault && !fault->applied) return fault->status;
  if (items_.find(account) != items_.end()) return fault ? fault->status : KeychainStatus::kDuplicateItem;
  items_[std::string(account)] = std::string(data.begin(), data.end());
  return fault ? fault->status : KeychainStatus::kSuccess;
}

KeychainStatus InMemoryReceiptKeychain::update(std::string_view account,
                                               std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto fault = enter(KeychainCall::kUpdate);
  if (fault && !fault->applied) return fault->status;
  auto it = items_.find(account);
  if (it == items_.end()) return fault ? fault->status : KeychainStatus::kItemNotFound;
  it->second = std::string(data.begin(), data.end());
  return fault ? fault->status : KeychainStatus::kSuccess;
}

}  // namespace zarim
