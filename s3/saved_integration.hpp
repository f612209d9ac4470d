#pragma once
// Saved storage integrations as a front end meets them: found by name or id and opened with their
// secret from the keyring.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/profile.hpp"
#include "s3/storage_client.hpp"

namespace quarn::s3 {

// The first saved profile, in saved order, whose name or else id equals `name_or_id` byte for
// byte; "no integration named '{}' (see `quarn s3 ls`)" (NotFound) when none does. The profile
// store's own failures (a locked profile) come back unchanged.
Result<Profile> find_integration(std::string_view name_or_id);

struct OpenedIntegration {
  Profile profile;
  StorageClient storage;
};

// The integration with its storage opened (nothing sent yet). An unreadable secret fails as
// "could not read the saved secret: {cause}"; the opening's own refusals pass unchanged, made safe
// for a terminal or a page.
boost::asio::awaitable<Result<OpenedIntegration>> open_integration(std::string name_or_id);
// The same for a saved profile the caller found by a rule of its own.
boost::asio::awaitable<Result<OpenedIntegration>> open_saved_profile(Profile profile);

}  // namespace quarn::s3
