#pragma once
// Saved storage integrations as the commands meet them: found by name or id, opened with their
// secret, and the secret of a new one read from the option, the environment or a prompt.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/profile.hpp"
#include "s3/storage_client.hpp"

namespace quarn::cli {

// The first saved profile, in saved order, whose name or else id equals `name_or_id` byte for
// byte; "no integration named '{}' (see `quarn s3 ls`)" (NotFound) when none does. The profile
// store's own failures (a locked profile) come back unchanged.
Result<quarn::s3::Profile> find_integration(std::string_view name_or_id);

struct OpenedIntegration {
  quarn::s3::Profile profile;
  quarn::s3::StorageClient storage;
};

// The integration with its storage opened (nothing sent yet). An unreadable secret fails as
// "could not read the saved secret: {cause}"; the opening's own refusals pass unchanged, made safe
// for a terminal.
boost::asio::awaitable<Result<OpenedIntegration>> open_integration(std::string name_or_id);

// The secret of a new integration: `option` when not empty, else QUARN_S3_SECRET when it is set to
// non-empty UTF-8, both exactly as given; else the answer to "Secret access key: " on standard
// error, read from `input` without echo on a terminal and trimmed. A closed or broken input gives
// the empty secret.
std::string read_s3_secret(std::string_view option, int input = 0);

}  // namespace quarn::cli
