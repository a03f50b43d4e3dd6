// The vault's Keychain item against a real gnome-keyring on a private bus.

#include "platform/secret_store/keychain_credential_backend.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/src/lib/byte_span.h"
#include "desktop/src/lib/crypto.h"
#include "platform/secret_store/generic_password.h"
#include "platform/secret_store/secret_service_test_environment.h"

namespace zarim {
namespace {

// GoogleTest builds a new fixture for each test, so each gets its own random service name and
// starts without an item. The backend shares the item store, which lets a test plant data without
// going through the backend; the store must stay declared before the backend, whose initializer
// uses it.
class KeychainBackend : public ::testing::Test {
 protected:
  std::string service_ = random_identifier("zarim-test-service");
  std::shared_ptr<GenericPasswordStore> items_ = std::make_shared<GenericPasswordStore>();
  KeychainCredentialBackend backend_{items_, service_, std::string(kZarimBearerAccount)};
};

TEST_F(KeychainBackend, StoreReplacesAndRemoveReportsExistence) {
  auto absent = backend_.read();
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(backend_.store(as_bytes("first-credential")).ok());
  ASSERT_TRUE(backend_.store(as_bytes("second-credential")).ok());  // duplicate: updated
  auto read = backend_.read();
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  const auto& data = (*read)->bytes();
  EXPECT_EQ(std::string(data.begin(), data.end()), "second-credential");

  auto removed = backend_.remove();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto again = backend_.remove();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST_F(KeychainBackend, StoredDataOfInvalidSizeIsRefused) {
  const std::string account(kZarimBearerAccount);
  // Tries the sizes just outside the accepted range, 0 and 2561.
  for (std::size_t size : {std::size_t{0}, kMaxStoredCredentialBytes + 1}) {
    // The second round would otherwise find the first round's item and the add would not succeed.
    // In the first round there is nothing to remove, so the result is ignored.
    items_->remove(service_, account);
    std::string data(size, 'a');
    ASSERT_EQ(items_->add(service_, account, as_bytes(data)), KeychainStatus::kSuccess);
    auto read = backend_.read();
    ASSERT_FALSE(read.ok()) << size;
    EXPECT_EQ(read.error(), new_api_error("vault_credential_invalid",
                                          "The stored zarim credential has an invalid size."));
  }
  std::string largest(kMaxStoredCredentialBytes, 'b');
  // The 2561-byte item of the last round is still there, so this store goes through the update
  // path and also shows that a refused item can be replaced.
  ASSERT_TRUE(backend_.store(as_bytes(largest)).ok());
  auto read = backend_.read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->size(), kMaxStoredCredentialBytes);
}

TEST_F(KeychainBackend, LockedKeyringFailsEachOperationWithItsCode) {
  // Locks the one service that the whole test binary shares, which is why the test ends by
  // unlocking it.
  ASSERT_TRUE(test_secret_service().lock_login_keyring().ok());
  const Json locked_details{{"osCode", -25308}};
  auto read = backend_.read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), api_error_with_details("credential_vault_read_failed",
                                                 "macOS Keychain could not complete the operation.",
                                                 locked_details));
  // The details must equal those of the failed read: only the code tells the three operations
  // apart.
  auto stored = backend_.store(as_bytes("credential-value"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().code, "credential_vault_store_failed");
  EXPECT_EQ(stored.error().details, locked_details);
  auto removed = backend_.remove();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, "credential_vault_delete_failed");
  EXPECT_EQ(removed.error().details, locked_details);
  ASSERT_TRUE(test_secret_service().unlock_login_keyring().ok());
}

}  // namespace
}  // namespace zarim
