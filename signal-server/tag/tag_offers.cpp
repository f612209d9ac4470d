// The offer routes: offering files to a handle (stored under the sender's row lock, then pushed),
// the four answers (each one conditional statement, the other party told after it), the two lists
// of open offers, and the files summary an offer stores.

#include <algorithm>
#include <cstdint>
#include <limits>

#include <pqxx/result>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal/records/tag.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::size_t OFFER_MAX_FILES = 100;
constexpr std::size_t FILE_NAME_MAX_CHARS = 255;
constexpr std::int64_t SENDER_OUTSTANDING_LIMIT = 32;
constexpr std::int64_t RECIPIENT_OPEN_LIMIT = 256;
constexpr std::int64_t STORED_TOTAL_MAX = std::numeric_limits<std::int64_t>::max();

StringResponse offer_not_available() { return json_error_reply(409, "offer not available"); }

struct OfferCreateReq {
  std::string to;
  std::vector<TagFile> files;
  std::uint64_t total_bytes = 0;
};

json::JsonResult<TagFile> read_offer_file(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"n", "s"};
  auto r = json::RecordReader::open(v, "OfferFileReq", FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  TagFile out;
  r->text(0, out.name).uint(1, out.size);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::JsonResult<std::vector<TagFile>> read_offer_files(const json::Value& v) {
  const json::Array* list = v.as_array();
  if (!list)
    return json::json_fail(json::ErrorCode::InvalidType, "invalid type: " + json::describe(v) + ", expected a sequence");
  std::vector<TagFile> out;
  out.reserve(list->size());
  for (const json::Value& e : *list) {
    auto file = read_offer_file(e);
    if (!file) return std::unexpected(std::move(file.error()));
    out.push_back(std::move(*file));
  }
  return out;
}

json::JsonResult<OfferCreateReq> read_create_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"to", "files", "totalBytes"};
  auto r = json::RecordReader::open(v, "OfferCreateReq", FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  OfferCreateReq out;
  r->text(0, out.to).custom(1, out.files, read_offer_files).uint(2, out.total_bytes);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::JsonResult<bool> read_accept_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"alsoTrust"};
  auto r = json::RecordReader::open(v, "OfferAcceptReq", FIELDS, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  bool also_trust = false;
  r->boolean(0, also_trust);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return also_trust;
}

// Names come from parsed JSON, so they are valid UTF-8 and every step finds a character.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n)
    if (next_code_point(text, i) < 0) ++i;
  return n;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t saturating_expiry(std::int64_t now, std::int64_t ttl) {
  return ttl > STORED_TOTAL_MAX - now ? STORED_TOTAL_MAX : now + ttl;
}

std::string text_or_empty(const pqxx::field& f) { return f.is_null() ? std::string() : f.as<std::string>(); }

struct Sender {
  std::string tag;
  std::string pubkey;  // empty when none
};

enum class Booked { Stored, SenderFull, InboxFull };

struct NewOffer {
  std::string id;
  std::string sender;
  std::string recipient;
  std::string summary;
  std::int32_t file_count = 0;
  std::int64_t total = 0;
  std::int64_t now = 0;
  std::int64_t expires_at = 0;
};

// The sender's row stays locked from the first count to the commit, so one sender's creations
// queue here and each counts what the ones before it stored.
Booked book_offer(pqxx::work& tx, const NewOffer& o) {
  tx.exec_params("SELECT 1 FROM tag_users WHERE user_sub = $1 FOR UPDATE", o.sender);
  const auto outstanding = tx.exec_params(
      "SELECT COUNT(*) FROM tag_offers WHERE sender_sub = $1 AND (state = 'accepted' OR "
      "(state IN ('created','delivered') AND expires_at > $2))",
      o.sender, o.now);
  if (outstanding[0][0].as<std::int64_t>() >= SENDER_OUTSTANDING_LIMIT) return Booked::SenderFull;
  const auto waiting = tx.exec_params(
      "SELECT COUNT(*) FROM tag_offers WHERE recipient_sub = $1 AND state IN ('created','delivered') AND "
      "expires_at > $2",
      o.recipient, o.now);
  if (waiting[0][0].as<std::int64_t>() >= RECIPIENT_OPEN_LIMIT) return Booked::InboxFull;
  tx.exec_params(
      "INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, room_token, "
      "created_at, updated_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, 'created', NULL, $7, $7, $8)",
      o.id, o.sender, o.recipient, o.summary, o.file_count, o.total, o.now, o.expires_at);
  tx.commit();
  return Booked::Stored;
}

