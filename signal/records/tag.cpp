#include "signal/records/tag.hpp"

#include <fmt/core.h>

#include "core/json_list.hpp"
#include "core/json_writer.hpp"
#include "core/sealed.hpp"
#include "signal/records/nullable.hpp"

namespace quarn::records {

namespace {

using json::JsonResult;
using json::RecordReader;

template <class T, class Fill>
JsonResult<T> read_record(const json::Value& v, std::string_view name, std::span<const std::string_view> fields,
                          std::size_t required, Fill fill) {
  auto r = RecordReader::open(v, name, fields, required);
  if (!r) return std::unexpected(std::move(r.error()));
  T out;
  fill(*r, out);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}


// A required member that follows optional ones in the declared order: RecordReader checks only a
// leading run of required members.
JsonResult<void> require(const RecordReader& r, std::size_t i, std::string_view name) {
  if (r.slot(i)) return {};
  return json::json_fail(json::ErrorCode::MissingField, fmt::format("missing field `{}`", name));
}

json::Array files_json(const std::vector<TagFile>& files) {
  json::Array out;
  out.reserve(files.size());
  for (const TagFile& f : files) {
    json::Object file;
    file.set("n", f.name);
    file.set("s", f.size);
    out.emplace_back(std::move(file));
  }
  return out;
}

json::Array texts_json(std::span<const std::string> texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

JsonResult<TagProfile> decode_tag_profile(const json::Value& v) {
  static constexpr std::string_view F[] = {"claimed", "tag", "hasKey", "enabled"};
  return read_record<TagProfile>(v, "TagProfile", F, 1, [](RecordReader& r, TagProfile& p) {
    r.boolean(0, p.claimed).custom(1, p.tag, json::expect_optional_string).boolean(2, p.has_key).boolean(3, p.enabled);
  });
}

JsonResult<TagAvailability> decode_availability(const json::Value& v) {
  static constexpr std::string_view F[] = {"available", "suggestions"};
  return read_record<TagAvailability>(v, "Availability", F, 1, [](RecordReader& r, TagAvailability& a) {
    r.boolean(0, a.available).text_list(1, a.suggestions);
  });
}

JsonResult<std::vector<std::string>> decode_suggestions(const json::Value& v) {
  static constexpr std::string_view F[] = {"suggestions"};
  return read_record<std::vector<std::string>>(v, "Suggestions", F, 0,
                                               [](RecordReader& r, std::vector<std::string>& s) { r.text_list(0, s); });
}

JsonResult<TagSettings> decode_settings(const json::Value& v) {
  static constexpr std::string_view F[] = {"enabled"};
  return read_record<TagSettings>(v, "Settings", F, 1, [](RecordReader& r, TagSettings& s) { r.boolean(0, s.enabled); });
}

JsonResult<TagResolution> decode_resolution(const json::Value& v) {
  static constexpr std::string_view F[] = {"tag", "pubkey"};
  return read_record<TagResolution>(v, "Resolution", F, 1, [](RecordReader& r, TagResolution& t) {
    r.text(0, t.tag).custom(1, t.pubkey, json::expect_optional_string);
  });
}

JsonResult<Wire> decode_wire(const json::Value& v) {
  static constexpr std::string_view F[] = {"tag", "pubkey", "state", "since", "online"};
  return read_record<Wire>(v, "Wire", F, 1, [](RecordReader& r, Wire& w) {
    r.text(0, w.tag).custom(1, w.pubkey, json::expect_optional_string).text(2, w.state).int64(3, w.since);
    r.boolean(4, w.online);
  });
}

JsonResult<std::vector<Wire>> decode_contacts(const json::Value& v) { return json::read_list(v, decode_wire); }

JsonResult<Created> decode_created(const json::Value& v) {
  static constexpr std::string_view F[] = {"offerId", "expiresAt"};
  return read_record<Created>(v, "Created", F, 2,
                              [](RecordReader& r, Created& c) { r.text(0, c.offer_id).int64(1, c.expires_at); });
}

JsonResult<std::vector<TagFile>> decode_offer_files(const json::Value& v) { return tag_file_from_value(v); }

JsonResult<std::vector<IncomingOffer>> decode_incoming_offers(const json::Value& v) {
  return json::read_list(v, [](const json::Value& item) {
    static constexpr std::string_view F[] = {"id",         "from",      "fromKey",  "files",
                                             "totalBytes", "isContact", "createdAt", "expiresAt"};
    return read_record<IncomingOffer>(item, "IncomingOffer", F, 2, [](RecordReader& r, IncomingOffer& o) {
      r.text(0, o.id).text(1, o.from).custom(2, o.from_key, json::expect_optional_string);
      r.custom(3, o.files, decode_offer_files).uint(4, o.total_bytes).boolean(5, o.is_contact);
      r.int64(6, o.created_at).int64(7, o.expires_at);
    });
  });
}

JsonResult<std::vector<OutgoingOffer>> decode_outgoing_offers(const json::Value& v) {
  return json::read_list(v, [](const json::Value& item) {
    static constexpr std::string_view F[] = {"id", "to", "totalBytes", "state", "room", "expiresAt"};
    return read_record<OutgoingOffer>(item, "OutgoingOffer", F, 2, [](RecordReader& r, OutgoingOffer& o) {
      r.text(0, o.id).text(1, o.to).uint(2, o.total_bytes).text(3, o.state);
      r.custom(4, o.room, json::expect_optional_string).int64(5, o.expires_at);
    });
  });
}

JsonResult<TagOffers> decode_offers(const json::Value& v) {
  static constexpr std::string_view F[] = {"incoming", "outgoing"};
  return read_record<TagOffers>(v, "Offers", F, 0, [](RecordReader& r, TagOffers& o) {
    r.custom(0, o.incoming, decode_incoming_offers).custom(1, o.outgoing, decode_outgoing_offers);
  });
}

JsonResult<AcceptResult> decode_accept_result(const json::Value& v) {
  static constexpr std::string_view F[] = {"room", "senderOnline"};
  return read_record<AcceptResult>(v, "AcceptResult", F, 1,
                                   [](RecordReader& r, AcceptResult& a) { r.text(0, a.room).boolean(1, a.sender_online); });
}

JsonResult<SentMessage> decode_sent_message(const json::Value& v) {
  static constexpr std::string_view F[] = {"id", "ts"};
  return read_record<SentMessage>(v, "SentMessage", F, 1,
                                  [](RecordReader& r, SentMessage& m) { r.text(0, m.id).int64(1, m.ts); });
}

JsonResult<ChatMessage> decode_chat_message(const json::Value& v) {
  static constexpr std::string_view F[] = {"id", "seq", "dir", "body", "ts"};
  // An array that stops before `body` is short by the first value it lacks without a default, as
  // one that stops before `id` is.
  if (const json::Array* values = v.as_array(); values && !values->empty() && values->size() < 4)
    return json::json_fail(json::ErrorCode::InvalidLength, "invalid length 3, expected struct ChatMessage with 5 elements");
  auto r = RecordReader::open(v, "ChatMessage", F, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto body = require(*r, 3, "body"); !body) return std::unexpected(std::move(body.error()));
  ChatMessage m;
  std::string dir;
  r->text(0, m.id).int64(1, m.seq).text(2, dir).text(3, m.body).int64(4, m.ts);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  m.outgoing = dir == "out";
  return m;
}

JsonResult<std::vector<ChatMessage>> decode_messages(const json::Value& v) {
  static constexpr std::string_view F[] = {"messages"};
  return read_record<std::vector<ChatMessage>>(v, "Messages", F, 0, [](RecordReader& r, std::vector<ChatMessage>& m) {
    r.custom(0, m, [](const json::Value& list) { return json::read_list(list, decode_chat_message); });
  });
}

JsonResult<ProfileKeyReply> decode_profile_key_reply(const json::Value& v) {
  static constexpr std::string_view F[] = {"key", "gen"};
  auto r = RecordReader::open(v, "ProfileKey", F, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  ProfileKeyReply out;
  r->text(0, out.key).uint(1, out.gen);
  if (auto done = r->finish(); !done) {
    // The digits may have been read before a later member failed.
    wipe_bytes(out.key.data(), out.key.size());
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

void write_profile_key_reply(std::string& out, std::string_view key_hex, std::int64_t gen) {
  json::Writer(out).begin_object().key("gen").integer(gen).key("key").string(key_hex).end_object();
}

json::Object tag_profile_json(const TagProfile& p) {
  json::Object o;
  o.set("claimed", p.claimed);
  o.set("enabled", p.enabled);
  o.set("hasKey", p.has_key);
  o.set("tag", nullable(p.tag));
  return o;
}

json::Object availability_json(const TagAvailability& a) {
  json::Object o;
  o.set("available", a.available);
  if (!a.available) o.set("suggestions", texts_json(a.suggestions));
  return o;
}

json::Object suggestions_json(std::span<const std::string> suggestions) {
  json::Object o;
  o.set("suggestions", texts_json(suggestions));
  return o;
}

json::Object settings_json(const TagSettings& s) {
  json::Object o;
  o.set("enabled", s.enabled);
  return o;
}

json::Object resolution_json(const TagResolution& r) {
  json::Object o;
  o.set("pubkey", nullable(r.pubkey));
  o.set("tag", r.tag);
  return o;
}

json::Object wire_json(const Wire& w) {
  json::Object o;
  o.set("online", w.online);
  o.set("pubkey", nullable(w.pubkey));
  o.set("since", w.since);
  o.set("state", w.state);
  o.set("tag", w.tag);
  return o;
}

json::Array contacts_json(std::span<const Wire> contacts) {
  json::Array out;
  out.reserve(contacts.size());
  for (const Wire& w : contacts) out.emplace_back(wire_json(w));
  return out;
}

json::Object created_json(const Created& c) {
  json::Object o;
  o.set("expiresAt", c.expires_at);
  o.set("offerId", c.offer_id);
  return o;
}

json::Object incoming_offer_json(const IncomingOffer& in) {
  json::Object o;
  o.set("createdAt", in.created_at);
  o.set("expiresAt", in.expires_at);
  o.set("files", files_json(in.files));
  o.set("from", in.from);
  o.set("fromKey", nullable(in.from_key));
  o.set("id", in.id);
  o.set("isContact", in.is_contact);
  o.set("totalBytes", in.total_bytes);
  return o;
}

json::Object outgoing_offer_json(const OutgoingOffer& out) {
  json::Object o;
  if (out.expires_at != 0) o.set("expiresAt", out.expires_at);
  o.set("id", out.id);
  o.set("room", nullable(out.room));
  o.set("state", out.state);
  o.set("to", out.to);
  o.set("totalBytes", out.total_bytes);
  return o;
}

json::Object offers_json(const TagOffers& offers) {
  json::Array incoming, outgoing;
  incoming.reserve(offers.incoming.size());
  outgoing.reserve(offers.outgoing.size());
  for (const IncomingOffer& in : offers.incoming) incoming.emplace_back(incoming_offer_json(in));
  for (const OutgoingOffer& out : offers.outgoing) outgoing.emplace_back(outgoing_offer_json(out));
  json::Object o;
  o.set("incoming", std::move(incoming));
  o.set("outgoing", std::move(outgoing));
  return o;
}

json::Object accept_result_json(const AcceptResult& a) {
  json::Object o;
  o.set("room", a.room);
  o.set("senderOnline", a.sender_online);
  return o;
}

json::Object sent_message_json(const SentMessage& m) {
  json::Object o;
  o.set("id", m.id);
  o.set("ts", m.ts);
  return o;
}

json::Object chat_message_json(const ChatMessage& m) {
  json::Object o;
  o.set("body", m.body);
  o.set("dir", m.outgoing ? "out" : "in");
  o.set("id", m.id);
  o.set("seq", m.seq);
  o.set("ts", m.ts);
  return o;
}

json::Object messages_json(std::span<const ChatMessage> messages) {
  json::Array items;
  items.reserve(messages.size());
  for (const ChatMessage& m : messages) items.emplace_back(chat_message_json(m));
  json::Object o;
  o.set("messages", std::move(items));
  return o;
}

}  // namespace quarn::records
