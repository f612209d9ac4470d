// The contact routes: the caller's list, asking and answering (each change one transaction, the
// other side told only after the commit), and the removal behind decline and delete.

#include <cstdint>

#include <pqxx/result>
#include <pqxx/transaction>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/tag.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal/records/tag.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Shared success body: a repeated request and the removal of an unknown handle also end here, so
// neither can be told from a change that took place.
StringResponse empty_ok() { return json_reply(200, "{}"); }

// The index given to text() is the position in FIELDS, and a wrong or missing value only surfaces
// at finish(), so `out` must not be used before that check.
json::JsonResult<std::string> read_contact_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"tag"};
  auto r = json::RecordReader::open(v, "ContactReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string out;
  r->text(0, out);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Sends one event to `subject`, naming `from` as the other side. The push result is dropped on
// purpose of the callers' order: the change is already committed, so a failed push must not turn
// the reply into an error.
asio::awaitable<void> tell(HubState& hub, std::string subject, std::string_view kind, std::string from) {
  TagEvent event;
  event.kind = std::string(kind);
  event.from = std::move(from);
  (void)co_await push_tag_event(hub, std::move(subject), event);
}

// Maps the stored spelling to the one in the reply: "pending_out" becomes "pendingOut", while
// "trusted" comes back unchanged. In that last case the view still points into the caller's row,
// so it has to be copied before the row goes away.
std::string_view listed_state(std::string_view stored) {
  if (stored == "pending_out") return "pendingOut";
  if (stored == "pending_in") return "pendingIn";
  return stored;
}

// One joined row, held between the blocking read and the presence checks. `peer_sub` is there for
// the presence check alone and is not copied into the reply.
struct ContactRow {
  std::string tag;
  std::string state;
  std::optional<std::string> pubkey;
  std::int64_t since = 0;
  std::string peer_sub;
};

// What the request transaction found or did. Only Answered and Created follow a commit, and only
// these two send an event.
enum class Asked { AlreadyAsked, AlreadyTrusted, Answered, Created };

// Both rows of the pair go, whatever their states; nobody is told.
asio::awaitable<StringResponse> remove_contact(HubRequest& req, std::string typed);

}  // namespace

// Reads the whole list in one blocking step, then asks for presence back on the coroutine, since
// tag_user_online has to be awaited. No budget is charged.
asio::awaitable<StringResponse> tag_contacts_get(HubRequest& req) {
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  // `sub` is captured by value because the body runs on the blocking pool.
  auto read = [sub](pqxx::nontransaction& tx) {
    std::vector<ContactRow> out;
    // The inner join drops a contact whose peer has no tag_users row. The handle breaks ties
    // between rows created in the same second, which keeps the order stable.
    const auto rows = tx.exec_params(
        "SELECT u.tag, c.state, u.pubkey, c.created_at, c.peer_sub FROM tag_contacts c "
        "JOIN tag_users u ON u.user_sub = c.peer_sub WHERE c.owner_sub = $1 ORDER BY c.created_at, u.tag",
        sub);
    for (const auto& row : rows) {
      out.push_back({row[0].as<std::string>(), row[1].as<std::string>(),
                     row[2].is_null() ? std::nullopt : std::optional(row[2].as<std::string>()),
                     row[3].as<std::int64_t>(), row[4].as<std::string>()});
    }
    return out;
  };
  // Gives up the handler's own reference to the connection: nothing below needs it, and the
  // presence checks may suspend once per contact.
  auto rows = co_await tag_exec(std::move(*conn), std::move(read));
  if (!rows) co_return db_error_reply("tag_contacts_failed", sub, rows.error());
  std::vector<records::Wire> contacts;
  contacts.reserve(rows->size());
  for (const auto& row : *rows) {
    // Presence is shown to mutual contacts only.
    bool online = false;
    if (row.state == "trusted") online = co_await tag_user_online(*req.state, row.peer_sub);
    contacts.push_back(records::Wire{row.tag, row.pubkey, std::string(listed_state(row.state)), row.since, online});
  }
  co_return json_reply(200, json::to_string(records::contacts_json(contacts)));
}