// The frame, the store and the caller's handle, as every answer starts. The handle is read before
// the answer changes anything, so a failed read leaves the offer as it was.
struct Answering {
  TagFrame frame;
  TagConn conn;
  std::string handle;  // empty when the caller holds none
  std::string id;
  std::int64_t now = 0;
};

asio::awaitable<Result<Answering>> begin_answer(HubRequest& req, std::string_view event) {
  std::string id = req.param("id") ? *req.param("id") : std::string();
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  const auto sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  auto own = co_await own_tag_lookup(*conn, sub, frame->tags->seams);
  if (!own) co_return std::unexpected(tag_db_error(event, sub, own.error()));
  Answering out{std::move(*frame), std::move(*conn), own->value_or(std::string()), std::move(id), now};
  co_return out;
}

// What an answer tells the other party; an empty `from` (a caller without a handle) is left out.
TagEvent answer_event(std::string_view kind, const std::string& id, const std::string& from,
                      const std::string& room = {}) {
  TagEvent event;
  event.kind = std::string(kind);
  event.id = id;
  event.from = from;
  event.room = room;
  return event;
}

// Decline and cancel: one party ends an open offer, whatever its expiry, and the other is told.
asio::awaitable<StringResponse> end_open_offer(HubRequest& req, std::string_view event, const char* sql,
                                               std::string_view kind) {
  auto a = co_await begin_answer(req, event);
  if (!a) co_return error_reply(a.error());
  const auto& sub = a->frame.caller.sub;
  auto end = [sql, id = a->id, sub, now = a->now](pqxx::nontransaction& tx) -> std::optional<std::string> {
    const auto rows = tx.exec_params(sql, id, sub, now);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    return rows[0][0].as<std::string>();
  };
  auto other = co_await tag_exec(a->conn, std::move(end));
  if (!other) co_return db_error_reply(event, sub, other.error());
  if (!*other) co_return offer_not_available();
  const auto told = answer_event(kind, a->id, a->handle);
  (void)co_await push_tag_event(*req.state, **other, told);
  co_return json_reply(200, "{}");
}

struct Accepted {
  std::string sender;
  std::string room;
};

// Both trust rows or neither, so no message rule ever meets trust on one side only. The rows go in
// the byte order of their keys, as a contact request writes them, so the two never deadlock.
void trust_each_other(pqxx::work& tx, const std::string& caller, const std::string& sender, std::int64_t now,
                      const TagSeams& seams) {
  std::pair<const std::string*, const std::string*> rows[] = {{&caller, &sender}, {&sender, &caller}};
  const auto key = [](const auto& r) { return std::pair<std::string_view, std::string_view>(*r.first, *r.second); };
  if (key(rows[1]) < key(rows[0])) std::swap(rows[0], rows[1]);
  const char* const seam[] = {"trust_first_row", "trust_second_row"};
  for (std::size_t i = 0; i < 2; ++i) {
    seams(seam[i]);
    tx.exec_params(
        "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) VALUES ($1, $2, 'trusted', $3, $3) "
        "ON CONFLICT (owner_sub, peer_sub) DO UPDATE SET state = 'trusted', updated_at = $3",
        *rows[i].first, *rows[i].second, now);
  }
  tx.commit();
}

struct Incoming {
  std::string id;
  std::string from;
  std::optional<std::string> from_key;
  std::string files_json;
  std::int64_t total = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  bool is_contact = false;
};

