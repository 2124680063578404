#include "src/base/result.hpp"
#include "src/gmail/secret_service_keyring.hpp"

// The item-by-path calls the search below needs are libsecret's D-Bus path interface, which it keeps
// behind this word.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <mutex>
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

// libsecret and GDBus leave what follows a call (the unsubscriptions of a released object, the signals and
// name watches of the shared service object) as work queued on the GLib context that was the calling
// thread's default when each object was made. Nothing runs the process's global default context in bridge
// mode, and in the window only the window's loop does, so that work and all it holds would pile up there
// with every keyring call. Every call here instead runs with a context of the keyring's own pushed as its
// thread's default, one call at a time (a context serves one thread at a time), and runs that context until
// nothing is pending before the work (what the service was told since the last call, such as the keyring
// daemon having gone away) and again once the call released what it made.
class OnKeyringContext {
 public:
  OnKeyringContext() : lock_(mutex()) {
    g_main_context_push_thread_default(context());
    run_pending();
    keep_bus_on_close();
  }
  ~OnKeyringContext() {
    run_pending();
    g_main_context_pop_thread_default(context());
  }
  OnKeyringContext(const OnKeyringContext&) = delete;
  OnKeyringContext& operator=(const OnKeyringContext&) = delete;

 private:
  // Both live as long as the process: the shared service object keeps its subscriptions on the context.
  static std::mutex& mutex() {
    static std::mutex* const m = new std::mutex;
    return *m;
  }
  static GMainContext* context() {
    static GMainContext* const c = g_main_context_new();
    return c;
  }
  static void run_pending() {
    while (g_main_context_iteration(context(), FALSE)) {
    }
  }
  // The session bus connection is shared by the whole process, and by GLib's default it sends the process
  // SIGTERM when the bus goes away, from the context it was made under. Run here, that would end the
  // program at the next keyring call; a keyring whose bus is gone fails its calls instead. The connection
  // is made under the keyring's context and kept, so libsecret finds this one.
  static void keep_bus_on_close() {
    static GDBusConnection* bus = nullptr;
    if (bus != nullptr) return;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  }

  std::lock_guard<std::mutex> lock_;
};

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

struct VariantRef {
  GVariant* value;
  explicit VariantRef(GVariant* v) : value(v) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  ~VariantRef() { g_variant_unref(value); }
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

// The items of the default collection that carry these attributes. The search is the collection's own
// D-Bus call, made here: libsecret's search keeps the service's answer to every search (it never releases
// the reply it reads the item paths from). Items come in the order libsecret's search gives them.
KeyringResult<ItemList> find(const Session& session, const KeyringAttributes& attributes, bool with_secrets) {
  GVariantBuilder wanted;
  g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) g_variant_builder_add(&wanted, "{ss}", name.c_str(), value.c_str());
  ErrorHolder e;
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(session.collection->object), "SearchItems",
                                           g_variant_new("(a{ss})", &wanted), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                           &e.error);
  if (reply == nullptr) return status_of(e);
  VariantRef answer(reply);
  ItemList items(nullptr);
  GVariantIter* paths = nullptr;
  g_variant_get(answer.value, "(ao)", &paths);
  const gchar* path = nullptr;
  while (g_variant_iter_next(paths, "&o", &path)) {
    SecretItem* item = secret_item_new_for_dbus_path_sync(session.service->object, path, SECRET_ITEM_NONE, nullptr,
                                                          &e.error);
    if (item == nullptr) {
      g_variant_iter_free(paths);
      return status_of(e);
    }
    items.list = g_list_prepend(items.list, item);
  }
  g_variant_iter_free(paths);
  // An item whose secret the keyring does not hand out is answered without one.
  if (with_secrets && items.list != nullptr) secret_item_load_secrets_sync(items.list, nullptr, nullptr);
  return items;
}

class SecretServiceKeyring final : public KeyringBackend {
 public:
  KeyringResult<std::vector<KeyringItem>> search(std::string_view service, std::string_view account) override {
    OnKeyringContext on_context;  // first made, last gone: it runs what the call left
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
    OnKeyringContext on_context;  // first made, last gone: it runs what the call left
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
    OnKeyringContext on_context;  // first made, last gone: it runs what the call left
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
