#pragma once
// Sealing a signed-in account's profile once the hub has handed out its key material: the profile
// key derived and cached, the marker and metadata written, the secrets still in the credential
// store moved into the sealed secrets store, and the profile's plain files sealed. Blocking.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sealed.hpp"

namespace quarn {

// The ids of the saved storage connections, whose secrets are named "s3:<id>". Core does not know
// the connection list's format, so the caller reads it.
using StorageProfileIds = std::function<Result<std::vector<std::string>>()>;

// Fails with "could not derive the profile key (device salt)", or Locked when the derived key opens
// none of the files the profile has sealed already (the cache is cleared then); every later step
// that fails writes one line beginning "quarn: " to standard error and the next step runs. A second
// run finds nothing left to move or seal.
Result<void> seal_local_profile(const KeyBytes& material, std::uint32_t generation, std::string_view signal_url,
                                const StorageProfileIds& storage_profile_ids);

}  // namespace quarn
