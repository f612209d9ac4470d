#pragma once
// Saved storage integrations as the commands meet them: found by name or id, opened with their
// secret, and the secret of a new one read from the option, the environment or a prompt.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/saved_integration.hpp"

namespace quarn::cli {

// Found by name or else id, and opened with the keyring's secret (the storage layer's).
using quarn::s3::find_integration;
using quarn::s3::open_integration;
using quarn::s3::OpenedIntegration;

// The secret of a new integration: `option` when not empty, else QUARN_S3_SECRET when it is set to
// non-empty UTF-8, both exactly as given; else the answer to "Secret access key: " on standard
// error, read from `input` without echo on a terminal and trimmed. A closed or broken input gives
// the empty secret.
std::string read_s3_secret(std::string_view option, int input = 0);

}  // namespace quarn::cli
