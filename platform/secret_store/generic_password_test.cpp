// Generic-password items against a real gnome-keyring on a private bus.

#include "platform/secret_store/generic_password.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/lib/byte_span.h"
#include "desktop/src/lib/crypto.h"
#include "platform/secret_store/secret_service_test_environment.h"

namespace zarim {
namespace {

std::string text(const SecretBytes& b) { return std::string(b.bytes().begin(), b.bytes().end()); }

// Each test works on an item of its own.
class GenericPassword : public ::testing::Test {
 protected:
  std::string service_ = random_identifier("zarim-test-service");
  std::string account_ = "account";
  GenericPasswordStore items_;
};

TEST_F(GenericPassword, AddReadUpdateDeleteRoundTrip) {
  EXPECT_EQ(items_.copy(service_, account_).status, KeychainStatus::kItemNotFound);
  EXPECT_EQ(items_.update(service_, account_, as_bytes("x")), KeychainStatus::kItemNotFound);
  EXPECT_EQ(items_.remove(service_, account_), KeychainStatus::kItemNotFound);

  ASSERT_EQ(items_.add(service_, account_, as_bytes("first")), KeychainStatus::kSuccess);
  auto read = items_.copy(service_, account_);
  ASSERT_EQ(read.status, KeychainStatus::kSuccess);
  EXPECT_EQ(text(read.data), "first");

  // A second add reports the duplicate and leaves the data alone.
  EXPECT_EQ(items_.add(service_, account_, as_bytes("second")), KeychainStatus::kDuplicateItem);
  EXPECT_EQ(text(items_.copy(service_, account_).data), "first");

  ASSERT_EQ(items_.update(service_, account_, as_bytes("second")), KeychainStatus::kSuccess);
  EXPECT_EQ(text(items_.copy(service_, account_).data), "second");

  EXPECT_EQ(items_.remove(service_, account_), KeychainStatus::kSuccess);
  EXPECT_EQ(items_.copy(service_, account_).status, KeychainStatus::kItemNotFound);
  EXPECT_EQ(items_.remove(service_, account_), KeychainStatus::kItemNotFound);
}

TEST_F(GenericPassword, DataIsKeptByteForByte) {
  const std::string data("\x00\xff\x01 line\nend\x00", 12);
  ASSERT_EQ(items_.add(service_, account_, as_bytes(data)), KeychainStatus::kSuccess);
  EXPECT_EQ(text(items_.copy(service_, account_).data), data);
  ASSERT_EQ(items_.update(service_, account_, as_bytes("")), KeychainStatus::kSuccess);
  auto empty = items_.copy(service_, account_);
  EXPECT_EQ(empty.status, KeychainStatus::kSuccess);
  EXPECT_EQ(empty.data.size(), 0u);
}

TEST_F(GenericPassword, ServiceAndAccountTogetherNameTheItem) {
  ASSERT_EQ(items_.add(service_, "a", as_bytes("for a")), KeychainStatus::kSuccess);
  ASSERT_EQ(items_.add(service_, "b", as_bytes("for b")), KeychainStatus::kSuccess);
  ASSERT_EQ(items_.add(service_ + ".other", "a", as_bytes("other")), KeychainStatus::kSuccess);
  EXPECT_EQ(text(items_.copy(service_, "a").data), "for a");
  EXPECT_EQ(text(items_.copy(service_, "b").data), "for b");
  EXPECT_EQ(items_.remove(service_, "a"), KeychainStatus::kSuccess);
  EXPECT_EQ(text(items_.copy(service_, "b").data), "for b");
  EXPECT_EQ(text(items_.copy(service_ + ".other", "a").data), "other");
}

// Other programs see the two attributes and the service as label, nothing of ours else.
TEST_F(GenericPassword, ItemCarriesOnlyServiceAndAccount) {
  ASSERT_EQ(items_.add(service_, account_, as_bytes("data")), KeychainStatus::kSuccess);
  GError* error = nullptr;
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), service_.data());
  GList* items = secret_service_search_sync(nullptr, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  ASSERT_EQ(error, nullptr);
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  GHashTable* attributes = secret_item_get_attributes(item);
  std::map<std::string, std::string> seen;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, attributes);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    seen[static_cast<const char*>(key)] = static_cast<const char*>(value);
  }
  g_hash_table_unref(attributes);
  gchar* label = secret_item_get_label(item);
  EXPECT_EQ(std::string(label), service_);
  g_free(label);
  g_list_free_full(items, g_object_unref);
  // gnome-keyring may add its own type mark once it has saved the item.
  if (seen["xdg:schema"] == "org.freedesktop.Secret.Generic" || seen["xdg:schema"].empty()) {
    seen.erase("xdg:schema");
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"account", account_}, {"service", service_}}));
}

// An update goes straight to the item it wrote before; that item deleted or
// replaced by another program meanwhile is noticed by the write itself.
TEST_F(GenericPassword, UpdateNoticesTheKnownItemGone) {
  GenericPasswordStore other;
  ASSERT_EQ(items_.add(service_, account_, as_bytes("v1")), KeychainStatus::kSuccess);
  ASSERT_EQ(items_.update(service_, account_, as_bytes("v2")), KeychainStatus::kSuccess);
  EXPECT_EQ(text(other.copy(service_, account_).data), "v2");

  ASSERT_EQ(other.remove(service_, account_), KeychainStatus::kSuccess);
  EXPECT_EQ(items_.update(service_, account_, as_bytes("v3")), KeychainStatus::kItemNotFound);
  EXPECT_EQ(other.copy(service_, account_).status, KeychainStatus::kItemNotFound);

  ASSERT_EQ(other.add(service_, account_, as_bytes("again")), KeychainStatus::kSuccess);
  ASSERT_EQ(items_.update(service_, account_, as_bytes("v4")), KeychainStatus::kSuccess);
  EXPECT_EQ(text(other.copy(service_, account_).data), "v4");
  ASSERT_EQ(other.remove(service_, account_), KeychainStatus::kSuccess);
  ASSERT_EQ(other.add(service_, account_, as_bytes("third")), KeychainStatus::kSuccess);
  ASSERT_EQ(items_.update(service_, account_, as_bytes("v5")), KeychainStatus::kSuccess);
  EXPECT_EQ(text(other.copy(service_, account_).data), "v5");
  EXPECT_EQ(items_.connections_opened(), 1u);
}

