/*
 * Turns each tag operation into a TagRequest and its reply into a record or a TagError. Apart from
 * the profile key, the operations end in one of two paths: decoded, which runs a record decoder
 * over the JSON reply, or tag_request_ok, where only success or failure matters. The profile key
 * is read as a raw body instead, so that the buffer can be overwritten after decoding. Values
 * placed in a route pass through segment first, and a refused one returns before a request is
 * built. Completion reports sit on top of complete_offer and turn a failure into a notice.
 */
#include "tag/operations.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/json_writer.hpp"
#include "core/notices.hpp"
#include "core/percent_encode.hpp"

namespace quarn::tag {

namespace {

// A tag or id as one route segment, "/" encoded too: the hub splits a path into its segments before
// it decodes them, so an encoded value never adds, removes or climbs a level.
TagResult<std::string> segment(std::string_view value) {
  auto encoded = percent_encode_segment(value);
  // A refused value becomes BadRequest with the encoder's own message, the same variant a caller
  // handles for other malformed requests.
  if (!encoded) return std::unexpected(TagError::bad_request(encoded.error().message));
  return std::move(*encoded);
}

TagRequest get(std::string path) { return TagRequest{"GET", std::move(path), std::nullopt}; }
TagRequest post(std::string path, std::optional<std::string> body = std::nullopt) {
  return TagRequest{"POST", std::move(path), std::move(body)};
}

// Gives an object with a single string member: "tag" and "ann" make {"tag":"ann"}. Going through
// the writer keeps quotes and backslashes in the value from breaking the JSON.
std::string tag_body(std::string_view key, std::string_view value) {
  std::string out;
  json::Writer(out).begin_object().key(key).string(value).end_object();
  return out;
}

// The result type follows from the decoder: decode_settings, for instance, makes this return
// TagResult<TagSettings>. `c` is only a reference, which holds because each caller awaits this
// call while its own copy of the client is still alive in its frame.
template <class Decode>
auto decoded(const TagClient& c, TagRequest request, Decode decode)
    -> asio::awaitable<TagResult<typename std::invoke_result_t<Decode, const json::Value&>::value_type>> {
  auto value = co_await tag_request_json(c, std::move(request));
  // Errors from the request pass through with their variant intact, so callers can still tell
  // Conflict from NotFound. Only a reply that does not fit its record is turned into Other, with
  // the "bad response: " prefix.
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto record = decode(*value);
  if (!record) co_return std::unexpected(TagError::other(ErrorKind::Invalid, "bad response: " + record.error().text()));
  co_return std::move(*record);
}

// Requests are built into named values before they are awaited: g++ 12 mishandles temporaries
// with destructors inside a co_await expression.
asio::awaitable<TagResult<void>> on_segment(TagClient c, std::string method, std::string prefix,
                                            std::string value, std::string suffix) {
  // The encoded value goes between prefix and suffix, and no body is sent: "POST", "/offers/",
  // "42" and "/cancel" make POST /offers/42/cancel.
  auto seg = segment(value);
  if (!seg) co_return std::unexpected(std::move(seg.error()));
  TagRequest request{std::string(method), fmt::format("{}{}{}", prefix, *seg, suffix), std::nullopt};
  co_return co_await tag_request_ok(c, std::move(request));
}

// The reply's key digits are wiped from the body, the parsed tree and the copy read out of it on
// every way out.
TagResult<ProfileKey> read_profile_key(std::string& body) {
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe_bytes(s.data(), s.size()); }
  };
  Wipe wipe_body{body};
  std::string key_hex;
  // The guard is set while key_hex is still empty. It holds a reference, so it wipes whatever the
  // string contains at scope exit, and being declared after the string it runs before the string
  // is destroyed. The body and the tree follow the same order.
  Wipe wipe_hex{key_hex};
  auto value = json::parse(body);
  if (!value) return std::unexpected(TagError::other(ErrorKind::Invalid, "bad response: " + value.error().text()));
  // Looks the text up again at scope exit instead of keeping a pointer to it, and does nothing
  // when the reply is not an object or has no string under "key". The tree itself is not const,
  // which is what permits writing through the cast.
  struct WipeTree {
    json::Value& v;
    ~WipeTree() {
      if (auto* obj = v.as_object())
        if (auto* k = obj->find("key"))
          if (auto* text = k->as_string()) wipe_bytes(const_cast<char*>(text->data()), text->size());
    }
  } wipe_tree{*value};
  auto reply = records::decode_profile_key_reply(*value);
  if (!reply) return std::unexpected(TagError::other(ErrorKind::Invalid, "bad response: " + reply.error().text()));
  key_hex = std::move(reply->key);
  wipe_bytes(reply->key.data(), reply->key.size());
  // The digits are decoded together with the reply's gen, and a failure here keeps the decoder's
  // message without the "bad response: " prefix.
  auto key = decode_profile_key(key_hex, reply->gen);
  if (!key) return std::unexpected(TagError::other(ErrorKind::Invalid, key.error().message));
  return std::move(*key);
}

}  // namespace

