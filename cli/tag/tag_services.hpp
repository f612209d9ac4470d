#pragma once
// What the transfer commands use of the identity-tag client: the pinned identity key of a tag, the
// pin recorder, the completion of an accepted offer, and the wording of the client's errors. The
// client installs its operations in one process-wide slot; until it does, nothing is pinned,
// recording does nothing and completing an offer fails.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quarn::cli {

// The identity key pinned for a tag.
struct TagPin {
  std::string key;  // the public key text as the peer presented it
  bool verified = false;
  std::uint64_t first_seen = 0;                // Unix seconds
  std::optional<std::uint64_t> last_verified;  // Unix seconds
};

// An error of the identity-tag client, with the two cases the user gets advice for and the offer
// that is no longer open (the peer closed it first, or it lapsed).
struct TagClientError {
  enum class Kind { NotSignedIn, NoDirectory, NotOpen, Other };
  Kind kind = Kind::Other;
  std::string text;
};

struct TagServices {
  std::function<std::optional<TagPin>(std::string_view tag)> tag_pin;
  // Adds a pin for an unknown tag (verified as given), or with `verified` on marks a pin holding the
  // same key verified now. Failures are the recorder's own business.
  std::function<void(std::string_view tag, std::string_view key, bool verified)> record_tag_pin;
  std::function<boost::asio::awaitable<std::expected<void, TagClientError>>(std::string offer_id)> complete_offer;
};

// Replaces the slot; empty members keep the defaults described above.
void set_tag_services(TagServices services);

std::optional<TagPin> tag_pin(std::string_view tag);
void record_tag_pin(std::string_view tag, std::string_view key, bool verified);
// Reports an accepted offer as completed to the hub.
boost::asio::awaitable<std::expected<void, TagClientError>> complete_offer(std::string offer_id);
// Completes the offer after a transfer that succeeded, writing "note: could not close the offer: …"
// when that fails. Both parties close it, so the second finds it closed already: no note for that.
boost::asio::awaitable<void> close_finished_offer(std::string offer_id);

// The error as the user reads it: advice for the two known cases, otherwise the client's own text
// made safe for a terminal.
std::string tag_directory_missing(const TagClientError& error);

}  // namespace quarn::cli
