#pragma once
// The signed release manifest: the keys that may sign it, the check of its detached Ed25519
// signature over the exact bytes served, and the strict reading of the bytes once they verified.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "gui/state/app_records.hpp"

namespace quarn::gui {

struct ReleaseManifest {
  std::string version;
  std::string notes_url;
  std::vector<ReleaseAsset> assets;
};

// What a signature covers: this line, then the manifest's body exactly as received.
inline constexpr std::string_view MANIFEST_SIGNATURE_CONTEXT = "quarn-release-manifest-v1\n";

using ReleaseKey = std::array<std::uint8_t, 32>;

// The keys of a key file: one key a line as 64 hex digits, "#" starting a comment. Lines that are
// not a key, or not a valid Ed25519 point, are left out.
std::vector<ReleaseKey> parse_release_keys(std::string_view text);

// The project's keys compiled in; the test build's own key beside them when the site is on this
// machine (a test build only; other builds have none).
std::vector<ReleaseKey> project_release_keys();
std::vector<ReleaseKey> test_release_keys();
std::vector<ReleaseKey> trusted_release_keys(std::string_view site_origin);

// Whether one of `keys` signed `body`: the signature text, ASCII white space trimmed, is standard
// padded base64 of 64 bytes. Fails with "this build has no release signing key", "manifest
// signature missing", "bad manifest signature" or "manifest signature does not verify".
Result<void> verify_manifest_signature(std::string_view body, std::string_view signature_text,
                                       std::span<const ReleaseKey> keys);

// The strict readers: exact keys, no key twice, every listed value a string, other keys passed over.
json::JsonResult<ReleaseAsset> decode_release_asset(const json::Value& v);
json::JsonResult<ReleaseManifest> decode_release_manifest(std::string_view body);

}  // namespace quarn::gui
