#pragma once
// Opening the signed-in account's profile with its key from the tag service. The key the hub last
// handed out is kept (core/kept_profile_key.hpp) and opens a sealed profile at the next starts
// without asking the hub, whose key service allows an account ten fetches a minute. The hub is
// asked again when nothing usable is kept, when the kept key opens nothing the profile has sealed,
// and for a profile not sealed yet, so that a profile is only ever first sealed with the hub's
// current key. The daemon and the desktop program share this with the command line.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/profile_seal.hpp"
#include "tag/client.hpp"

namespace quarn::tag {

enum class ProfileKeyOutcome {
  Done,         // the profile is unlocked (or first sealed), or nobody is signed in here
  NotOffered,   // the hub has no tag service, so no profile key: the profile stays plain
  NotSignedIn,  // the hub took no sign-in (401, or no token to send); the profile stays as it was
};

// Unlocks (or first seals) the active account's profile. `signal_url` is the hub the key belongs
// to, `client` its tag service. The material is sealed for the account that was active when the
// unlock began. Failures: the key service's refusal as its text ("rate limited — try again
// shortly", "bad profile key length (31)", the refusal to send the token to an untrusted hub),
// Locked when the hub's key opens nothing sealed here, "could not derive the profile key (device
// salt)" (also when another account became the active one meanwhile), "seal task: ..." when the
// blocking pool does not run the work.
boost::asio::awaitable<Result<ProfileKeyOutcome>> unlock_profile_with_key(TagClient client, std::string signal_url,
                                                                         StorageProfileIds storage_profile_ids,
                                                                         SealLines lines = {});

}  // namespace quarn::tag
