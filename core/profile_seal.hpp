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

// Where the sealing's step failures go, one whole line each (with its line break): a step's line
// begins with `program` and ": " ("quarnd: seal marker: ..."), a file's that does not open is
// always "quarn: reseal <path>: ...". The program's notice writer (core/notices.hpp) when `write`
// is empty.
struct SealLines {
  std::string program = "quarn";
  std::function<void(std::string_view line)> write;
};

// Seals with material fetched for `account`: material for an account that is no longer the active
// one is discarded, and the sealing fails with "could not derive the profile key (device salt)"
// (as it does when the salt can be neither read nor made), so one account's key never ends up
// cached for another. Also fails with Locked when the derived key opens none of the files the
// profile has sealed already (the cache is cleared then). Every later step that fails writes one
// line and the next step runs. A second run finds nothing left to move or seal.
Result<void> seal_local_profile(std::string_view account, const KeyBytes& material, std::uint32_t generation,
                                std::string_view signal_url, const StorageProfileIds& storage_profile_ids,
                                const SealLines& lines = {});

}  // namespace quarn
