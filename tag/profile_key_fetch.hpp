#pragma once
// The signed-in account's profile key, asked of the hub that sealed the profile (or of the one
// given), and the profile unlocked or first sealed with it. The command line, the daemon and the
// desktop program all fetch through here, so they share the kept key and the hub's budget of ten
// key fetches an account a minute.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/profile_seal.hpp"
#include "tag/client.hpp"
#include "tag/profile_unlock.hpp"

namespace quarn::tag {

struct ProfileKeyFetch {
  TokenSource token;  // the sign-in's access token when empty
  StorageProfileIds storage_profile_ids;
  SealLines lines;
};

// Signed out here: Done without a request. Otherwise the hub is the non-blank `signal` of the seal
// marker when there is one (the key must come from the hub that sealed the profile), else
// `signal_url`; a hub the token may not go to is refused before anything is sent. Outcomes and
// failures as unlock_profile_with_key gives them.
boost::asio::awaitable<Result<ProfileKeyOutcome>> fetch_profile_key(std::string signal_url, ProfileKeyFetch how);

}  // namespace quarn::tag