// The budget is charged before anything is looked up, so refused requests cost a token too. The
// caller needs a handle of their own first, because the event sent to the peer carries it.
asio::awaitable<StringResponse> tag_contact_request(HubRequest& req, std::string typed) {
  auto frame = tag_frame_begin(req, TAG_CONTACT_BUDGET);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  // Two layers: the outer result is a database failure, the inner optional is empty when the
  // account has no handle.
  auto own = co_await own_tag_lookup(*conn, sub);
  if (!own) co_return db_error_reply("tag_contact_request_failed", sub, own.error());
  if (!*own) co_return json_error_reply(409, "claim a tag first");
  // Malformed text gets the same 404 as a handle that is free, disabled or without a key.
  auto handle = normalize_tag(typed);
  if (!handle) co_return json_error_reply(404, "not found");
  auto peer = co_await reachable_user_lookup(*conn, *handle);
  if (!peer) co_return db_error_reply("tag_contact_request_failed", sub, peer.error());
  if (!*peer) co_return json_error_reply(404, "not found");
  const std::string peer_sub = **peer;
  // Compares accounts rather than handles; without it the pair's two rows would share one key.
  if (peer_sub == sub) co_return json_error_reply(400, "cannot add yourself");
  // Read once, so both rows of the pair carry the same times.
  const auto now = static_cast<std::int64_t>(unix_now_seconds());

  // Each side owns one row. When A asks B, (A, B) is pending_out and (B, A) is pending_in; if B
  // then asks A, B finds its own pending_in row and both become trusted. The early returns skip
  // the commit, having written nothing.
  auto change = [sub, peer_sub, now](pqxx::work& tx) -> Asked {
    // The lock keeps the state from changing between this read and the update below. A missing row
    // cannot be locked, which is why the inserts need an order of their own.
    const auto mine = tx.exec_params(
        "SELECT state FROM tag_contacts WHERE owner_sub = $1 AND peer_sub = $2 FOR UPDATE", sub, peer_sub);
    if (!at_most_one_row(mine).empty()) {
      const auto state = mine[0][0].as<std::string>();
      if (state == "pending_out") return Asked::AlreadyAsked;
      if (state == "trusted") return Asked::AlreadyTrusted;
      if (state == "pending_in") {
        // One statement turns both rows, so the two sides never disagree about being trusted.
        tx.exec_params(
            "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 "
            "WHERE (owner_sub = $1 AND peer_sub = $2) OR (owner_sub = $2 AND peer_sub = $1)",
            sub, peer_sub, now);
        tx.commit();
        return Asked::Answered;
      }
    }
    // Both sides insert in one byte order, so a request racing the other way waits on the same
    // first key and then finds its rows there.
    struct Row {
      const std::string* owner;
      const std::string* peer;
      std::string_view state;
    };
    // The pointers refer to the lambda's own captures, which outlive the loop.
    Row rows[] = {{&sub, &peer_sub, "pending_out"}, {&peer_sub, &sub, "pending_in"}};
    // For sub "b" and peer "a" the keys are ("b","a") and ("a","b"), so the rows are swapped; the
    // request from "a" builds them in sorted order already. Both then insert ("a","b") first and
    // cannot deadlock on each other.
    const auto key = [](const Row& r) { return std::pair<std::string_view, std::string_view>(*r.owner, *r.peer); };
    if (key(rows[1]) < key(rows[0])) std::swap(rows[0], rows[1]);
    for (const auto& r : rows) {
      // A row that is already there keeps its state and times.
      tx.exec_params(
          "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) VALUES ($1, $2, $3, $4, $4) "
          "ON CONFLICT (owner_sub, peer_sub) DO NOTHING",
          *r.owner, *r.peer, std::string(r.state), now);
    }
    tx.commit();
    return Asked::Created;
  };
  auto asked = co_await tag_transact(std::move(*conn), std::move(change));
  if (!asked) co_return db_error_reply("tag_contact_request_failed", sub, asked.error());
  switch (*asked) {
    // Asking again succeeds quietly, without a second event to the peer.
    case Asked::AlreadyAsked:
      break;
    case Asked::AlreadyTrusted:
      co_return json_error_reply(409, "already trusted");
    case Asked::Answered:
      co_await tell(*req.state, peer_sub, TAG_CONTACT_ACCEPTED, **own);
      break;
    case Asked::Created:
      co_await tell(*req.state, peer_sub, TAG_CONTACT_REQUEST, **own);
      break;
  }
  co_return empty_ok();
}

const BoundHandler tag_contact_request_answer = answer_after<read_contact_req, tag_contact_request>;