struct Outgoing {
  std::string id;
  std::string to;
  std::int64_t total = 0;
  std::string state;
  std::optional<std::string> room;
};

struct Lists {
  std::vector<Incoming> incoming;
  std::vector<Outgoing> outgoing;
};

// Three statements, each on its own: the incoming list, the delivered mark only when that list holds
// something and will be shown (a HEAD request shows nothing), then the outgoing list. A failure
// ends the read where it happens.
Lists read_lists(pqxx::nontransaction& tx, const std::string& sub, std::int64_t now, bool shown) {
  Lists out;
  for (const auto& r : tx.exec_params(
           "SELECT o.id, u.tag, u.pubkey, o.files_json, o.total_bytes, o.created_at, o.expires_at, EXISTS (SELECT 1 "
           "FROM tag_contacts c WHERE c.owner_sub = o.recipient_sub AND c.peer_sub = o.sender_sub AND c.state = "
           "'trusted') FROM tag_offers o JOIN tag_users u ON u.user_sub = o.sender_sub WHERE o.recipient_sub = $1 AND "
           "o.state IN ('created','delivered') AND o.expires_at > $2 ORDER BY o.created_at, o.id",
           sub, now)) {
    out.incoming.push_back({r[0].as<std::string>(), r[1].as<std::string>(),
                            r[2].is_null() ? std::nullopt : std::optional(r[2].as<std::string>()),
                            r[3].as<std::string>(), r[4].as<std::int64_t>(), r[5].as<std::int64_t>(),
                            r[6].as<std::int64_t>(), r[7].as<bool>()});
  }
  if (shown && !out.incoming.empty())
    tx.exec_params(
        "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE recipient_sub = $1 AND state = 'created' "
        "AND expires_at > $2",
        sub, now);
  for (const auto& r : tx.exec_params(
           "SELECT o.id, u.tag, o.total_bytes, o.state, o.room_token FROM tag_offers o JOIN tag_users u ON "
           "u.user_sub = o.recipient_sub WHERE o.sender_sub = $1 AND (o.state = 'accepted' OR (o.state IN "
           "('created','delivered') AND o.expires_at > $2)) ORDER BY o.created_at, o.id",
           sub, now)) {
    auto state = r[3].as<std::string>();
    std::optional<std::string> room;
    if (state == "accepted" && !r[4].is_null()) room = r[4].as<std::string>();
    out.outgoing.push_back({r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::int64_t>(),
                            std::move(state), std::move(room)});
  }
  return out;
}

records::TagOffers offers_of(const Lists& lists) {
  records::TagOffers offers;
  for (const auto& o : lists.incoming) {
    // A summary that does not read shows as no files; the offer and its total still stand.
    offers.incoming.push_back(records::IncomingOffer{o.id, o.from, o.from_key,
                                                     decode_tag_file(o.files_json).value_or(std::vector<TagFile>{}),
                                                     static_cast<std::uint64_t>(o.total), o.is_contact, o.created_at,
                                                     o.expires_at});
  }
  for (const auto& o : lists.outgoing)
    offers.outgoing.push_back(records::OutgoingOffer{o.id, o.to, static_cast<std::uint64_t>(o.total), o.state, o.room, 0});
  return offers;
}

}  // namespace

Result<std::string> write_files_summary(std::span<const TagFile> files) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const TagFile& f : files) w.begin_object().key("n").string(f.name).key("s").integer(f.size).end_object();
  w.end_array();
  if (out.size() > TAG_FILES_SUMMARY_MAX_BYTES) return fail(ErrorKind::Invalid, "files summary too large");
  return out;
}

