#include "platform/secret_store/generic_password.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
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

// One connection to the Secret Service per operation, with an encrypted
// transfer session: a restarted daemon or a new bus is picked up by the next
// call, and nothing stale is kept between calls.
struct Connection {
  GObjectPtr<SecretService> service;
  KeychainStatus status = KeychainStatus::kSuccess;
};

Connection open_secret_service() {
  Connection c;
  GErrorSlot error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (bus == nullptr) {
    c.status = KeychainStatus::kNotAvailable;
    return c;
  }
  // The shared session connection would end the process when the bus goes
  // away; a lost bus must be an error of the next call instead.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool closed = g_dbus_connection_is_closed(bus);
  g_object_unref(bus);
  if (closed) {
    c.status = KeychainStatus::kNotAvailable;
    return c;
  }
  c.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                           nullptr, error.out()));
  if (!c.service) c.status = KeychainStatus::kNotAvailable;
  return c;
}

class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  GHashTable* get() const { return table_.get(); }

 private:
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, HashTableUnref> table_;
};

struct Search {
  ObjectList items;
  KeychainStatus status = KeychainStatus::kSuccess;
};

Search search(SecretService* service, const Attributes& attributes, SecretSearchFlags flags) {
  Search s;
  GErrorSlot error;
  GList* found = secret_service_search_sync(service, nullptr, attributes.get(), flags, nullptr,
                                            error.out());
  s.items = ObjectList(found);
  if (error) s.status = status_of(error.get(), Target::kItem);
  return s;
}

struct DefaultCollection {
  GObjectPtr<SecretCollection> collection;  // null when the service has none
  bool was_unlocked_now = false;
  KeychainStatus status = KeychainStatus::kSuccess;
};

