// The tag service's database work for the signalling side: the replay of pending events to a
// connection that subscribes, the admission to an accepted offer's room, and the tag half of an
// account's erasure.
#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/clock.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/tag_events.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// The accessor's refusal as the signalling side words it: its status and reason phrase.
std::string unavailable_text(std::string_view prefix, const Error& refusal) {
  // With the prefix "quarntag " and a refusal that status_for maps to 503, the text reads
  // "quarntag db unavailable (503 Service Unavailable)".
  const auto status = status_for(refusal);
  return fmt::format("{}db unavailable ({} {})", prefix, status,
                     std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
}

// Carries kind and text over unchanged, so a failed statement reaches the caller as the same Error
// type as a failed connection.
Error error_of(const PgError& e) { return Error(e.kind, e.text); }

// A text[] literal, each element quoted, so any id survives as itself.
std::string text_array(const std::vector<std::string>& items) {
  // The ids a"b and c become {"a\"b","c"}, and an empty list becomes {}. Quoting keeps a comma, a
  // brace or the bare word NULL inside an id from being read as array syntax.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (const char c : items[i]) {
      // Inside a quoted array element only the quote and the backslash are special to PostgreSQL,
      // so these two get a backslash in front.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// pqxx throws when a NULL field is converted to a string, so a nullable column is read through
// here and NULL becomes "".
std::string text_or_empty(const pqxx::field& f) { return f.is_null() ? std::string() : f.as<std::string>(); }

// The order of the vector is the order of sending: contact requests, open offers, accepted offers,
// messages. Since replay_tag_events stops at the first refused frame, the earlier kinds get the
// queue's room first. The four statements run without a transaction around them, so they need not
// see the same state of the tables.
std::vector<TagEvent> read_pending(pqxx::nontransaction& tx, const std::string& subject, std::int64_t now) {
  std::vector<TagEvent> events;
  // These events carry no id and nothing marks them, so a request is replayed on each subscription
  // for as long as its row stays 'pending_in'.
  for (const auto& r : tx.exec_params("SELECT u.tag FROM tag_contacts c JOIN tag_users u ON u.user_sub = c.peer_sub "
                                      "WHERE c.owner_sub = $1 AND c.state = 'pending_in' ORDER BY c.created_at, u.tag",
                                      subject))
    events.push_back(TagEvent{.kind = std::string(TAG_CONTACT_REQUEST), .from = r[0].as<std::string>(), .replay = true});
  // An offer already 'delivered' is read again too, so it returns on each subscription until its
  // state changes or it expires. The bound is strict: an offer whose expires_at equals now is left
  // out.
  for (const auto& r :
       tx.exec_params("SELECT o.id, u.tag, u.pubkey, o.files_json, o.total_bytes, o.expires_at FROM tag_offers o "
                      "JOIN tag_users u ON u.user_sub = o.sender_sub WHERE o.recipient_sub = $1 AND o.state IN "
                      "('created','delivered') AND o.expires_at > $2 ORDER BY o.created_at, o.id",
                      subject, now)) {
    // The column is signed and the event field is not. A stored -1 would turn into
    // 18446744073709551615 in the cast, so anything below zero becomes 0.
    const auto total = r[4].as<std::int64_t>();
    // A files_json that does not decode gives an offer with an empty file list instead of failing
    // the whole replay.
    events.push_back(TagEvent{.kind = std::string(TAG_OFFER),
                              .id = r[0].as<std::string>(),
                              .from = r[1].as<std::string>(),
                              .files = decode_tag_file(r[3].as<std::string>()).value_or(std::vector<TagFile>{}),
                              .total_bytes = total > 0 ? static_cast<std::uint64_t>(total) : 0,
                              .key = text_or_empty(r[2]),
                              .expires_at = r[5].as<std::int64_t>(),
                              .replay = true});
  }
  // Here the subject is the sender, so .from names the recipient who accepted. Expiry plays no
  // part in this read.
  for (const auto& r : tx.exec_params("SELECT o.id, u.tag, o.room_token FROM tag_offers o JOIN tag_users u ON "
                                      "u.user_sub = o.recipient_sub WHERE o.sender_sub = $1 AND o.state = 'accepted' "
                                      "ORDER BY o.updated_at, o.id",
                                      subject))
    events.push_back(TagEvent{.kind = std::string(TAG_OFFER_ACCEPTED),
                              .id = r[0].as<std::string>(),
                              .from = r[1].as<std::string>(),
                              .room = text_or_empty(r[2]),
                              .replay = true});
  // Descending order with the limit keeps the newest undelivered messages. With a limit of 3 and
  // seq 1 to 5 waiting, the rows are 5, 4, 3 and the events go out as 3, 4, 5; 1 and 2 stay
  // undelivered for a later replay.
  const auto messages = tx.exec_params(
      "SELECT m.id, u.tag, m.body, m.created_at FROM tag_messages m JOIN tag_users u ON u.user_sub = m.sender_sub "
      "WHERE m.recipient_sub = $1 AND m.delivered_at IS NULL ORDER BY m.seq DESC LIMIT $2",
      subject, TAG_REPLAY_MESSAGES);
  // Newest first from the database; the oldest of them goes first.
  for (auto r = messages.rbegin(); r != messages.rend(); ++r)
    events.push_back(TagEvent{.kind = std::string(TAG_MESSAGE),
                              .id = (*r)[0].as<std::string>(),
                              .from = (*r)[1].as<std::string>(),
                              .body = (*r)[2].as<std::string>(),
                              .ts = (*r)[3].as<std::int64_t>(),
                              .replay = true});
  return events;
}

// Delivered means queued: only the ids that went out are marked.
void mark_delivered(pqxx::nontransaction& tx, const std::string& subject, std::int64_t now,
                    const std::vector<std::string>& offers, const std::vector<std::string>& messages) {
  // The state test is repeated because an offer may have been accepted or cancelled since it was
  // read, and must not fall back to 'delivered'. It also leaves updated_at alone on offers that
  // were delivered before.
  if (!offers.empty())
    tx.exec_params("UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE recipient_sub = $1 AND "
                   "state = 'created' AND expires_at > $2 AND id = ANY($3::text[])",
                   subject, now, text_array(offers));
  // The NULL test keeps the first delivery time if another connection of the same subject marked
  // the message in the meantime.
  if (!messages.empty())
    tx.exec_params("UPDATE tag_messages SET delivered_at = $2 WHERE recipient_sub = $1 AND delivered_at IS NULL "
                   "AND id = ANY($3::text[])",
                   subject, now, text_array(messages));
}

}  // namespace

// Returns how many frames were queued. An error from the marking step comes after the frames went
// into the queue, so rows left unmarked are sent again on the next subscription.
asio::awaitable<Result<std::size_t>> replay_tag_events(std::shared_ptr<TagService> tags, std::string subject,
                                                       OutboundSender to) {
  // One clock reading serves both the read and the marking, so the two apply the same expiry
  // limit.
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  auto conn = co_await tag_schema_init(tags, subject);
  if (!conn) co_return fail(ErrorKind::Unreachable, unavailable_text("", conn.error()));
  auto read = [subject, now](pqxx::nontransaction& tx) { return read_pending(tx, subject, now); };
  // The marking needs the connection again, so only that last call moves it away.
  auto events = co_await tag_exec(*conn, std::move(read));
  if (!events) co_return std::unexpected(error_of(events.error()));

  std::size_t queued = 0;
  std::vector<std::string> offers, messages;
  for (const auto& event : *events) {
    auto frame = encode_tag_event(event);
    // An event that cannot be encoded is passed over without being counted or marked, and the
    // events after it still go out.
    if (!frame) continue;
    // Past the first refusal the queue has no room (or no reader): what is left comes next time.
    if (try_queue_frame(to, OutFrame::text(std::move(*frame))) != QueueOutcome::Queued) break;
    ++queued;
    // Ids are collected only after the frame was queued, and only for the two kinds that have a
    // delivered mark in the database.
    if (event.kind == TAG_OFFER) offers.push_back(event.id);
    if (event.kind == TAG_MESSAGE) messages.push_back(event.id);
  }
  // A replay of nothing but contact requests and accepted offers has nothing to mark and saves the
  // second trip to the database.
  if (offers.empty() && messages.empty()) co_return queued;
  // The closure owns everything it uses across the await. subject, offers and messages are moved
  // from here on and must not be read below.
  auto mark = [subject = std::move(subject), now, offers = std::move(offers), messages = std::move(messages)](
                  pqxx::nontransaction& tx) { mark_delivered(tx, subject, now, offers, messages); };
  auto marked = co_await tag_exec(std::move(*conn), std::move(mark));
  if (!marked) co_return std::unexpected(error_of(marked.error()));
  co_return queued;
}

// Answers true only if the room belongs to an accepted offer and the subject is the party that the
// role names. A database failure and an unknown code both come out as false.
asio::awaitable<bool> tag_room_authorized(std::shared_ptr<TagService> tags, std::string code, std::string subject,
                                          Role role) {
  auto conn = co_await tag_schema_init(tags, subject);
  if (!conn) co_return false;
  auto party = [code = std::move(code), role](pqxx::nontransaction& tx) -> std::optional<std::string> {
    // The joins require that both accounts still have a tag row, so erasing either one closes the
    // room. Only the recipient's enabled flag is tested.
    const auto rows = tx.exec_params(
        "SELECT o.sender_sub, o.recipient_sub FROM tag_offers o JOIN tag_users s ON s.user_sub = o.sender_sub "
        "JOIN tag_users r ON r.user_sub = o.recipient_sub WHERE o.room_token = $1 AND o.state = 'accepted' AND "
        "r.enabled",
        code);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    // Any role other than Sender is compared with the recipient.
    return rows[0][role == Role::Sender ? 0 : 1].as<std::string>();
  };
  auto found = co_await tag_exec(std::move(*conn), std::move(party));
  // Three layers are tested in order: the statement ran, a row was found, and its subject is the
  // caller's.
  co_return found && *found && **found == subject;
}

// Subscribers are dropped before the database is touched, so that part is done even when the
// connection is refused. The result is the sum of the rows deleted from all the tables; on a
// failure the count so far is not returned. A second run after a failure finds nothing in the
// tables already done and goes on with the rest.
asio::awaitable<Result<std::uint64_t>> erase_user_tags(HubState& hub, std::string subject) {
  co_await forget_tag_subscribers(hub, subject);
  auto conn = co_await tag_schema_init(hub.tags, subject);
  if (!conn) co_return fail(ErrorKind::Unreachable, unavailable_text("quarntag ", conn.error()));
  std::uint64_t rows = 0;
  // Each statement takes the subject as its single parameter $1, and an added one must do the
  // same. With tag_users first, the queries above that join it stop finding the account even if a
  // later step fails.
  static constexpr const char* STATEMENTS[] = {
      "DELETE FROM tag_users WHERE user_sub = $1",
      "DELETE FROM tag_contacts WHERE owner_sub = $1 OR peer_sub = $1",
      "DELETE FROM tag_offers WHERE sender_sub = $1 OR recipient_sub = $1",
      "DELETE FROM tag_messages WHERE sender_sub = $1 OR recipient_sub = $1",
      "DELETE FROM profile_keys WHERE user_sub = $1",
  };
  // One statement per step, each committed on its own, so a failure leaves the earlier ones done.
  for (const char* sql : STATEMENTS) {
    auto erase = [sql, subject](pqxx::nontransaction& tx) {
      return static_cast<std::uint64_t>(tx.exec_params(sql, subject).affected_rows());
    };
    auto erased = co_await tag_exec(*conn, std::move(erase));
    if (!erased) co_return std::unexpected(error_of(erased.error()));
    rows += *erased;
  }
  co_return rows;
}

}  // namespace quarn::hub
