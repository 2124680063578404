#include "src/base/result.hpp"
#include "src/gmail/secret_service_keyring.hpp"

#include <libsecret/secret.h>

#include <string>
#include <utility>

namespace tolva::gmail {

namespace {

// Items carry the schema's name as "xdg:schema", but searches do not ask for it, so an item of the same
// service and account written by anyone else is found (and then refused by the store, never replaced).
const SecretSchema kSchema = {
    "BRASK.TOLVA.Gmail.v1",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"binding", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Owners of GLib references.
struct ErrorHolder {
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  int code() const { return error != nullptr ? error->code : -1; }
};
template <class T>
struct ObjectRef {
  T* object = nullptr;
  explicit ObjectRef(T* o) : object(o) {}
  ~ObjectRef() {
    if (object != nullptr) g_object_unref(object);
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
};
struct TableRef {
  GHashTable* table;
  explicit TableRef(GHashTable* t) : table(t) {}
  TableRef(const TableRef&) = delete;
  TableRef& operator=(const TableRef&) = delete;
  ~TableRef() {
    if (table != nullptr) g_hash_table_unref(table);
  }
};
struct ItemList {
  GList* list;
  explicit ItemList(GList* l) : list(l) {}
  ItemList(ItemList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};
struct ValueRef {
  SecretValue* value;
  explicit ValueRef(SecretValue* v) : value(v) {}
  ValueRef(const ValueRef&) = delete;
  ValueRef& operator=(const ValueRef&) = delete;
  ~ValueRef() {
    if (value != nullptr) secret_value_unref(value);
  }
};

std::unexpected<KeyringFault> unavailable() { return std::unexpected(KeyringFault{KeyringFault::Kind::Unavailable, 0}); }
std::unexpected<KeyringFault> status_of(const ErrorHolder& e) {
  return std::unexpected(KeyringFault{KeyringFault::Kind::Status, e.code()});
}

GHashTable* attribute_table(const KeyringAttributes& attributes) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table, g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
  return table;
}

// The service and its default collection, unlocked. A locked one is never unlocked from here: that
// would put a prompt in front of the owner.
struct Session {
  std::unique_ptr<ObjectRef<SecretService>> service;
  std::unique_ptr<ObjectRef<SecretCollection>> collection;
};

KeyringResult<Session> open_session() {
  ErrorHolder e;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
  if (service == nullptr) return unavailable();
  Session session;
  session.service = std::make_unique<ObjectRef<SecretService>>(service);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e.error);
  if (e.error != nullptr) return status_of(e);
  if (collection == nullptr) return unavailable();
  session.collection = std::make_unique<ObjectRef<SecretCollection>>(collection);
  if (secret_collection_get_locked(collection)) return unavailable();
  return session;
}

KeyringResult<ItemList> find(const Session& session, const KeyringAttributes& attributes, bool with_secrets) {
  TableRef table(attribute_table(attributes));
  ErrorHolder e;
  int flags = SECRET_SEARCH_ALL;
  if (with_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GList* items = secret_collection_search_sync(session.collection->object, &kSchema, table.table,
                                               static_cast<SecretSearchFlags>(flags), nullptr, &e.error);
  if (e.error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return status_of(e);
  }
  return ItemList(items);
}

class SecretServiceKeyring final : public KeyringBackend {
 public:
  KeyringResult<std::vector<KeyringItem>> search(std::string_view service, std::string_view account) override {
    auto session = open_session();
    if (!session) return propagate(session);
    auto found = find(*session, {{"service", std::string(service)}, {"account", std::string(account)}}, true);
    if (!found) return propagate(found);
    std::vector<KeyringItem> out;
    for (GList* at = found->list; at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      KeyringItem copy;
      TableRef attributes(secret_item_get_attributes(item));
      GHashTableIter iter;
      gpointer name = nullptr;
      gpointer value = nullptr;
      g_hash_table_iter_init(&iter, attributes.table);
      while (g_hash_table_iter_next(&iter, &name, &value)) {
        copy.attributes.emplace(static_cast<const char*>(name), static_cast<const char*>(value));
      }
      ValueRef secret(secret_item_get_secret(item));
      if (secret.value != nullptr) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret.value, &length);
        copy.secret.emplace(std::string(bytes, length));
      }
      out.push_back(std::move(copy));
    }
    return out;
  }

  KeyringResult<void> store(const KeyringAttributes& attributes, std::string_view label,
                            std::string_view secret) override {
    auto session = open_session();
    if (!session) return propagate(session);
    TableRef table(attribute_table(attributes));
    ValueRef value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    ErrorHolder e;
    std::string label_text(label);
    if (!secret_service_store_sync(session->service->object, &kSchema, table.table, SECRET_COLLECTION_DEFAULT,
                                   label_text.c_str(), value.value, nullptr, &e.error)) {
      return status_of(e);
    }
    return {};
  }

  KeyringResult<void> remove(const KeyringAttributes& attributes) override {
    auto session = open_session();
    if (!session) return propagate(session);
    auto found = find(*session, attributes, false);
    if (!found) return propagate(found);
    for (GList* at = found->list; at != nullptr; at = at->next) {
      ErrorHolder e;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(at->data), nullptr, &e.error)) return status_of(e);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<KeyringBackend> secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace tolva::gmail