// The default collection, unlocked. Some Secret Services hide the items of a
// locked collection from searches, so an empty search is only believed once
// this collection is known to be open.
DefaultCollection open_default_collection(SecretService* service) {
  DefaultCollection d;
  GErrorSlot error;
  d.collection.reset(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (!d.collection) {
    if (error) {
      KeychainStatus s = status_of(error.get(), Target::kCollection);
      if (s != KeychainStatus::kNoSuchKeychain) d.status = s;
    }
    return d;
  }
  if (!secret_collection_get_locked(d.collection.get())) return d;
  GList one = {d.collection.get(), nullptr, nullptr};
  GList* unlocked_raw = nullptr;
  gint count = secret_service_unlock_sync(service, &one, nullptr, &unlocked_raw, error.out());
  ObjectList unlocked(unlocked_raw);
  if (error) {
    KeychainStatus s = status_of(error.get(), Target::kCollection);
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

// Searches; when nothing matches, makes sure no locked default collection is
// hiding a match (unlocking it and searching once more).
Search search_trusting_empty(SecretService* service, const Attributes& attributes,
                             SecretSearchFlags flags) {
  Search s = search(service, attributes, flags);
  if (s.status != KeychainStatus::kSuccess || !s.items.empty()) return s;
  DefaultCollection d = open_default_collection(service);
  if (d.status != KeychainStatus::kSuccess) {
    s.status = d.status;
    return s;
  }
  if (d.was_unlocked_now) s = search(service, attributes, flags);
  return s;
}

constexpr SecretSearchFlags kFindAll =
    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
constexpr SecretSearchFlags kFindAllWithSecrets = static_cast<SecretSearchFlags>(
    SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);

SecretValuePtr make_value(std::span<const std::uint8_t> data) {
  static const char kEmpty[1] = {0};
  const char* bytes = data.empty() ? kEmpty : reinterpret_cast<const char*>(data.data());
  return SecretValuePtr(secret_value_new(bytes, static_cast<gssize>(data.size()), kContentType));
}

}  // namespace

KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                    std::span<const std::uint8_t> data) {
  Connection c = open_secret_service();
  if (c.status != KeychainStatus::kSuccess) return c.status;
  Attributes attributes(service, account);
  // Locked matches count too: the item exists even where it cannot be read.
  Search existing = search(c.service.get(), attributes, SECRET_SEARCH_ALL);
  if (existing.status != KeychainStatus::kSuccess) return existing.status;
  if (!existing.items.empty()) return KeychainStatus::kDuplicateItem;

  DefaultCollection d = open_default_collection(c.service.get());
  if (d.status != KeychainStatus::kSuccess) return d.status;
  if (!d.collection) return KeychainStatus::kNoSuchKeychain;
  if (d.was_unlocked_now) {
    existing = search(c.service.get(), attributes, SECRET_SEARCH_ALL);
    if (existing.status != KeychainStatus::kSuccess) return existing.status;
    if (!existing.items.empty()) return KeychainStatus::kDuplicateItem;
  }

  SecretValuePtr value = make_value(data);
  GErrorSlot error;
  // Replace mode: two racing adds leave one item, never two.
  GObjectPtr<SecretItem> item(secret_item_create_sync(
      d.collection.get(), nullptr, attributes.get(), std::string(service).c_str(), value.get(),
      SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
  if (!item) {
    return error ? status_of(error.get(), Target::kCollection) : KeychainStatus::kInternalComponent;
  }
  return KeychainStatus::kSuccess;
}

KeychainStatus update_generic_password(std::string_view service, std::string_view account,
                                       std::span<const std::uint8_t> data) {
  Connection c = open_secret_service();
  if (c.status != KeychainStatus::kSuccess) return c.status;
  Attributes attributes(service, account);
  Search found = search_trusting_empty(c.service.get(), attributes, kFindAll);
  if (found.status != KeychainStatus::kSuccess) return found.status;
  if (found.items.empty()) return KeychainStatus::kItemNotFound;
  SecretValuePtr value = make_value(data);
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    GErrorSlot error;
    if (!secret_item_set_secret_sync(static_cast<SecretItem*>(l->data), value.get(), nullptr,
                                     error.out())) {
      return error ? status_of(error.get(), Target::kItem) : KeychainStatus::kInternalComponent;
    }
  }
  return KeychainStatus::kSuccess;
}

CopiedGenericPassword copy_generic_password(std::string_view service, std::string_view account) {
  CopiedGenericPassword out;
  Connection c = open_secret_service();
  if (c.status != KeychainStatus::kSuccess) {
    out.status = c.status;
    return out;
  }
  Attributes attributes(service, account);
  Search found = search_trusting_empty(c.service.get(), attributes, kFindAllWithSecrets);
  if (found.status != KeychainStatus::kSuccess) {
    out.status = found.status;
    return out;
  }
  if (found.items.empty()) {
    out.status = KeychainStatus::kItemNotFound;
    return out;
  }
  // A secret is loaded only for items that are unlocked now; a match without
  // one stayed locked.
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    SecretValuePtr value(secret_item_get_secret(static_cast<SecretItem*>(l->data)));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    out.data = SecretBytes(std::vector<std::uint8_t>(begin, begin + length));
    out.status = KeychainStatus::kSuccess;
    return out;
  }
  out.status = KeychainStatus::kInteractionNotAllowed;
  return out;
}

KeychainStatus delete_generic_password(std::string_view service, std::string_view account) {
  Connection c = open_secret_service();
  if (c.status != KeychainStatus::kSuccess) return c.status;
  Attributes attributes(service, account);
  Search found = search_trusting_empty(c.service.get(), attributes, kFindAll);
  if (found.status != KeychainStatus::kSuccess) return found.status;
  if (found.items.empty()) return KeychainStatus::kItemNotFound;
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    GErrorSlot error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, error.out())) {
      KeychainStatus s =
          error ? status_of(error.get(), Target::kItem) : KeychainStatus::kInternalComponent;
      // Gone already (a concurrent delete): that is what was asked for.
      if (s != KeychainStatus::kItemNotFound) return s;
    }
  }
  return KeychainStatus::kSuccess;
}

}  // namespace zarim
