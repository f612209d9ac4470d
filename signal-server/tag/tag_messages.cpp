// The message routes between trusted contacts: sending (stored, then pushed to the recipient's
// subscriptions), reading a conversation page by page, and deleting one message for both sides.
// The three draw on one budget per caller.

#include <algorithm>
#include <cstdint>

#include <pqxx/result>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal/records/tag.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::size_t MESSAGE_MAX_BYTES = 4096;
constexpr std::int64_t MAILBOX_LIMIT = 500;
constexpr std::int64_t PAGE_DEFAULT = 50;
constexpr std::int64_t PAGE_MAX = 200;

struct MessageSendReq {
  std::string to;
  std::string body;
};

json::JsonResult<MessageSendReq> read_send_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"to", "body"};
  auto r = json::RecordReader::open(v, "MessageSendReq", FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  MessageSendReq out;
  r->text(0, out.to).text(1, out.body);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// GET /tag/messages?peer= (required), before=, limit=, peek=.
struct HistoryQuery {
  std::string peer;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;
  std::optional<std::uint8_t> peek;
};

Result<HistoryQuery> read_history_query(std::string_view raw) {
  HistoryQuery q;
  QueryDecoder query(raw);
  query.required_text("peer", q.peer).number("before", q.before).number("limit", q.limit).number("peek", q.peek);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  return q;
}

// Only Unicode white space (bytes that are not UTF-8 count as something).
bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const long cp = next_code_point(text, i);
    if (cp < 0 || !is_white_space(static_cast<std::uint32_t>(cp))) return false;
  }
  return true;
}

enum class Mailbox { Stored, NotTrusted, Full };

struct Entry {
  std::string id;
  std::int64_t seq = 0;
  bool out = false;
  std::string body;
  std::int64_t ts = 0;
};

// {1,2,3}: a bound array of the page's own numbers.
std::string bigint_array(const std::vector<std::int64_t>& seqs) {
  std::string out = "{";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(seqs[i]);
  }
  out += '}';
  return out;
}

}  // namespace

