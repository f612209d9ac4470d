#include "nat/room.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/display_text.hpp"
#include "core/error_class.hpp"

namespace quarn {

namespace asio = boost::asio;
namespace ev = signal_events;

namespace {

using TimedOut = SignalTimedOut;
using Received = SignalOrTimeout;

// The next event of the room, none once the hub connection has ended, or TimedOut at the deadline.
// An event that arrives as the deadline passes stays queued in the client.
asio::awaitable<Received> recv_until(SignalClient& client, SetupClock::time_point deadline) {
  return recv_signal_until(client, deadline);
}

asio::awaitable<void> sleep_until(SetupClock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

constexpr std::string_view HUB_CODE_TOO_LONG = "code too long";
constexpr std::string_view HUB_IN_USE = "already in use";

// The hub's refusal as an error; its kind is all that the retry rules look at later. The hub's
// text is all the wire carries, so this is where it is read. The text may end up on a terminal,
// so it is kept escaped from here on.
Error hub_error(const std::string& text) {
  ErrorKind kind = ErrorKind::Other;
  if (text == HUB_CODE_TOO_LONG) kind = ErrorKind::Invalid;
  else if (text.find(HUB_IN_USE) != std::string::npos) kind = ErrorKind::Conflict;
  return reported_error(kind, fmt::format("signal: {}", escape_unsafe_chars(text)));
}

}  // namespace

PeerWait::PeerWait(Role role, std::string room, SetupClock::time_point deadline)
    : role_(role), room_(std::move(room)), deadline_(deadline) {}

bool is_sub_room_of(std::string_view room, std::string_view code) {
  constexpr std::size_t DIGITS = 32;
  if (room.size() != code.size() + 1 + DIGITS || !room.starts_with(code) || room[code.size()] != '#') return false;
  for (const char c : room.substr(code.size() + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

PeerWait::Step PeerWait::on_event(const SignalEvent& event, SetupClock::time_point now) {
  if (std::holds_alternative<ev::PeerJoined>(event)) return Present{};
  in_use_.reset();
  if (const auto* a = std::get_if<ev::Assigned>(&event)) {
    // Our joins never ask for one-to-many, so the only sub-room we follow is the one the hub makes
    // for a receiver of such a room: this room's id with its own suffix.
    if (role_ != Role::Receiver || !is_sub_room_of(a->room, room_)) return Keep{};
    if (++reassignments_ > JOIN_MAX_REASSIGNMENTS)
      return Error(ErrorKind::Other, WireErrorKind::Signal, std::string(TOO_MANY_REASSIGNMENTS_TEXT));
    room_ = a->room;
    return Join{room_};
  }
  if (const auto* e = std::get_if<ev::Error>(&event)) {
    Error refusal = hub_error(e->message);
    // The receiver's seat may be held by a receiver that is already gone (ours or another's, killed
    // mid-transfer) until the hub or the host's room watcher lets it go: waited out until the
    // deadline, which then ends the wait with this refusal. A live holder keeps it to the end.
    if (role_ == Role::Receiver && refusal.kind == ErrorKind::Conflict && now + JOIN_IN_USE_RETRY < deadline_) {
      in_use_ = refusal;
      rejoin_at_ = now + JOIN_IN_USE_RETRY;
      return RetryAt{rejoin_at_};
    }
    return refusal;
  }
  return Keep{};
}

Error PeerWait::on_closed() const { return Error(ErrorKind::Closed, std::string(CLOSED_BEFORE_PEER_TEXT)); }
Error peer_wait_timeout() {
  Error e(ErrorKind::Timeout, std::string(PEER_WAIT_TIMEOUT_TEXT));
  e.peer_never_came = true;
  return e;
}

Error PeerWait::on_deadline(std::optional<SetupClock::time_point> now) const {
  // A rejoin seated in silence waits for the peer like any join; one the deadline cut short was
  // most likely refused again.
  if (in_use_ && now && *now < rejoin_at_ + JOIN_IN_USE_RETRY) return *in_use_;
  return peer_wait_timeout();
}

asio::awaitable<Result<SignalClient>> join_and_wait_peer(std::string url, std::string code, Role role,
                                                         std::optional<std::chrono::milliseconds> limit,
                                                         SignalOptions options) {
  PeerWait wait(role, std::move(code), SetupClock::now() + limit.value_or(JOIN_DEFAULT_LIMIT));
  std::optional<SignalClient> client;
  bool join_now = true;
  for (;;) {
    if (join_now) {
      join_now = false;
      client.reset();
      auto join = send_join(url, wait.room(), role, options);
      auto joined = co_await std::move(join);
      if (!joined) co_return std::unexpected(std::move(joined.error()));
      client.emplace(std::move(*joined));
    }
    auto next = recv_until(*client, wait.deadline());
    Received got = co_await std::move(next);
    if (std::holds_alternative<TimedOut>(got)) co_return std::unexpected(wait.on_deadline(SetupClock::now()));
    auto& event = std::get<0>(got);
    if (!event) co_return std::unexpected(wait.on_closed());

    auto step = wait.on_event(*event, SetupClock::now());
    if (std::holds_alternative<PeerWait::Present>(step)) co_return std::move(*client);
    if (auto* e = std::get_if<Error>(&step)) co_return std::unexpected(std::move(*e));
    if (std::holds_alternative<PeerWait::Join>(step)) join_now = true;
    if (const auto* retry = std::get_if<PeerWait::RetryAt>(&step)) {
      client.reset();
      co_await sleep_until(retry->at);
      join_now = true;
    }
  }
}

AnnouncementWait::AnnouncementWait(SetupClock::time_point now, AnnouncementTiming timing)
    : timing_(timing), deadline_(now + timing.limit) {}

std::optional<Result<Offer>> AnnouncementWait::on_event(const SignalEvent& event, SetupClock::time_point now) {
  if (const auto* o = std::get_if<ev::Offer>(&event)) {
    if (auto mismatch = wire_mismatch_message(o->offer.wire_rev, o->offer.wire_min))
      return Result<Offer>(
          std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::VersionMismatch, std::move(*mismatch))));
    // Peers re-send their offer until answered: settle on the newest of a burst.
    latest_ = o->offer;
    deadline_ = now + timing_.settle;
    return std::nullopt;
  }
  if (const auto* e = std::get_if<ev::Error>(&event)) return Result<Offer>(std::unexpected(hub_error(e->message)));
  if (std::holds_alternative<ev::Bye>(event)) return on_closed();
  return std::nullopt;
}

Result<Offer> AnnouncementWait::on_closed() {
  if (latest_) return std::move(*latest_);
  return fail(ErrorKind::Closed, std::string(CLOSED_BEFORE_OFFER_TEXT));
}

Result<Offer> AnnouncementWait::on_deadline() {
  if (latest_) return std::move(*latest_);
  return fail(ErrorKind::Timeout, std::string(OFFER_WAIT_TIMEOUT_TEXT));
}

asio::awaitable<Result<Offer>> await_peer_announcement(SignalClient& client, AnnouncementTiming timing) {
  AnnouncementWait wait(SetupClock::now(), timing);
  for (;;) {
    auto next = recv_until(client, wait.deadline());
    Received got = co_await std::move(next);
    if (std::holds_alternative<TimedOut>(got)) co_return wait.on_deadline();
    auto& event = std::get<0>(got);
    if (!event) co_return wait.on_closed();
    // A bye that ends the settling wait still tells the next reader that the peer left.
    const bool bye = std::holds_alternative<ev::Bye>(*event);
    if (auto done = wait.on_event(*event, SetupClock::now())) {
      if (bye && *done) client.put_aside().push_back(std::move(*event));
      co_return std::move(*done);
    }
  }
}

}  // namespace quarn
