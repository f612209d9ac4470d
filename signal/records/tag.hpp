#pragma once
// What the hub's tag service answers, as records. Every record reads from an object (members it
// does not name are skipped) or from an array in declared order; a missing required member, a
// wrong type or a repeated member fails the whole reply. Each is written as the hub answers it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "signal/tag_event.hpp"

namespace quarn::records {

struct TagProfile {
  bool claimed = false;
  std::optional<std::string> tag;
  bool has_key = false;
  bool enabled = false;
  friend bool operator==(const TagProfile&, const TagProfile&) = default;
};

struct TagAvailability {
  bool available = false;
  std::vector<std::string> suggestions;
  friend bool operator==(const TagAvailability&, const TagAvailability&) = default;
};

struct TagSettings {
  bool enabled = false;
  friend bool operator==(const TagSettings&, const TagSettings&) = default;
};

struct TagResolution {
  std::string tag;
  std::optional<std::string> pubkey;
  friend bool operator==(const TagResolution&, const TagResolution&) = default;
};

// One contact. `state` is the hub's word: "trusted", "pendingIn" or "pendingOut".
struct Wire {
  std::string tag;
  std::optional<std::string> pubkey;
  std::string state;
  std::int64_t since = 0;  // Unix seconds
  bool online = false;
  friend bool operator==(const Wire&, const Wire&) = default;
};

struct Created {
  std::string offer_id;
  std::int64_t expires_at = 0;
  friend bool operator==(const Created&, const Created&) = default;
};

struct IncomingOffer {
  std::string id;
  std::string from;
  std::optional<std::string> from_key;  // the sender's key as the hub holds it now
  std::vector<TagFile> files;
  std::uint64_t total_bytes = 0;
  bool is_contact = false;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  friend bool operator==(const IncomingOffer&, const IncomingOffer&) = default;
};

struct OutgoingOffer {
  std::string id;
  std::string to;
  std::uint64_t total_bytes = 0;
  std::string state;  // created, delivered, accepted, declined, canceled, done
  std::optional<std::string> room;
  std::int64_t expires_at = 0;  // the hub sends none: 0
  friend bool operator==(const OutgoingOffer&, const OutgoingOffer&) = default;
};

struct TagOffers {
  std::vector<IncomingOffer> incoming;
  std::vector<OutgoingOffer> outgoing;
  friend bool operator==(const TagOffers&, const TagOffers&) = default;
};

struct AcceptResult {
  std::string room;
  bool sender_online = false;
  friend bool operator==(const AcceptResult&, const AcceptResult&) = default;
};

struct SentMessage {
  std::string id;
  std::int64_t ts = 0;
  friend bool operator==(const SentMessage&, const SentMessage&) = default;
};

// `outgoing` only for the exact text "out" in `dir`.
struct ChatMessage {
  std::string id;
  std::int64_t seq = 0;
  bool outgoing = false;
  std::string body;
  std::int64_t ts = 0;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// GET /tag/profile-key: the key's 64 hex digits and its generation. The digits are a secret: the
// writer keeps them in one buffer (no value tree), and whoever holds a record wipes it.
struct ProfileKeyReply {
  std::string key;
  std::uint32_t gen = 0;
  friend bool operator==(const ProfileKeyReply&, const ProfileKeyReply&) = default;
};

json::JsonResult<TagProfile> decode_tag_profile(const json::Value& v);
json::JsonResult<TagAvailability> decode_availability(const json::Value& v);
json::JsonResult<std::vector<std::string>> decode_suggestions(const json::Value& v);
json::JsonResult<TagSettings> decode_settings(const json::Value& v);
json::JsonResult<TagResolution> decode_resolution(const json::Value& v);
json::JsonResult<Wire> decode_wire(const json::Value& v);
json::JsonResult<std::vector<Wire>> decode_contacts(const json::Value& v);
json::JsonResult<Created> decode_created(const json::Value& v);
// An incoming offer's `files`: a list of {"n","s"} objects or [name, size] pairs, as a tag event's.
json::JsonResult<std::vector<TagFile>> decode_offer_files(const json::Value& v);
json::JsonResult<std::vector<IncomingOffer>> decode_incoming_offers(const json::Value& v);
json::JsonResult<std::vector<OutgoingOffer>> decode_outgoing_offers(const json::Value& v);
json::JsonResult<TagOffers> decode_offers(const json::Value& v);
json::JsonResult<AcceptResult> decode_accept_result(const json::Value& v);
json::JsonResult<SentMessage> decode_sent_message(const json::Value& v);
json::JsonResult<ChatMessage> decode_chat_message(const json::Value& v);
// The history reply: its `messages` list, empty when absent.
json::JsonResult<std::vector<ChatMessage>> decode_messages(const json::Value& v);
// Both members required.
json::JsonResult<ProfileKeyReply> decode_profile_key_reply(const json::Value& v);


// The hub's replies. `tag` and `pubkey` null when none; a free tag's answer names no suggestions;
// an outgoing offer's expiry only when it has one; a message's `dir` is "out" or "in".
json::Object tag_profile_json(const TagProfile& p);
json::Object availability_json(const TagAvailability& a);
json::Object suggestions_json(std::span<const std::string> suggestions);
json::Object settings_json(const TagSettings& s);
json::Object resolution_json(const TagResolution& r);
json::Object wire_json(const Wire& w);
json::Array contacts_json(std::span<const Wire> contacts);
json::Object created_json(const Created& c);
json::Object incoming_offer_json(const IncomingOffer& o);
json::Object outgoing_offer_json(const OutgoingOffer& o);
json::Object offers_json(const TagOffers& offers);
json::Object accept_result_json(const AcceptResult& a);
json::Object sent_message_json(const SentMessage& m);
json::Object chat_message_json(const ChatMessage& m);
json::Object messages_json(std::span<const ChatMessage> messages);
// {"gen":…,"key":…} into `out`.
void write_profile_key_reply(std::string& out, std::string_view key_hex, std::int64_t gen);

}  // namespace quarn::records