asio::awaitable<TagResult<TagProfile>> fetch_tag_profile(TagClient c) {
  TagRequest request = get("/me");
  co_return co_await decoded(c, std::move(request), decode_tag_profile);
}

asio::awaitable<TagResult<TagProfile>> claim_tag(TagClient c, std::string tag, std::string pubkey) {
  std::string body;
  json::Writer(body).begin_object().key("tag").string(tag).key("pubkey").string(pubkey).end_object();
  TagRequest request = post("/claim", std::move(body));
  co_return co_await decoded(c, std::move(request), decode_tag_profile);
}

asio::awaitable<TagResult<TagAvailability>> check_tag(TagClient c, std::string tag) {
  TagRequest request = get("/check?tag=" + percent_encode_path(tag));
  co_return co_await decoded(c, std::move(request), decode_availability);
}

asio::awaitable<TagResult<std::vector<std::string>>> suggest_tags(TagClient c, std::optional<std::string> base) {
  // Without a base the query is left off altogether; a base that is present but empty still goes
  // out as a parameter.
  std::string path = base ? "/suggest?base=" + percent_encode_path(*base) : "/suggest";
  TagRequest request = get(std::move(path));
  co_return co_await decoded(c, std::move(request), decode_suggestions);
}

// The result is decoded from the hub's reply, so the caller gets the settings the hub answered
// with, not an echo of the flag it sent.
asio::awaitable<TagResult<TagSettings>> set_tag_enabled(TagClient c, bool enabled) {
  std::string body;
  json::Writer(body).begin_object().key("enabled").boolean(enabled).end_object();
  TagRequest request = TagRequest{"PUT", "/settings", std::move(body)};
  co_return co_await decoded(c, std::move(request), decode_settings);
}

asio::awaitable<TagResult<void>> publish_tag_pubkey(TagClient c, std::string pubkey) {
  TagRequest request = post("/key", tag_body("pubkey", pubkey));
  co_return co_await tag_request_ok(c, std::move(request));
}

asio::awaitable<TagResult<TagResolution>> resolve_tag(TagClient c, std::string tag) {
  auto seg = segment(tag);
  if (!seg) co_return std::unexpected(std::move(seg.error()));
  TagRequest request = get("/resolve/" + *seg);
  co_return co_await decoded(c, std::move(request), decode_resolution);
}

asio::awaitable<TagResult<std::vector<Wire>>> list_contacts(TagClient c) {
  TagRequest request = get("/contacts");
  co_return co_await decoded(c, std::move(request), decode_contacts);
}

asio::awaitable<TagResult<void>> request_contact(TagClient c, std::string tag) {
  TagRequest request = post("/contacts/request", tag_body("tag", tag));
  co_return co_await tag_request_ok(c, std::move(request));
}

asio::awaitable<TagResult<void>> accept_contact(TagClient c, std::string tag) {
  TagRequest request = post("/contacts/accept", tag_body("tag", tag));
  co_return co_await tag_request_ok(c, std::move(request));
}

asio::awaitable<TagResult<void>> decline_contact(TagClient c, std::string tag) {
  TagRequest request = post("/contacts/decline", tag_body("tag", tag));
  co_return co_await tag_request_ok(c, std::move(request));
}

// Removing "ann" sends DELETE /contacts/ann, while removing "accept" sends POST /contacts/decline
// with {"tag":"accept"}. The comparison is exact, so it depends on the tag being canonical
// already.
asio::awaitable<TagResult<void>> remove_contact(TagClient c, std::string tag) {
  // The hub's own POST routes under /contacts/ take these paths (a DELETE there is 405), so the
  // handles that spell them are removed by the decline, which removes the same pair of rows.
  if (tag == "request" || tag == "accept" || tag == "decline") co_return co_await decline_contact(c, std::move(tag));
  co_return co_await on_segment(c, "DELETE", "/contacts/", tag, "");
}

