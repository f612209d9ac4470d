#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

namespace quarn::platform {
namespace {

constexpr const char* UNREACHABLE = "Couldn't access platform secure storage: ";
constexpr const char* FAILURE = "Platform secure storage failure: ";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "app.quarn.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Errors that mean the bus or the Secret Service is not there (as opposed to refusing a request).
bool is_unreachable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return true;
      default:
        return false;
    }
  }
  return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

std::unexpected<OsError> take_error(GError* e, bool opening) {
  std::string text = e ? e->message : "unknown error";
  const bool unreachable = opening || (e && is_unreachable(e));
  if (e) g_error_free(e);
  if (unreachable) return os_fail(OsFailure::Unavailable, UNREACHABLE + text);
  return os_fail(OsFailure::Failed, FAILURE + text);
}

struct Attributes {
  std::string service;
  std::string entry;
  GHashTable* table;
  Attributes(std::string_view s, std::string_view e) : service(s), entry(e) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("entry"), entry.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// A shared bus connection that closed under a handle stays GIO's shared one for as long as the
// notice of its closing waits in the default main context, which nothing here runs: every later
// g_bus_get would hand back the closed connection. Running what waits there lets it go, when no
// other part of the program runs that context.
void release_closed_bus() {
  if (!g_main_context_acquire(nullptr)) return;
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_context_release(nullptr);
}

}  // namespace

struct CredentialStore::Impl {
  GDBusConnection* bus = nullptr;
  SecretService* service = nullptr;
  ~Impl() {
    if (service) g_object_unref(service);
    if (bus) g_object_unref(bus);
    // What the connection left to run lets it go, and with the last connection GIO's worker thread
    // ends (a handle kept for the process goes at its exit).
    release_closed_bus();
  }
};

CredentialStore::CredentialStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CredentialStore::CredentialStore(CredentialStore&&) noexcept = default;
CredentialStore& CredentialStore::operator=(CredentialStore&&) noexcept = default;
CredentialStore::~CredentialStore() = default;

CredentialResult<CredentialStore> CredentialStore::open() {
  auto impl = std::make_unique<Impl>();
  GError* err = nullptr;
  // GIO shares one session-bus connection per process and, by default, ends the process when that
  // bus goes away; a vanished keyring must only fail the call that needed it.
  release_closed_bus();
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!impl->bus) return take_error(err, true);
  if (g_dbus_connection_is_closed(impl->bus))
    return os_fail(OsFailure::Unavailable, std::string(UNREACHABLE) + "the session bus connection is closed");
  g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
  // A private service object (not libsecret's shared one), so no state outlives this handle.
  impl->service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!impl->service) return take_error(err, true);
  return CredentialStore(std::move(impl));
}

CredentialResult<std::optional<std::string>> CredentialStore::read(std::string_view service, std::string_view entry) {
  Attributes attrs(service, entry);
  GError* err = nullptr;
  SecretValue* value = secret_service_lookup_sync(impl_->service, credential_schema(), attrs.table, nullptr, &err);
  if (err) {
    if (value) secret_value_unref(value);
    return take_error(err, false);
  }
  if (!value) return std::optional<std::string>();
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string out(data ? data : "", data ? len : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(out));
}

CredentialResult<void> CredentialStore::write(std::string_view service, std::string_view entry, std::string_view label,
                                              std::string_view secret) {
  Attributes attrs(service, entry);
  const std::string label_text(label);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  const gboolean ok = secret_service_store_sync(impl_->service, credential_schema(), attrs.table,
                                                SECRET_COLLECTION_DEFAULT, label_text.c_str(), value, nullptr, &err);
  secret_value_unref(value);
  if (!ok) return take_error(err, false);
  return {};
}

CredentialResult<void> CredentialStore::remove(std::string_view service, std::string_view entry) {
  Attributes attrs(service, entry);
  GError* err = nullptr;
  // FALSE without an error means nothing matched: already gone.
  secret_service_clear_sync(impl_->service, credential_schema(), attrs.table, nullptr, &err);
  if (err) return take_error(err, false);
  return {};
}

}  // namespace quarn::platform
