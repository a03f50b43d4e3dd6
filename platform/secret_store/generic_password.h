#pragma once
// Generic-password items (service + account -> secret bytes) in the session's
// Secret Service through libsecret: the Keychain calls the application was
// written against, with their status codes.
//
// Item layout: attributes exactly {"service": <service>, "account": <account>},
// label <service>, the secret as given (content type
// "application/octet-stream"), created in the default collection. Matching is
// on the two attributes in every collection, as the Keychain matches them.
//
// A locked keyring is offered to the Secret Service for unlocking (on a desktop
// that shows its own unlock prompt); when it stays locked the call fails with
// kInteractionNotAllowed, never with kItemNotFound, so that a caller never
// takes a locked item for a missing one. No session bus or no Secret Service is
// kNotAvailable. Nothing is ever kept anywhere else.
//
// Every call blocks on D-Bus (and on an unlock prompt, when one is shown):
// run it on a blocking worker, never on the main thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "desktop/src/lib/secret_buffer.h"

namespace zarim {

// The Security framework's status values, which callers report as "osCode".
enum class KeychainStatus : std::int32_t {
  kSuccess = 0,
  kNotAvailable = -25291,           // no session bus, or no Secret Service on it
  kNoSuchKeychain = -25294,         // no default collection to add the item to
  kDuplicateItem = -25299,          // add: an item with this service and account exists
  kItemNotFound = -25300,           // no such item (and nothing locked could hide one)
  kInteractionNotAllowed = -25308,  // the keyring is locked and was not unlocked
  kInternalComponent = -2070,       // any other failure of the Secret Service
};

inline std::int32_t os_code(KeychainStatus status) { return static_cast<std::int32_t>(status); }

struct CopiedGenericPassword {
  KeychainStatus status = KeychainStatus::kItemNotFound;
  SecretBytes data;  // the item's data when status is kSuccess
};

// One connection to the Secret Service, with its encrypted transfer session,
// kept for every call and shared by the threads that call it (one call at a
// time). It is opened by the first call; a call that finds the daemon or the
// bus gone opens a new one and tries once more, so a restarted keyring costs
// one failed call, never a wrong answer. Destruction closes the connection.
class GenericPasswordStore {
 public:
  GenericPasswordStore();
  ~GenericPasswordStore();
  GenericPasswordStore(const GenericPasswordStore&) = delete;
  GenericPasswordStore& operator=(const GenericPasswordStore&) = delete;

  // Adds the item; kDuplicateItem when one exists already (its data untouched).
  KeychainStatus add(std::string_view service, std::string_view account,
                     std::span<const std::uint8_t> data);
  // Replaces the data of every matching item; kItemNotFound when there is none.
  // Once a search or an add over the kept connection has found exactly one
  // match, later updates write to that item's object path without searching
  // (an item added by another program since is not written); a failed write
  // there searches again.
  KeychainStatus update(std::string_view service, std::string_view account,
                        std::span<const std::uint8_t> data);
  // The data of the first matching item.
  CopiedGenericPassword copy(std::string_view service, std::string_view account);
  // Deletes every matching item; kItemNotFound when there is none.
  KeychainStatus remove(std::string_view service, std::string_view account);

  // How many connections have been opened so far.
  std::uint64_t connections_opened() const;

 private:
  class Connection;
  template <class Op>
  auto with_connection(Op op) -> decltype(op(std::declval<Connection&>()));

  mutable std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::uint64_t connections_opened_ = 0;
};

}  // namespace zarim
