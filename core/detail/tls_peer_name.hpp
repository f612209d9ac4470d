#pragma once
// Shared by core's HTTP clients: what a TLS connection must present before a request goes out.

#include <string>

#include <openssl/ssl.h>

#include "core/error.hpp"

namespace quarn::http::detail {

// Checks the certificate against the host name (or the IP address) and sends the name as SNI.
Result<void> expect_peer_name(SSL* ssl, const std::string& host);

}  // namespace quarn::http::detail
