#pragma once
// What the hub's identity-tag service pushes to subscribed connections ("tagEvent" payloads).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace quarn {

// One offered file; on the wire {"n": name, "s": size} or [name, size].
struct TagFile {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const TagFile&, const TagFile&) = default;
};

struct TagEvent {
  std::string kind;  // required; unknown kinds are read and left to the consumer
  std::string id;
  std::string from;  // bare handle, without the at sign
  std::vector<TagFile> files;
  std::uint64_t total_bytes = 0;
  std::string key;
  std::string room;
  std::int64_t expires_at = 0;  // Unix seconds
  std::string body;
  std::int64_t ts = 0;  // Unix seconds
  bool replay = false;
  friend bool operator==(const TagEvent&, const TagEvent&) = default;
};

// The kinds the hub sends.
inline constexpr std::string_view TAG_OFFER = "offer";
inline constexpr std::string_view TAG_OFFER_ACCEPTED = "offerAccepted";
inline constexpr std::string_view TAG_OFFER_DECLINED = "offerDeclined";
inline constexpr std::string_view TAG_OFFER_CANCELED = "offerCanceled";
inline constexpr std::string_view TAG_CONTACT_REQUEST = "contactRequest";
inline constexpr std::string_view TAG_CONTACT_ACCEPTED = "contactAccepted";
inline constexpr std::string_view TAG_MESSAGE = "message";
inline constexpr std::string_view TAG_MESSAGE_DELETED = "messageDeleted";

// The value of "files": an array whose elements are all TagFiles; one bad element fails the list.
json::JsonResult<std::vector<TagFile>> tag_file_from_value(const json::Value& files);

json::JsonResult<TagEvent> read_tag_event(const json::Value& payload);
// None for an absent payload or one that does not read.
std::optional<TagEvent> tag_event_from_value(const std::optional<json::Value>& payload);

// The one writer of the payload, the hub's frames and the clients' re-encodings alike: an object
// with kind always and every other member only when not empty, zero or false, in ascending order of
// name; files as {"n","s"} objects.
void write_tag_event(json::Writer& w, const TagEvent& event);
// The same as a value.
json::Value to_value(const TagEvent& event);

}  // namespace quarn
