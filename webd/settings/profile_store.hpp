#pragma once
// The daemon's work on the active account's profile store, each step on the blocking pool: the
// profile key fetched and the profile sealed with it (one fetch or reset at a time in this
// process, so start-up, sign-in, the tag supervisor and the reset never interleave), and the
// saved storage connections with their secrets (one change at a time in this process under the
// settings lock, and across programs under the list's own file lock).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/profile.hpp"
#include "tag/profile_unlock.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

// Done (also when nobody is signed in here), NotOffered (the hub has no key service), or the
// failure's text: "not signed in" when the hub took no sign-in, the tag client's, the decoder's
// ("bad profile key length (31)"), "could not derive the profile key (device salt)" or "seal
// task: ...". The sealing's step failures are written to standard error as "quarnd: <step>: ...".
// `token` stands in for the sign-in's access token when given.
boost::asio::awaitable<Result<tag::ProfileKeyOutcome>> fetch_profile_key(const AppState& state, std::string signal_url,
                                                                         tag::TokenSource token = {});

// The secret of a saved connection: the sealed store's while a key is held, else the OS
// credential store's ("OS keychain: ..." when it has none).
boost::asio::awaitable<Result<std::string>> read_s3_secret(std::string id);

// Adds the connection with its secret (an empty one too), or with `replace` puts it in place of
// the saved one with its id ("no profile with id <id>"), an empty secret keeping the stored one.
boost::asio::awaitable<Result<void>> save_s3_connection(const AppState& state, s3::Profile profile, std::string secret,
                                                        bool replace);

// Removes every saved connection with the id, then its secret from both stores.
boost::asio::awaitable<Result<void>> delete_s3_connection(const AppState& state, std::string id);

}  // namespace quarn::webd
