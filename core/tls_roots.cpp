#include "core/tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace quarn {

namespace {

X509_STORE* system_store() {
  // Kept for the life of the process; each context holds a reference of its own.
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    ERR_clear_error();  // a default location that does not exist is no error
    return s;
  }();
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
