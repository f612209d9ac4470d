#pragma once
// The process-wide set-up of both TLS libraries, once per process.

namespace quarn {

// Initialises OpenSSL and GnuTLS; later calls do nothing.
void init_tls_libraries();

}  // namespace quarn