asio::awaitable<StringResponse> tag_message_send(HubRequest& req, MessageSendReq send) {
  auto frame = tag_frame_begin(req, TAG_MESSAGE_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  if (blank(send.body)) co_return json_error_reply(400, "empty message");
  if (send.body.size() > MESSAGE_MAX_BYTES) co_return json_error_reply(400, "message too long");
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  auto own = co_await own_tag_lookup(*conn, sub);
  if (!own) co_return db_error_reply("tag_message_send_failed", sub, own.error());
  if (!*own) co_return json_error_reply(409, "claim a tag first");
  // A malformed handle cannot be a contact: the refusal says no more than that.
  auto handle = normalize_tag(send.to);
  if (!handle) co_return json_error_reply(409, "not a trusted contact");
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  const auto id = random_hex_id();
  std::string recipient;
  auto store = [sub, tag = *handle, body = send.body, now, id, &recipient](pqxx::nontransaction& tx) {
    const auto peer = tx.exec_params(
        "SELECT c.peer_sub FROM tag_contacts c JOIN tag_users u ON u.user_sub = c.peer_sub "
        "WHERE c.owner_sub = $1 AND u.tag = $2 AND c.state = 'trusted'",
        sub, tag);
    if (at_most_one_row(peer).empty()) return Mailbox::NotTrusted;
    recipient = peer[0][0].as<std::string>();
    const auto waiting = tx.exec_params(
        "SELECT COUNT(*) FROM tag_messages WHERE sender_sub = $1 AND recipient_sub = $2 AND delivered_at IS NULL", sub,
        recipient);
    if (waiting[0][0].as<std::int64_t>() >= MAILBOX_LIMIT) return Mailbox::Full;
    tx.exec_params(
        "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
        "VALUES ($1, $2, $3, $4, $5, NULL)",
        id, sub, recipient, body, now);
    return Mailbox::Stored;
  };
  auto stored = co_await tag_exec(*conn, std::move(store));
  if (!stored) co_return db_error_reply("tag_message_send_failed", sub, stored.error());
  if (*stored == Mailbox::NotTrusted) co_return json_error_reply(409, "not a trusted contact");
  if (*stored == Mailbox::Full) co_return json_error_reply(429, "recipient mailbox full");

  TagEvent event;
  event.kind = std::string(TAG_MESSAGE);
  event.id = id;
  event.from = **own;
  event.body = send.body;
  event.ts = now;
  // Delivered only when a subscription took a copy; otherwise the next read or replay carries it.
  if (co_await push_tag_event(*req.state, recipient, event) > 0) {
    auto mark = [id, now](pqxx::nontransaction& tx) {
      tx.exec_params("UPDATE tag_messages SET delivered_at = $2 WHERE id = $1 AND delivered_at IS NULL", id, now);
    };
    (void)co_await tag_exec(std::move(*conn), std::move(mark));
  }
  co_return json_reply(200, json::to_string(records::sent_message_json({id, now})));
}

const BoundHandler tag_message_send_answer = answer_after<read_send_req, tag_message_send>;

asio::awaitable<StringResponse> tag_message_history(HubRequest& req, HistoryQuery q) {
  const std::string& typed = q.peer;
  const std::optional<std::int64_t>& before = q.before;
  const std::optional<std::int64_t>& limit = q.limit;
  const std::optional<std::uint8_t>& peek = q.peek;
  auto frame = tag_frame_begin(req, TAG_MESSAGE_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  const auto nothing = [] { return json_reply(200, R"({"messages":[]})"); };
  auto handle = normalize_tag(typed);
  if (!handle) co_return nothing();
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  auto peer = co_await holder_lookup(*conn, *handle);
  if (!peer) co_return db_error_reply("tag_message_history_failed", sub, peer.error());
  if (!*peer) co_return nothing();
  const std::int64_t page = limit ? std::clamp<std::int64_t>(*limit, 1, PAGE_MAX) : PAGE_DEFAULT;
  auto read = [sub, peer_sub = **peer, before, page](pqxx::nontransaction& tx) {
    std::vector<Entry> out;
    const auto rows = tx.exec_params(
        "SELECT id, seq, sender_sub, body, created_at FROM tag_messages "
        "WHERE ((sender_sub = $1 AND recipient_sub = $2) OR (sender_sub = $2 AND recipient_sub = $1)) "
        "AND ($3::BIGINT IS NULL OR seq < $3) ORDER BY seq DESC LIMIT $4",
        sub, peer_sub, before, page);
    for (const auto& row : rows) {
      out.push_back({row[0].as<std::string>(), row[1].as<std::int64_t>(), row[2].as<std::string>() == sub,
                     row[3].as<std::string>(), row[4].as<std::int64_t>()});
    }
    return out;
  };
  auto entries = co_await tag_exec(*conn, std::move(read));
  if (!entries) co_return db_error_reply("tag_message_history_failed", sub, entries.error());

  // A read marks what it showed: the incoming rows of this page, nothing outside it.
  std::vector<std::int64_t> shown;
  for (const auto& e : *entries)
    if (!e.out) shown.push_back(e.seq);
  if ((!peek || *peek == 0) && !shown.empty()) {
    const auto now = static_cast<std::int64_t>(unix_now_seconds());
    auto mark = [sub, peer_sub = **peer, seqs = bigint_array(shown), now](pqxx::nontransaction& tx) {
      tx.exec_params(
          "UPDATE tag_messages SET delivered_at = $3 WHERE recipient_sub = $1 AND sender_sub = $2 "
          "AND delivered_at IS NULL AND seq = ANY($4::BIGINT[])",
          sub, peer_sub, now, seqs);
    };
    (void)co_await tag_exec(std::move(*conn), std::move(mark));
  }

  std::vector<records::ChatMessage> messages;
  messages.reserve(entries->size());
  for (const auto& e : *entries) messages.push_back(records::ChatMessage{e.id, e.seq, e.out, e.body, e.ts});
  co_return json_reply(200, json::to_string(records::messages_json(messages)));
}

const BoundHandler tag_message_history_answer = answer_after<read_history_query, tag_message_history>;

asio::awaitable<StringResponse> tag_message_delete(HubRequest& req) {
  const std::string id = req.param("id") ? *req.param("id") : std::string();
  auto frame = tag_frame_begin(req, TAG_MESSAGE_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  auto own = co_await own_tag_lookup(*conn, sub);
  if (!own) co_return db_error_reply("tag_message_delete_failed", sub, own.error());
  if (!*own) co_return json_error_reply(409, "claim a tag first");
  auto drop = [sub, id](pqxx::nontransaction& tx) -> std::optional<std::string> {
    const auto rows = tx.exec_params(
        "DELETE FROM tag_messages WHERE id = $1 AND (sender_sub = $2 OR recipient_sub = $2) "
        "RETURNING sender_sub, recipient_sub",
        id, sub);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    const auto sender = rows[0][0].as<std::string>();
    return sender == sub ? rows[0][1].as<std::string>() : sender;
  };
  auto other = co_await tag_exec(std::move(*conn), std::move(drop));
  if (!other) co_return db_error_reply("tag_message_delete_failed", sub, other.error());
  if (*other) {
    TagEvent event;
    event.kind = std::string(TAG_MESSAGE_DELETED);
    event.id = id;
    event.from = **own;
    (void)co_await push_tag_event(*req.state, **other, event);
  }
  co_return json_reply(200, "{}");
}

}  // namespace quarn::hub