// Accepts a request the named account sent earlier. A handle nobody holds and a holder who never
// asked both read as "no pending request".
asio::awaitable<StringResponse> tag_contact_accept(HubRequest& req, std::string typed) {
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  auto own = co_await own_tag_lookup(*conn, sub);
  if (!own) co_return db_error_reply("tag_contact_accept_failed", sub, own.error());
  if (!*own) co_return json_error_reply(409, "claim a tag first");
  auto handle = normalize_tag(typed);
  if (!handle) co_return json_error_reply(400, "invalid tag");
  // The asker may have disabled the handle or dropped the key since; the answer still stands.
  auto peer = co_await holder_lookup(*conn, *handle);
  if (!peer) co_return db_error_reply("tag_contact_accept_failed", sub, peer.error());
  if (!*peer) co_return json_error_reply(409, "no pending request");
  const std::string peer_sub = **peer;
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  auto change = [sub, peer_sub, now](pqxx::work& tx) {
    // The state test sits in the UPDATE itself, so check and change are one step: of two accepts
    // at once, the later one matches no row. It also stops a caller from accepting a request they
    // sent, whose row is pending_out.
    const auto mine = tx.exec_params(
        "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 "
        "WHERE owner_sub = $1 AND peer_sub = $2 AND state = 'pending_in'",
        sub, peer_sub, now);
    if (mine.affected_rows() == 0) return false;
    // The arguments are turned round to write the peer's row. It normally exists as pending_out
    // and keeps its created_at; if it is gone, it is created as trusted.
    tx.exec_params(
        "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) VALUES ($1, $2, 'trusted', $3, $3) "
        "ON CONFLICT (owner_sub, peer_sub) DO UPDATE SET state = 'trusted', updated_at = $3",
        peer_sub, sub, now);
    tx.commit();
    return true;
  };
  auto accepted = co_await tag_transact(std::move(*conn), std::move(change));
  if (!accepted) co_return db_error_reply("tag_contact_accept_failed", sub, accepted.error());
  if (!*accepted) co_return json_error_reply(409, "no pending request");
  co_await tell(*req.state, peer_sub, TAG_CONTACT_ACCEPTED, **own);
  co_return empty_ok();
}

const BoundHandler tag_contact_accept_answer = answer_after<read_contact_req, tag_contact_accept>;

namespace {

// Can be repeated freely: an unknown handle or a pair without rows still gives success, as the
// number of deleted rows is not looked at. holder_lookup is used so that a peer with a disabled
// handle can still be removed.
asio::awaitable<StringResponse> remove_contact(HubRequest& req, std::string typed) {
  auto frame = tag_frame_begin(req, std::nullopt);
  if (!frame) co_return error_reply(frame.error());
  const auto& sub = frame->caller.sub;
  auto conn = co_await tag_schema_init(frame->tags, sub);
  if (!conn) co_return error_reply(conn.error());
  auto handle = normalize_tag(typed);
  if (!handle) co_return json_error_reply(400, "invalid tag");
  auto holder = co_await holder_lookup(*conn, *handle);
  if (!holder) co_return db_error_reply("tag_contact_remove_failed", sub, holder.error());
  if (!*holder) co_return empty_ok();
  // A single DELETE is atomic in autocommit, so the pair cannot be left half removed and no commit
  // is needed.
  auto drop = [sub, peer_sub = **holder](pqxx::nontransaction& tx) {
    tx.exec_params(
        "DELETE FROM tag_contacts WHERE (owner_sub = $1 AND peer_sub = $2) OR (owner_sub = $2 AND peer_sub = $1)", sub,
        peer_sub);
  };
  auto dropped = co_await tag_exec(std::move(*conn), std::move(drop));
  if (!dropped) co_return db_error_reply("tag_contact_remove_failed", sub, dropped.error());
  co_return empty_ok();
}

}  // namespace

// Takes the handle from the body and does not test for a pending request, so declining a trusted
// contact ends it as well.
asio::awaitable<StringResponse> tag_contact_decline(HubRequest& req, std::string typed) {
  co_return co_await remove_contact(req, std::move(typed));
}

const BoundHandler tag_contact_decline_answer = answer_after<read_contact_req, tag_contact_decline>;

// Takes the handle from the path; an absent parameter becomes empty text and meets the same
// normalize_tag check.
asio::awaitable<StringResponse> tag_contact_delete(HubRequest& req) {
  std::string typed = req.param("tag") ? *req.param("tag") : std::string();
  co_return co_await remove_contact(req, std::move(typed));
}

}  // namespace quarn::hub
