#include "core/tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string>

#include <fmt/core.h>

#include "core/env.hpp"

namespace quarn {

namespace {

// What names the system's roots for the TLS library: the two variables it reads when it loads them.
std::string roots_named_by_environment() {
  const auto file = process_env_value("SSL_CERT_FILE");
  const auto dir = process_env_value("SSL_CERT_DIR");
  return fmt::format("{}{}\n{}{}", file ? "=" : "", file.value_or(""), dir ? "=" : "", dir.value_or(""));
}

// The store for the roots the environment names now: loaded again only when those variables
// changed since the last load (a program sets them before it starts; a test may set them for one
// case). Contexts keep their own references, so replacing it leaves theirs as they were.
X509_STORE* system_store() {
  static std::mutex mutex;
  static X509_STORE* store = nullptr;
  static std::string loaded_for;
  std::lock_guard lock(mutex);
  const std::string named = roots_named_by_environment();
  if (store != nullptr && named == loaded_for) return store;
  X509_STORE* fresh = X509_STORE_new();
  if (fresh != nullptr && X509_STORE_set_default_paths(fresh) != 1) {
    X509_STORE_free(fresh);
    fresh = nullptr;
  }
  ERR_clear_error();  // a default location that does not exist is no error
  if (fresh == nullptr) return store;
  if (store != nullptr) X509_STORE_free(store);
  store = fresh;
  loaded_for = named;
  return store;
}

}  // namespace

bool trust_system_roots(SSL_CTX* ctx) {
  X509_STORE* store = system_store();
  if (store == nullptr) return false;
  SSL_CTX_set1_cert_store(ctx, store);
  return true;
}

}  // namespace quarn
