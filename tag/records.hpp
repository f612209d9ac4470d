#pragma once
// What the tag service answers: the records are signal/records', the profile key's digits are read
// here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sealed.hpp"
#include "signal/records/tag.hpp"
#include "signal/tag_event.hpp"

namespace quarn::tag {

// The tag service's answers as signal/records reads them.
using records::TagProfile;
using records::TagAvailability;
using records::TagSettings;
using records::TagResolution;
using records::Wire;
using records::Created;
using records::IncomingOffer;
using records::OutgoingOffer;
using records::TagOffers;
using records::AcceptResult;
using records::SentMessage;
using records::ChatMessage;
using records::decode_tag_profile;
using records::decode_availability;
using records::decode_suggestions;
using records::decode_settings;
using records::decode_resolution;
using records::decode_wire;
using records::decode_contacts;
using records::decode_created;
using records::decode_offer_files;
using records::decode_incoming_offers;
using records::decode_outgoing_offers;
using records::decode_offers;
using records::decode_accept_result;
using records::decode_sent_message;
using records::decode_chat_message;
using records::decode_messages;

// `key` as 64 hex digits of either case, white space around them ignored, into wiped key bytes,
// and `gen`. Failures are the texts the client shows after "bad profile key ...": they never hold
// the key's digits.
Result<ProfileKey> decode_profile_key(std::string_view key_hex, std::uint32_t gen);

}  // namespace quarn::tag