asio::awaitable<StringResponse> tag_offer_create(HubRequest& req, OfferCreateReq offer) {
  auto frame = tag_frame_begin(req, TAG_OFFER_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());

  auto read_sender = [sub](pqxx::nontransaction& tx) -> std::optional<Sender> {
    const auto rows = tx.exec_params("SELECT tag, pubkey FROM tag_users WHERE user_sub = $1", sub);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    return Sender{rows[0][0].as<std::string>(), text_or_empty(rows[0][1])};
  };
  auto sender = co_await tag_exec(*conn, std::move(read_sender));
  if (!sender) co_return db_error_reply("tag_offer_failed", sub, sender.error());
  if (!*sender) co_return json_error_reply(409, "claim a tag first");
  // Whatever the normalization objects to, the answer says no more than that nobody has it.
  auto handle = normalize_tag(offer.to);
  if (!handle) co_return json_error_reply(404, "not found");
  auto recipient = co_await reachable_user_lookup(*conn, *handle);
  if (!recipient) co_return db_error_reply("tag_offer_failed", sub, recipient.error());
  if (!*recipient) co_return json_error_reply(404, "not found");
  if (**recipient == sub) co_return json_error_reply(400, "cannot send to yourself");

  if (offer.files.empty() || offer.files.size() > OFFER_MAX_FILES) co_return json_error_reply(400, "invalid file count");
  std::uint64_t sum = 0;
  for (const TagFile& f : offer.files) {
    if (f.name.empty() || char_count(f.name) > FILE_NAME_MAX_CHARS) co_return json_error_reply(400, "invalid file name");
    sum = saturating_add(sum, f.size);
  }
  auto summary = write_files_summary(offer.files);
  if (!summary) co_return json_error_reply(400, "files summary too large");
  const std::uint64_t total = std::max(offer.total_bytes, sum);

  NewOffer row;
  row.id = random_hex_id();
  row.sender = sub;
  row.recipient = **recipient;
  row.summary = std::move(*summary);
  row.file_count = static_cast<std::int32_t>(offer.files.size());
  row.total = total > static_cast<std::uint64_t>(STORED_TOTAL_MAX) ? STORED_TOTAL_MAX : static_cast<std::int64_t>(total);
  row.now = static_cast<std::int64_t>(unix_now_seconds());
  row.expires_at = saturating_expiry(row.now, tag_offer_ttl_secs());
  auto book = [row](pqxx::work& tx) { return book_offer(tx, row); };
  auto booked = co_await tag_transact(*conn, std::move(book));
  if (!booked) co_return db_error_reply("tag_offer_failed", sub, booked.error());
  if (*booked == Booked::SenderFull) co_return json_error_reply(409, "too many outstanding offers");
  if (*booked == Booked::InboxFull) co_return json_error_reply(429, "recipient inbox full");

  TagEvent event;
  event.kind = std::string(TAG_OFFER);
  event.id = row.id;
  event.from = (*sender)->tag;
  event.files = std::move(offer.files);
  event.total_bytes = static_cast<std::uint64_t>(row.total);
  event.key = (*sender)->pubkey;
  event.expires_at = row.expires_at;
  // Delivered only when a subscription took a copy; otherwise the list or the replay shows it later.
  if (co_await push_tag_event(*req.state, row.recipient, event) > 0) {
    auto mark = [id = row.id, now = row.now](pqxx::nontransaction& tx) {
      tx.exec_params("UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE id = $1 AND state = 'created'",
                     id, now);
    };
    (void)co_await tag_exec(std::move(*conn), std::move(mark));
  }
  co_return json_reply(200, json::to_string(records::created_json({row.id, row.expires_at})));
}

const BoundHandler tag_offer_create_answer = answer_after<read_create_req, tag_offer_create>;

asio::awaitable<StringResponse> tag_offers_get(HubRequest& req) {
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  auto read = [sub, now, shown = !req.is_head()](pqxx::nontransaction& tx) { return read_lists(tx, sub, now, shown); };
  auto lists = co_await tag_exec(std::move(*conn), std::move(read));
  if (!lists) co_return db_error_reply("tag_offers_failed", sub, lists.error());
  co_return json_reply(200, json::to_string(records::offers_json(offers_of(*lists))));
}

