/*
 * Finds a saved storage profile, reads its secret key and opens a storage client with both; the
 * first step to fail ends the chain with its error.
 */
#include "s3/saved_integration.hpp"

#include <utility>

#include <fmt/core.h>

#include "core/display_text.hpp"
#include "s3/profile_store.hpp"

namespace quarn::s3 {

namespace {

// The opening's texts may quote a service or a file system; they are shown escaped.
Error shown_safely(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return error;
}

}  // namespace

Result<Profile> find_integration(std::string_view name_or_id) {
  auto profiles = load_s3_profiles();
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  // Name and id are tested together on each profile, so an earlier profile's id wins over a later
  // one's name.
  for (Profile& p : *profiles)
    if (p.name == name_or_id || p.id == name_or_id) return std::move(p);
  return fail(ErrorKind::NotFound, fmt::format("no integration named '{}' (see `quarn s3 ls`)", name_or_id));
}

boost::asio::awaitable<Result<OpenedIntegration>> open_integration(std::string name_or_id) {
  auto profile = find_integration(name_or_id);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return co_await open_saved_profile(std::move(*profile));
}

boost::asio::awaitable<Result<OpenedIntegration>> open_saved_profile(Profile profile) {
  auto secret = read_s3_secret_key(profile.id);
  // The context is added before escaping, so the whole message is escaped, including the quoted
  // cause.
  if (!secret) co_return std::unexpected(shown_safely(secret.error().context("could not read the saved secret")));
  auto storage = co_await open_storage_client(profile, std::move(*secret));
  if (!storage) co_return std::unexpected(shown_safely(std::move(storage.error())));
  // The profile is moved only now, as both the secret lookup and the client opening above still
  // use it.
  co_return OpenedIntegration{std::move(profile), std::move(*storage)};
}

}  // namespace quarn::s3