// A locked keyring is an error of its own, never "not found": a caller that
// took it for "absent" would write over the stored secret.
TEST_F(GenericPassword, LockedKeyringIsNeverNotFound) {
  ASSERT_EQ(items_.add(service_, "stored", as_bytes("kept")), KeychainStatus::kSuccess);
  ASSERT_TRUE(test_secret_service().lock_login_keyring().ok());

  EXPECT_EQ(items_.copy(service_, "stored").status, KeychainStatus::kInteractionNotAllowed);
  EXPECT_EQ(items_.copy(service_, "absent").status, KeychainStatus::kInteractionNotAllowed);
  EXPECT_EQ(items_.add(service_, "absent", as_bytes("x")), KeychainStatus::kInteractionNotAllowed);
  EXPECT_EQ(items_.add(service_, "stored", as_bytes("x")), KeychainStatus::kDuplicateItem);
  EXPECT_EQ(items_.update(service_, "stored", as_bytes("x")), KeychainStatus::kInteractionNotAllowed);
  EXPECT_EQ(items_.remove(service_, "stored"), KeychainStatus::kInteractionNotAllowed);
  EXPECT_EQ(items_.remove(service_, "absent"), KeychainStatus::kInteractionNotAllowed);

  ASSERT_TRUE(test_secret_service().unlock_login_keyring().ok());
  auto read = items_.copy(service_, "stored");
  ASSERT_EQ(read.status, KeychainStatus::kSuccess);
  EXPECT_EQ(text(read.data), "kept");
  EXPECT_EQ(items_.copy(service_, "absent").status, KeychainStatus::kItemNotFound);
  // Refusals are answers, not reasons to reconnect.
  EXPECT_EQ(items_.connections_opened(), 1u);
}

// The store keeps one connection for its calls. A daemon that went away
// answers "not available" (never "not found"); a daemon restarted under a kept
// connection costs the next call one reconnection, and that call succeeds.
TEST_F(GenericPassword, KeptConnectionOutlivesTheDaemon) {
  ASSERT_EQ(items_.add(service_, account_, as_bytes("v0")), KeychainStatus::kSuccess);
  for (char v : std::string("1234")) {
    const std::string data = std::string("v") + v;
    ASSERT_EQ(items_.update(service_, account_, as_bytes(data)), KeychainStatus::kSuccess);
    ASSERT_EQ(text(items_.copy(service_, account_).data), data);
  }
  EXPECT_EQ(items_.connections_opened(), 1u);

  test_secret_service().stop_keyring_daemon();
  ASSERT_TRUE(test_secret_service().start_keyring_daemon().ok());
  auto read = items_.copy(service_, account_);
  ASSERT_EQ(read.status, KeychainStatus::kSuccess);
  EXPECT_EQ(text(read.data), "v4");
  EXPECT_EQ(items_.connections_opened(), 2u);
  // Likewise for a write that is the first call after a restart.
  test_secret_service().stop_keyring_daemon();
  ASSERT_TRUE(test_secret_service().start_keyring_daemon().ok());
  ASSERT_EQ(items_.update(service_, account_, as_bytes("v5")), KeychainStatus::kSuccess);
  EXPECT_EQ(text(items_.copy(service_, account_).data), "v5");
  EXPECT_EQ(items_.connections_opened(), 3u);

  test_secret_service().stop_keyring_daemon();
  EXPECT_EQ(items_.copy(service_, account_).status, KeychainStatus::kNotAvailable);
  EXPECT_EQ(items_.copy(service_, "absent").status, KeychainStatus::kNotAvailable);
  EXPECT_EQ(items_.add(service_, "absent", as_bytes("x")), KeychainStatus::kNotAvailable);
  EXPECT_EQ(items_.update(service_, account_, as_bytes("x")), KeychainStatus::kNotAvailable);
  EXPECT_EQ(items_.remove(service_, account_), KeychainStatus::kNotAvailable);

  ASSERT_TRUE(test_secret_service().start_keyring_daemon().ok());
  EXPECT_EQ(text(items_.copy(service_, account_).data), "v5");
  EXPECT_EQ(items_.remove(service_, account_), KeychainStatus::kSuccess);
}

// Threads that write and read their own items through one store all see
// their own data, over one connection.
TEST_F(GenericPassword, ThreadsShareOneConnection) {
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string account = "thread-" + std::to_string(t);
      if (items_.add(service_, account, as_bytes("0")) != KeychainStatus::kSuccess) {
        failures[t] = "add";
        return;
      }
      for (int i = 1; i <= 10; ++i) {
        const std::string data = account + ":" + std::to_string(i);
        if (items_.update(service_, account, as_bytes(data)) != KeychainStatus::kSuccess ||
            text(items_.copy(service_, account).data) != data) {
          failures[t] = "round " + std::to_string(i);
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
  EXPECT_EQ(items_.connections_opened(), 1u);
}

}  // namespace
}  // namespace zarim