asio::awaitable<StringResponse> tag_offer_accept(HubRequest& req, bool also_trust) {
  auto a = co_await begin_answer(req, "tag_offer_accept_failed");
  if (!a) co_return error_reply(a.error());
  const auto& sub = a->frame.caller.sub;
  // A fresh candidate every time; the row keeps the first token it ever got.
  auto accept = [id = a->id, sub, candidate = "t#" + random_hex_id(), now = a->now](
                    pqxx::nontransaction& tx) -> std::optional<Accepted> {
    const auto rows = tx.exec_params(
        "UPDATE tag_offers SET state = 'accepted', room_token = COALESCE(room_token, $3), updated_at = $4 "
        "WHERE id = $1 AND recipient_sub = $2 AND ((state IN ('created','delivered') AND expires_at > $4) OR "
        "state = 'accepted') RETURNING sender_sub, room_token",
        id, sub, candidate, now);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    return Accepted{rows[0][0].as<std::string>(), rows[0][1].as<std::string>()};
  };
  auto accepted = co_await tag_exec(a->conn, std::move(accept));
  if (!accepted) co_return db_error_reply("tag_offer_accept_failed", sub, accepted.error());
  if (!*accepted) co_return offer_not_available();
  const auto& sender = (*accepted)->sender;
  const auto& room = (*accepted)->room;

  if (also_trust) {
    auto trust = [sub, sender, now = a->now, seams = a->frame.tags->seams](pqxx::work& tx) {
      trust_each_other(tx, sub, sender, now, seams);
    };
    auto trusted = co_await tag_transact(a->conn, std::move(trust));
    if (trusted) {
      const auto told = answer_event(TAG_CONTACT_ACCEPTED, {}, a->handle);
      (void)co_await push_tag_event(*req.state, sender, told);
    } else {
      // The accept stands without the trust; the caller is not told.
      constexpr std::string_view event = "tag_accept_trust_failed";
      const auto user_id = short_hash_hex(sub);
      log_event(LogLevel::Warn, event,
                {{"event", event}, {"user_id", std::string_view(user_id)}, {"error", std::string_view(trusted.error().text)}});
    }
  }
  const auto told = answer_event(TAG_OFFER_ACCEPTED, a->id, a->handle, room);
  (void)co_await push_tag_event(*req.state, sender, told);
  const bool sender_online = co_await tag_user_online(*req.state, sender);
  co_return json_reply(200, json::to_string(records::accept_result_json({room, sender_online})));
}

const BoundHandler tag_offer_accept_answer = answer_after<read_accept_req, tag_offer_accept>;

asio::awaitable<StringResponse> tag_offer_decline(HubRequest& req) {
  co_return co_await end_open_offer(req, "tag_offer_decline_failed",
                                    "UPDATE tag_offers SET state = 'declined', updated_at = $3 WHERE id = $1 AND "
                                    "recipient_sub = $2 AND state IN ('created','delivered') RETURNING sender_sub",
                                    TAG_OFFER_DECLINED);
}

asio::awaitable<StringResponse> tag_offer_cancel(HubRequest& req) {
  co_return co_await end_open_offer(req, "tag_offer_cancel_failed",
                                    "UPDATE tag_offers SET state = 'canceled', updated_at = $3 WHERE id = $1 AND "
                                    "sender_sub = $2 AND state IN ('created','delivered') RETURNING recipient_sub",
                                    TAG_OFFER_CANCELED);
}

asio::awaitable<StringResponse> tag_offer_complete(HubRequest& req) {
  std::string id = req.param("id") ? *req.param("id") : std::string();
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  auto complete = [id = std::move(id), sub, now](pqxx::nontransaction& tx) {
    return tx
        .exec_params(
            "UPDATE tag_offers SET state = 'done', updated_at = $3 WHERE id = $1 AND state = 'accepted' AND "
            "(sender_sub = $2 OR recipient_sub = $2)",
            id, sub, now)
        .affected_rows();
  };
  auto changed = co_await tag_exec(std::move(*conn), std::move(complete));
  if (!changed) co_return db_error_reply("tag_offer_complete_failed", sub, changed.error());
  if (*changed == 0) co_return offer_not_available();
  co_return json_reply(200, "{}");
}

}  // namespace quarn::hub
