#pragma once
// The system's trusted roots for TLS clients, loaded when a connection first needs them and shared
// by every context that trusts only them (loaded again only when the environment names other roots).
// Loading them costs tens of milliseconds: a command that never opens a TLS connection should not
// pay it, and a program with several clients (or a new context per connection) should pay it once.

#include <openssl/ssl.h>

#include <mutex>

namespace quarn {

// Makes `ctx` trust the system's roots, through the shared store; false when they could not be
// loaded (the store could not be made), which later fails each certificate check.
bool trust_system_roots(SSL_CTX* ctx);

// For a context that may never make a TLS connection: the roots go in before its first one.
class LazySystemRoots {
 public:
  void install(SSL_CTX* ctx) {
    std::call_once(once_, [ctx] { trust_system_roots(ctx); });
  }

 private:
  std::once_flag once_;
};

}  // namespace quarn
