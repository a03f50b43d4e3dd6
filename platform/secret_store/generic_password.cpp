#include "platform/secret_store/generic_password.h"

#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarim {

namespace {

constexpr const char* kContentType = "application/octet-stream";

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns the error a GLib call reports through its GError** argument.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { reset(); }
  GError** out() {
    reset();
    return &error_;
  }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  void reset() {
    if (error_ != nullptr) g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

// A GList of owned objects (search results).
class ObjectList {
 public:
  ObjectList() = default;
  explicit ObjectList(GList* list) : list_(list) {}
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ObjectList(ObjectList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  ObjectList& operator=(ObjectList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  ~ObjectList() { g_list_free_full(list_, g_object_unref); }
  GList* get() const { return list_; }
  bool empty() const { return list_ == nullptr; }

 private:
  GList* list_ = nullptr;
};

struct SecretValueUnref {
  void operator()(SecretValue* value) const {
    if (value != nullptr) secret_value_unref(value);
  }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// What a failed call was about: a missing object means a missing collection
// when adding, a missing item otherwise.
enum class Target { kCollection, kItem };

bool is_unreachable_dbus_error(gint code) {
  switch (code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_IO_ERROR:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

KeychainStatus status_of(const GError* error, Target target) {
  KeychainStatus missing =
      target == Target::kCollection ? KeychainStatus::kNoSuchKeychain : KeychainStatus::kItemNotFound;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return KeychainStatus::kInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return missing;
      case SECRET_ERROR_ALREADY_EXISTS:
        return KeychainStatus::kDuplicateItem;
      default:
        return KeychainStatus::kInternalComponent;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    if (is_unreachable_dbus_error(error->code)) return KeychainStatus::kNotAvailable;
    // The object went away between the search and the call (gnome-keyring
    // reports a vanished object as an unknown method on its path).
    if (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_UNKNOWN_METHOD) {
      return missing;
    }
    return KeychainStatus::kInternalComponent;
  }
  if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR) {
    // The connection itself failed: closed, refused, no socket.
    return KeychainStatus::kNotAvailable;
  }
  return KeychainStatus::kInternalComponent;
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr int kCloseTimeoutMs = 1000;

class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  GHashTable* get() const { return table_.get(); }
  std::pair<std::string, std::string> key() const { return {service_, account_}; }

 private:
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, HashTableUnref> table_;
};

// A NULL-terminated array of strings from GLib.
class PathList {
 public:
  PathList() = default;
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;
  ~PathList() { g_strfreev(paths_); }
  gchar*** out() {
    g_strfreev(std::exchange(paths_, nullptr));
    return &paths_;
  }
  const gchar** get() const { return const_cast<const gchar**>(paths_); }
  bool empty() const { return paths_ == nullptr || paths_[0] == nullptr; }
  void append_to(std::vector<std::string>& out) const {
    for (gchar** p = paths_; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  }

 private:
  gchar** paths_ = nullptr;
};

struct Found {
  std::vector<std::string> paths;  // unlocked matches first, then locked ones
  KeychainStatus status = KeychainStatus::kSuccess;
};

struct DefaultCollection {
  GObjectPtr<SecretCollection> collection;  // null when the service has none
  bool was_unlocked_now = false;
  KeychainStatus status = KeychainStatus::kSuccess;
};

enum class Unlock { kNo, kYes };

SecretValuePtr make_value(std::span<const std::uint8_t> data) {
  static const char kEmpty[1] = {0};
  const char* bytes = data.empty() ? kEmpty : reinterpret_cast<const char*>(data.data());
  return SecretValuePtr(secret_value_new(bytes, static_cast<gssize>(data.size()), kContentType));
}

}  // namespace

// The Secret Service proxy with its transfer session, on the process's
// session bus connection. Every failure goes through failed(), which
// remembers whether it means the connection or the daemon is gone.
class GenericPasswordStore::Connection {
 public:
  static std::unique_ptr<Connection> open() {
    std::unique_ptr<Connection> c(new Connection());
    GErrorSlot error;
    c->bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!c->bus_) return nullptr;
    // The shared session connection would end the process when the bus goes
    // away; a lost bus must be an error of the next call instead.
    g_dbus_connection_set_exit_on_close(c->bus_.get(), FALSE);
    if (g_dbus_connection_is_closed(c->bus_.get())) return nullptr;
    // The proxy's signal handling is queued on a context of ours, which each
    // call drains: it never runs on the UI thread, and it never piles up in
    // a process whose main loop does not run.
    g_main_context_push_thread_default(c->context_);
    c->service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                               nullptr, error.out()));
    g_main_context_pop_thread_default(c->context_);
    if (!c->service_) return nullptr;
    return c;
  }

  ~Connection() {
    close_session();
    service_.reset();
    drain();
    g_main_context_unref(context_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs what the proxy queued since the last call.
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Ends the transfer session in the daemon (briefly: the daemon may be gone).
  void close_session() {
    const gchar* session = service_ ? secret_service_get_session_dbus_path(service_.get()) : nullptr;
    if (session != nullptr && !g_dbus_connection_is_closed(bus_.get())) {
      GVariant* reply = g_dbus_connection_call_sync(bus_.get(), kSecretsName, session, kSessionInterface,
                                                    "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                    kCloseTimeoutMs, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
  }

  bool closed() const { return g_dbus_connection_is_closed(bus_.get()); }
  bool suspect() const { return suspect_; }

  // A daemon restarted under us no longer knows our transfer session, and
  // says so with an error that arrives stripped of its name: any failure that
  // is not a definite answer makes the connection suspect.
  KeychainStatus failed(const GError* error, Target target) {
    KeychainStatus status = status_of(error, target);
    if (status == KeychainStatus::kNotAvailable || status == KeychainStatus::kInternalComponent) {
      suspect_ = true;
    }
    return status;
  }
  // An unlock that did not happen (refused, dismissed, no prompt possible) is
  // the answer of the keyring, not a sign of a broken connection: trying it
  // again would only prompt the user twice.
  KeychainStatus failed_unlock(const GError* error, Target target) {
    KeychainStatus status = status_of(error, target);
    if (status == KeychainStatus::kNotAvailable) suspect_ = true;
    return status;
  }
  KeychainStatus failed_or_internal(const GErrorSlot& error, Target target) {
    return error ? failed(error.get(), target) : KeychainStatus::kInternalComponent;
  }

  // Every matching item, in every collection. With Unlock::kYes, locked
  // matches are offered for unlocking first; those that stay locked are kept
  // in the list (a call on them answers that they are locked). The unlock's
  // own failure is not the answer: the calls on the items give it.
  Found search(const Attributes& attributes, Unlock unlock) {
    Found f;
    PathList unlocked;
    PathList locked;
    GErrorSlot error;
    if (!secret_service_search_for_dbus_paths_sync(service_.get(), nullptr, attributes.get(), nullptr,
                                                   unlocked.out(), locked.out(), error.out())) {
      f.status = failed_or_internal(error, Target::kItem);
      return f;
    }
    unlocked.append_to(f.paths);
    if (unlock == Unlock::kYes && !locked.empty() && !offer_unlock(locked)) {
      f.status = KeychainStatus::kNotAvailable;
      return f;
    }
    locked.append_to(f.paths);
    return f;
  }

  // Asks the Secret Service to unlock the items (it may prompt). False only
  // when the daemon or the bus is gone.
  bool offer_unlock(const PathList& paths) {
    GErrorSlot error;
    auto gone = [&] { return error && failed_unlock(error.get(), Target::kItem) == KeychainStatus::kNotAvailable; };
    GList* items_raw = nullptr;
    for (const gchar** p = paths.get(); *p != nullptr; ++p) {
      SecretItem* item =
          secret_item_new_for_dbus_path_sync(service_.get(), *p, SECRET_ITEM_NONE, nullptr, error.out());
      if (item != nullptr) {
        items_raw = g_list_prepend(items_raw, item);
      } else if (gone()) {
        g_list_free_full(items_raw, g_object_unref);
        return false;
      }
    }
    ObjectList items(items_raw);
    if (items.empty()) return true;
    GList* unlocked_raw = nullptr;
    secret_service_unlock_sync(service_.get(), items.get(), nullptr, &unlocked_raw, error.out());
    ObjectList unlocked(unlocked_raw);
    return !gone();
  }

  // Searches; when nothing matches, makes sure no locked default collection
  // is hiding a match (unlocking it and searching once more).
  Found search_trusting_empty(const Attributes& attributes) {
    Found f = search(attributes, Unlock::kYes);
    if (f.status != KeychainStatus::kSuccess || !f.paths.empty()) return f;
    DefaultCollection d = open_default_collection();
    if (d.status != KeychainStatus::kSuccess) {
      f.status = d.status;
      return f;
    }
    if (d.was_unlocked_now) f = search(attributes, Unlock::kYes);
    return f;
  }

  // The default collection, unlocked. Some Secret Services hide the items of
  // a locked collection from searches, so an empty search is only believed
  // once this collection is known to be open.
  DefaultCollection open_default_collection() {
    DefaultCollection d;
    GErrorSlot error;
    d.collection.reset(secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                                        SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!d.collection) {
      if (error) {
        KeychainStatus s = failed(error.get(), Target::kCollection);
        if (s != KeychainStatus::kNoSuchKeychain) d.status = s;
      }
      return d;
    }
    if (!secret_collection_get_locked(d.collection.get())) return d;
    GList one = {d.collection.get(), nullptr, nullptr};
    GList* unlocked_raw = nullptr;
    gint count = secret_service_unlock_sync(service_.get(), &one, nullptr, &unlocked_raw, error.out());
    ObjectList unlocked(unlocked_raw);
    if (error) {
      KeychainStatus s = failed_unlock(error.get(), Target::kCollection);
      d.status = s == KeychainStatus::kNotAvailable ? s : KeychainStatus::kInteractionNotAllowed;
      return d;
    }
    if (count < 1) {
      d.status = KeychainStatus::kInteractionNotAllowed;
      return d;
    }
    d.was_unlocked_now = true;
    return d;
  }

  KeychainStatus create(SecretCollection* collection, const Attributes& attributes,
                        std::string_view label, std::span<const std::uint8_t> data) {
    SecretValuePtr value = make_value(data);
    GErrorSlot error;
    // Replace mode: two racing adds leave one item, never two.
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection, nullptr, attributes.get(),
                                                        std::string(label).c_str(), value.get(),
                                                        SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (!item) return failed_or_internal(error, Target::kCollection);
    if (const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()))) {
      remember_path(attributes, path);
    }
    return KeychainStatus::kSuccess;
  }

  // One SetSecret call on the item, the value encrypted for our session.
  KeychainStatus set_secret(const std::string& path, SecretValue* value) {
    GVariant* encoded = g_variant_ref_sink(secret_service_encode_dbus_secret(service_.get(), value));
    if (encoded == nullptr) return KeychainStatus::kInternalComponent;
    GErrorSlot error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), kSecretsName, path.c_str(), kItemInterface, "SetSecret",
        g_variant_new("(@(oayays))", encoded), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, error.out());
    g_variant_unref(encoded);
    if (reply == nullptr) return failed_or_internal(error, Target::kItem);
    g_variant_unref(reply);
    return KeychainStatus::kSuccess;
  }

  // The item's secret; a null value (no error) when the item is locked.
  SecretValuePtr get_secret(const std::string& path, KeychainStatus& status) {
    GErrorSlot error;
    SecretValuePtr value(
        secret_service_get_secret_for_dbus_path_sync(service_.get(), path.c_str(), nullptr, error.out()));
    status = error ? failed(error.get(), Target::kItem) : KeychainStatus::kSuccess;
    return value;
  }

  // The object path of the one item known to match, learnt from a search or
  // an add over this connection: a write goes to it without a search. It is
  // only a hint, dropped on any failed call through it; the caller then
  // searches as if it had never been known.
  const std::string* known_path(const Attributes& attributes) const {
    auto it = known_paths_.find(attributes.key());
    return it == known_paths_.end() ? nullptr : &it->second;
  }
  void remember_path(const Attributes& attributes, const Found& found) {
    if (found.paths.size() == 1) {
      known_paths_[attributes.key()] = found.paths.front();
    } else {
      forget_path(attributes);
    }
  }
  void remember_path(const Attributes& attributes, std::string path) {
    known_paths_[attributes.key()] = std::move(path);
  }
  void forget_path(const Attributes& attributes) { known_paths_.erase(attributes.key()); }

  KeychainStatus delete_item(const std::string& path) {
    GErrorSlot error;
    if (secret_service_delete_item_dbus_path_sync(service_.get(), path.c_str(), nullptr, error.out())) {
      return KeychainStatus::kSuccess;
    }
    return failed_or_internal(error, Target::kItem);
  }

 private:
  Connection() : context_(g_main_context_new()) {}

  GMainContext* context_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<SecretService> service_;
  bool suspect_ = false;
  std::map<std::pair<std::string, std::string>, std::string> known_paths_;
};

GenericPasswordStore::GenericPasswordStore() = default;
GenericPasswordStore::~GenericPasswordStore() = default;

std::uint64_t GenericPasswordStore::connections_opened() const {
  std::lock_guard lock(mutex_);
  return connections_opened_;
}

template <class Op>
auto GenericPasswordStore::with_connection(Op op) -> decltype(op(std::declval<Connection&>())) {
  using Answer = decltype(op(std::declval<Connection&>()));
  auto unavailable = [] {
    Answer answer{};
    if constexpr (std::is_same_v<Answer, KeychainStatus>) {
      answer = KeychainStatus::kNotAvailable;
    } else {
      answer.status = KeychainStatus::kNotAvailable;
    }
    return answer;
  };
  std::lock_guard lock(mutex_);
  // A connection found closed before the call is replaced without a try; one
  // that fails during the call is replaced once and the call repeated.
  if (connection_ && connection_->closed()) connection_.reset();
  const bool kept = connection_ != nullptr;
  for (int attempt = 0;; ++attempt) {
    if (!connection_) {
      connection_ = Connection::open();
      if (!connection_) return unavailable();
      ++connections_opened_;
    }
    connection_->drain();
    Answer answer = op(*connection_);
    if (!connection_->suspect() && !connection_->closed()) return answer;
    connection_.reset();
    if (!kept || attempt > 0) return answer;
  }
}

KeychainStatus GenericPasswordStore::add(std::string_view service, std::string_view account,
                                         std::span<const std::uint8_t> data) {
  Attributes attributes(service, account);
  return with_connection([&](Connection& c) {
    // Locked matches count too: the item exists even where it cannot be read.
    Found existing = c.search(attributes, Unlock::kNo);
    if (existing.status != KeychainStatus::kSuccess) return existing.status;
    if (!existing.paths.empty()) return KeychainStatus::kDuplicateItem;

    DefaultCollection d = c.open_default_collection();
    if (d.status != KeychainStatus::kSuccess) return d.status;
    if (!d.collection) return KeychainStatus::kNoSuchKeychain;
    if (d.was_unlocked_now) {
      existing = c.search(attributes, Unlock::kNo);
      if (existing.status != KeychainStatus::kSuccess) return existing.status;
      if (!existing.paths.empty()) return KeychainStatus::kDuplicateItem;
    }
    return c.create(d.collection.get(), attributes, service, data);
  });
}

KeychainStatus GenericPasswordStore::update(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> data) {
  Attributes attributes(service, account);
  SecretValuePtr value = make_value(data);
  return with_connection([&](Connection& c) {
    // The item written last time: one call. A deleted item, a locked keyring
    // or a gone daemon fails that call; the search below then answers (and
    // offers the unlock) as it would have without the hint.
    if (const std::string* known = c.known_path(attributes)) {
      KeychainStatus s = c.set_secret(*known, value.get());
      if (s == KeychainStatus::kSuccess) return s;
      c.forget_path(attributes);
      if (c.suspect()) return s;
    }
    Found found = c.search_trusting_empty(attributes);
    if (found.status != KeychainStatus::kSuccess) return found.status;
    if (found.paths.empty()) return KeychainStatus::kItemNotFound;
    for (const std::string& path : found.paths) {
      KeychainStatus s = c.set_secret(path, value.get());
      if (s != KeychainStatus::kSuccess) return s;
    }
    c.remember_path(attributes, found);
    return KeychainStatus::kSuccess;
  });
}

CopiedGenericPassword GenericPasswordStore::copy(std::string_view service, std::string_view account) {
  Attributes attributes(service, account);
  return with_connection([&](Connection& c) {
    CopiedGenericPassword out;
    Found found = c.search_trusting_empty(attributes);
    if (found.status != KeychainStatus::kSuccess) {
      out.status = found.status;
      return out;
    }
    if (found.paths.empty()) {
      out.status = KeychainStatus::kItemNotFound;
      return out;
    }
    // A match that yields no secret stayed locked (or went away meanwhile).
    for (const std::string& path : found.paths) {
      KeychainStatus s = KeychainStatus::kSuccess;
      SecretValuePtr value = c.get_secret(path, s);
      if (s != KeychainStatus::kSuccess && s != KeychainStatus::kInteractionNotAllowed &&
          s != KeychainStatus::kItemNotFound) {
        out.status = s;
        return out;
      }
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
      out.data = SecretBytes(std::vector<std::uint8_t>(begin, begin + length));
      out.status = KeychainStatus::kSuccess;
      c.remember_path(attributes, found);
      return out;
    }
    out.status = KeychainStatus::kInteractionNotAllowed;
    return out;
  });
}

KeychainStatus GenericPasswordStore::remove(std::string_view service, std::string_view account) {
  Attributes attributes(service, account);
  return with_connection([&](Connection& c) {
    c.forget_path(attributes);
    Found found = c.search_trusting_empty(attributes);
    if (found.status != KeychainStatus::kSuccess) return found.status;
    if (found.paths.empty()) return KeychainStatus::kItemNotFound;
    for (const std::string& path : found.paths) {
      KeychainStatus s = c.delete_item(path);
      // Gone already (a concurrent delete): that is what was asked for.
      if (s != KeychainStatus::kSuccess && s != KeychainStatus::kItemNotFound) return s;
    }
    return KeychainStatus::kSuccess;
  });
}

}  // namespace zarim