asio::awaitable<TagResult<Created>> create_tag_offer(TagClient c, std::string to,
                                                     std::vector<TagFile> files, std::uint64_t total_bytes) {
  // One five-byte file for "ann" gives {"to":"ann","files":[{"n":"a.txt","s":5}],"totalBytes":5}.
  // The total is sent as the caller gave it and is not summed from the files here, so the two have
  // to be kept in step by the caller.
  std::string body;
  json::Writer w(body);
  w.begin_object().key("to").string(to).key("files").begin_array();
  for (const auto& f : files) w.begin_object().key("n").string(f.name).key("s").integer(f.size).end_object();
  w.end_array().key("totalBytes").integer(total_bytes).end_object();
  TagRequest request = post("/offers", std::move(body));
  co_return co_await decoded(c, std::move(request), decode_created);
}

asio::awaitable<TagResult<TagOffers>> list_tag_offers(TagClient c) {
  TagRequest request = get("/offers");
  co_return co_await decoded(c, std::move(request), decode_offers);
}

asio::awaitable<TagResult<AcceptResult>> accept_tag_offer(TagClient c, std::string id, bool also_trust) {
  auto seg = segment(id);
  if (!seg) co_return std::unexpected(std::move(seg.error()));
  std::string body;
  // The flag is written when false too, so the hub is told the choice explicitly either way.
  json::Writer(body).begin_object().key("alsoTrust").boolean(also_trust).end_object();
  TagRequest request = post("/offers/" + *seg + "/accept", std::move(body));
  co_return co_await decoded(c, std::move(request), decode_accept_result);
}

asio::awaitable<TagResult<void>> decline_tag_offer(TagClient c, std::string id) {
  co_return co_await on_segment(c, "POST", "/offers/", id, "/decline");
}

asio::awaitable<TagResult<void>> cancel_tag_offer(TagClient c, std::string id) {
  co_return co_await on_segment(c, "POST", "/offers/", id, "/cancel");
}

asio::awaitable<TagResult<void>> complete_offer(TagClient c, std::string id) {
  co_return co_await on_segment(c, "POST", "/offers/", id, "/complete");
}

asio::awaitable<TagResult<SentMessage>> send_message(TagClient c, std::string to, std::string body) {
  // `body` is already the message text, so the JSON document wrapped around it needs a name of its
  // own.
  std::string json_body;
  json::Writer(json_body).begin_object().key("to").string(to).key("body").string(body).end_object();
  TagRequest request = post("/messages", std::move(json_body));
  co_return co_await decoded(c, std::move(request), decode_sent_message);
}

asio::awaitable<TagResult<std::vector<ChatMessage>>> list_messages(TagClient c, std::string peer,
                                                                   std::optional<std::int64_t> before,
                                                                   std::optional<std::int64_t> limit) {
  // The two bounds are added independently, so either may appear alone. Peer "ann" with before 90
  // and limit 20 gives /messages?peer=ann&before=90&limit=20.
  std::string path = "/messages?peer=" + percent_encode_path(peer);
  if (before) path += fmt::format("&before={}", *before);
  if (limit) path += fmt::format("&limit={}", *limit);
  TagRequest request = get(std::move(path));
  co_return co_await decoded(c, std::move(request), decode_messages);
}

asio::awaitable<TagResult<void>> delete_message(TagClient c, std::string id) {
  co_return co_await on_segment(c, "POST", "/messages/", id, "/delete");
}

// Uses tag_request rather than decoded so that the raw reply stays in this frame. read_profile_key
// takes it by mutable reference and overwrites it, which means the body must not be used after
// that call.
asio::awaitable<TagResult<ProfileKey>> fetch_profile_key(TagClient c) {
  TagRequest request = get("/profile-key");
  auto response = co_await tag_request(c, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(TagError::other(ErrorKind::Invalid, "bad response: " + body.error().message));
  co_return read_profile_key(*body);
}

// Tests the variant and not the kind, because Taken carries the kind Conflict as well.
bool offer_not_open(const TagError& e) { return e.variant == TagError::Variant::Conflict; }

asio::awaitable<void> report_offer_complete(TagClient c, std::string id) {
  auto done = co_await complete_offer(c, id);
  // An error is looked at only when there is one: `done` must be checked before done.error() is
  // read.
  if (!done && !offer_not_open(done.error())) {
    const std::string line = "[tag] offer_complete failed: " + done.error().display() + "\n";
    write_notice(line);
  }
}

// Returns without waiting for the report. The client is made here, before the task starts, so
// signal_url is read while the caller's view is still valid, and the id is moved into the
// coroutine's own parameter. The task is detached, so the caller gets no result, and the report
// goes out only while `ex` is being run.
void spawn_offer_complete(const asio::any_io_executor& ex, std::string_view signal_url, std::string id) {
  asio::co_spawn(ex, report_offer_complete(tag_client(signal_url), std::move(id)), asio::detached);
}

}  // namespace quarn::tag
