#pragma once
// The keys of other people's tags that this account has confirmed: "tag_pins.json" in the
// account's folder (QUARN_TAG_PINS_PATH overrides), sealed like the account's other files. Each
// change reads, edits and rewrites the file whole under the file's lock, so programs of one account
// never lose each other's changes. Reading never pins anything: only record_verified_pin replaces
// a pinned key, and callers run it only after a confirmed security code. Blocking.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::tag {

struct Pin {
  std::string pubkey;  // exactly as the peer presented it
  bool verified = false;
  std::int64_t first_seen = 0;     // Unix seconds
  std::int64_t last_verified = 0;  // Unix seconds
  friend bool operator==(const Pin&, const Pin&) = default;
};

struct PinFile {
  std::int64_t version = 1;
  std::map<std::string, Pin> pins;  // by pin key, so the file lists them sorted
  friend bool operator==(const PinFile&, const PinFile&) = default;
};

// QUARN_TAG_PINS_PATH trimmed when it is not blank, else "tag_pins.json" in the account's folder.
// Without a configuration folder there is no path: a shared temporary folder would let another
// local user plant a verified pin.
Result<std::filesystem::path> tag_pins_path();

// The file's pins; none for an absent file and for content that is not a pin file (kept aside as a
// damaged file); a pin that does not fit is left out alone. A file that cannot be read (a sealed one
// without the profile key) is an error.
Result<PinFile> decode_pin_file();
// The pin file's text as a record; the reader's error for anything that is not one.
json::JsonResult<PinFile> decode_pin_text(std::string_view text);

// Pretty-printed with two spaces, `version` then `pins`, each pin's members in declared order.
std::string encode_pin_file(const PinFile& file);
Result<void> save_pin_file(const PinFile& file);

// normalize_tag's form; for text it refuses, trimmed, leading "@" removed, ASCII lower-cased.
std::string pin_key(std::string_view tag);

// Reads only; any failure reads as no pin.
std::optional<Pin> tag_pin(std::string_view tag);
std::vector<std::pair<std::string, Pin>> list_tag_pins();

// After a confirmed security code: the same key is marked verified again (first_seen kept), a new
// key replaces the pin with first_seen reset.
Result<void> record_verified_pin(std::string_view tag, std::string_view pubkey);

// For the prompt: an unknown tag is pinned as given; the pinned key, when it is this one, is
// marked verified when `verified`; a pin of another key is left alone.
Result<void> record_tag_pin(std::string_view tag, std::string_view pubkey, bool verified);

// Removing a tag with no pin writes nothing.
Result<void> forget_pin(std::string_view tag);

// What forgetting found. A file that cannot be loaded (no configuration folder, unreadable, sealed
// while the profile is locked) is left as it is and is no failure; only a lock that cannot be taken
// or a rewrite that fails is, and the pin then stays.
enum class Forgotten { Removed, NoPin, Unloadable };
Result<Forgotten> forget_tag_pin(std::string_view tag);

}  // namespace quarn::tag
