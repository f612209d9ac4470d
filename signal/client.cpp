// The signalling client's readers, the room handle (join and the receive calls) and the tag inbox.
// The dial and the writer are client_dial.cpp and client_writer.cpp.

#include "signal/client.hpp"
#include "signal/room_leave.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/stop_flag.hpp"
#include "core/on_strand.hpp"
#include "signal/detail/client_names.hpp"
#include "signal/detail/dispatch.hpp"
#include "signal/detail/ws_connection.hpp"

namespace quarn {

using detail::start_writer;

namespace {

using EventQueue = detail::AsyncQueue<SignalEvent>;

// The joins this process sent that the hub did not refuse, per hub URL, room and role. The hub
// holds a seat for each such connection until it has seen that connection end, which can be a
// moment after the client dropped it; nothing tells the client when.
class SeatBook {
 public:
  using Key = std::tuple<std::string, std::string, Role>;

  // A count rather than a flag, because several connections of this process can share a hub, room
  // and role.
  void add(const Key& key) {
    std::lock_guard lock(mutex_);
    ++joins_[key];
  }
  // The entry goes at zero, so the map keeps only keys with a join; an unknown key is ignored.
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = joins_.find(key);
    if (it != joins_.end() && --it->second == 0) joins_.erase(it);
  }
  std::size_t count(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = joins_.find(key);
    return it == joins_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  // Only a refusal lowers a count. A connection that ends leaves its own in place, so a number
  // here means seats the hub may still hold.
  std::map<Key, std::size_t> joins_;
};

SeatBook& seat_book() {
  static SeatBook book;
  return book;
}

// One connection's entry in the seat book, shared by the handle and its reader.
struct SeatMark {
  SeatBook::Key key;
  // Atomic because the reader sets it while the handle's side may be reading it.
  std::atomic<bool> refused{false};
  StopFlag ended;  // the reader has seen the hub connection end

  // The hub answered the join with an error before anything else: this connection holds no seat.
  void refuse() {
    // The exchange lets only the first call through, so one connection never takes back more than
    // its own mark.
    if (!refused.exchange(true)) seat_book().remove(key);
  }
};

template <class Ws>
asio::awaitable<void> signal_event_loop(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<EventQueue> events,
                                       std::shared_ptr<detail::SharedSlot<TurnConfig>> turn,
                                       std::shared_ptr<detail::SharedSlot<Limits>> limits,
                                       std::shared_ptr<detail::SharedSlot<std::uint16_t>> relay_tcp_port,
                                       std::shared_ptr<SeatMark> seat) {
  auto& ws = *conn->ws;
  beast::flat_buffer buffer;
  buffer.reserve(BUFFER_BYTES);
  bool first_event = true;
  for (;;) {
    // Errors come back as values, and any of them, an orderly close included, ends the loop
    // instead of throwing.
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) break;
    const auto bytes = buffer.cdata();
    const auto* p = static_cast<const char*>(bytes.data());
    std::optional<SignalEvent> event;
    if (ws.got_binary())
      event = signal_events::RelayData{std::vector<std::uint8_t>(p, p + bytes.size())};
    else
      event = detail::dispatch_room_text(std::string_view(p, bytes.size()), *turn, *limits, *relay_tcp_port);
    // p points into the buffer, so the event has to be built before this. Left unconsumed, the old
    // message would stand in front of the next one.
    buffer.consume(buffer.size());
    // A message that yields no event leaves first_event set, so an error right after it still
    // counts as a refused join.
    if (!event) continue;
    // A refused join gets the refusal first: a seated connection hears peerJoined before any
    // other error can come its way.
    if (first_event && seat && std::holds_alternative<signal_events::Error>(*event)) seat->refuse();
    first_event = false;
    // push fails once the handle has closed its end, and then nobody is left to read for.
    if (!events->push(std::move(*event))) break;
  }
  // Set before the queue is closed, so whoever sees the events end also finds
  // signal_connection_ended true.
  if (seat) seat->ended.set();
  events->close_producers();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// SignalClient

struct SignalClient::Impl {
  std::string code;
  Role role = Role::Sender;
  // Events handed back for later; both receive calls empty this before they look at the queue.
  std::deque<SignalEvent> put_aside;
  std::shared_ptr<OutQueue> out = OutQueue::create();
  std::shared_ptr<EventQueue> events = EventQueue::create();
  // The slots are shared with the reader, which may run on for a while after this object is gone.
  std::shared_ptr<detail::SharedSlot<TurnConfig>> turn = std::make_shared<detail::SharedSlot<TurnConfig>>();
  std::shared_ptr<detail::SharedSlot<Limits>> limits = std::make_shared<detail::SharedSlot<Limits>>();
  std::shared_ptr<detail::SharedSlot<std::uint16_t>> relay_tcp_port =
      std::make_shared<detail::SharedSlot<std::uint16_t>>();
  std::shared_ptr<SeatMark> seat;  // none until the join is queued

  ~Impl() {
    // The writer drains what is queued and closes; the reader stops at its next event or at the
    // end of the closing handshake.
    out->close_producers();
    events->close_consumer();
  }
};

SignalClient::SignalClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from client has no Impl, so it may only be assigned to or destroyed.
SignalClient::SignalClient(SignalClient&&) noexcept = default;
SignalClient& SignalClient::operator=(SignalClient&&) noexcept = default;
SignalClient::~SignalClient() = default;

const std::string& SignalClient::code() const { return impl_->code; }
Role SignalClient::role() const { return impl_->role; }
// Gives out the queue itself: what a caller appends is returned by the next receive calls, oldest
// first.
std::deque<SignalEvent>& SignalClient::put_aside() { return impl_->put_aside; }
std::optional<TurnConfig> SignalClient::turn() const { return impl_->turn->get(); }
std::optional<Limits> SignalClient::limits() const { return impl_->limits->get(); }
std::optional<std::uint16_t> SignalClient::relay_tcp_port() const { return impl_->relay_tcp_port->get(); }

Result<void> SignalClient::send_text(std::string text) const {
  return queue_message(*impl_->out, {OutMessage::Kind::Text, std::move(text)});
}

Result<void> SignalClient::send_binary(std::vector<std::uint8_t> data) const {
  // The string only carries the bytes; the kind is what marks the message as binary.
  return queue_message(*impl_->out, {OutMessage::Kind::Binary, std::string(data.begin(), data.end())});
}

// Dials, marks the seat, starts the writer and the reader, and queues the join. Success means the
// join was queued, not that the hub accepted it: a refusal arrives later as the first event.
asio::awaitable<Result<SignalClient>> join_signal_room(std::string url, std::string code, Role role,
                                                       bool allow_fanout, SignalOptions options) {
  reset_signal_cache();
  auto dial = dial_signal(url, options);
  auto stream = co_await std::move(dial);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  auto impl = std::make_unique<SignalClient::Impl>();
  impl->code = code;
  impl->role = role;
  impl->seat = std::make_shared<SeatMark>();
  // The URL is kept as given, so two spellings of one hub are counted apart.
  impl->seat->key = SeatBook::Key{url, code, role};
  // Counted before the reader starts, so it can never take back a mark not yet made.
  seat_book().add(impl->seat->key);
  impl->out = start_writer(*stream, options.ping_period);
  auto& s = stream->impl();
  // The reader gets the connection and the shared queues and slots, never impl itself, so it can
  // outlive the handle. The connection is shared as well, as stream goes away when this function
  // returns.
  std::visit(
      [&](auto& conn) {
        spawn_detached(s.strand, signal_event_loop(conn, impl->events, impl->turn, impl->limits, impl->relay_tcp_port, impl->seat));
      },
      s.conn);
  SignalClient client(std::move(impl));
  auto queued = client.send_text(join_text(code, role, allow_fanout));
  if (!queued) {
    // The join was never queued, so the hub can hold no seat for it and the mark is taken back.
    client.impl().seat->refuse();
    co_return std::unexpected(std::move(queued.error()));
  }
  co_return client;
}

asio::awaitable<Result<SignalClient>> send_join(std::string url, std::string code, Role role, SignalOptions options) {
  auto join = join_signal_room(std::move(url), std::move(code), role, false, std::move(options));
  co_return co_await std::move(join);
}

// Tells whether this process sent another join for the same seat that was not refused. A lone join
// gives 1 > 1, false; a second after a dropped one gives 2 > 1, true. If that second one is
// refused, the count falls to 1 and own to 0, so the answer remains true. Ended connections still
// count, so true means the hub may hold an earlier seat, not that it does.
bool earlier_seat_of_ours(const SignalClient& client) {
  const auto& seat = client.impl().seat;
  if (!seat) return false;
  const std::size_t own = seat->refused.load() ? 0 : 1;
  return seat_book().count(seat->key) > own;
}

// Without a seat mark the answer is false.
bool signal_connection_ended(const SignalClient& client) {
  const auto& seat = client.impl().seat;
  return seat && seat->ended.is_set();
}

namespace {

// Takes the mark by value, which keeps it alive after the client itself is gone.
asio::awaitable<bool> seat_ends_within(std::shared_ptr<SeatMark> seat, std::chrono::milliseconds limit) {
  if (!seat) co_return false;
  if (seat->ended.is_set()) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto ended = seat->ended.wait();
  // The race cancels the loser; as_tuple turns the timer's cancellation into a value instead of an
  // exception.
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = on_strand(std::move(ended) || std::move(expired));
  co_await std::move(raced);
  // Reads the flag rather than asking which side won, so an end that coincides with the timeout
  // still counts.
  co_return seat->ended.is_set();
}

}  // namespace

// Not a coroutine: the mark is copied during the call, so the client need not live until the
// result is awaited.
asio::awaitable<bool> signal_connection_ends_within(const SignalClient& client, std::chrono::milliseconds limit) {
  return seat_ends_within(client.impl().seat, limit);
}

asio::awaitable<bool> leave_signal_room(SignalClient client, std::chrono::milliseconds limit) {
  // Copied first, because the next step empties client.
  std::shared_ptr<SeatMark> seat = client.impl().seat;
  {
    // Destroying the client in this inner block closes its queues and so starts the goodbye. It
    // has to happen before the wait below, which would otherwise wait on a connection still in
    // use.
    SignalClient leaving = std::move(client);
  }
  auto ending = seat_ends_within(std::move(seat), limit);
  co_return co_await std::move(ending);
}

asio::awaitable<std::optional<SignalEvent>> recv_signal(SignalClient& client) {
  auto& impl = client.impl();
  if (!impl.put_aside.empty()) {
    SignalEvent e = std::move(impl.put_aside.front());
    impl.put_aside.pop_front();
    co_return e;
  }
  // A share of the queue's ownership, so it stays alive across the waits.
  auto events = impl.events;
  for (;;) {
    // Taking comes before the check for the end, so events queued before the connection closed are
    // still delivered. A wake-up promises nothing, hence the loop.
    if (auto e = events->try_pop()) co_return e;
    if (events->finished()) co_return std::nullopt;
    auto wait = events->wait();
    co_await std::move(wait);
  }
}

// Gives an event, an empty optional when the connection is over, or SignalTimedOut. An event
// already at hand wins even when the deadline has passed.
asio::awaitable<SignalOrTimeout> recv_signal_until(SignalClient& client, std::chrono::steady_clock::time_point deadline) {
  auto& impl = client.impl();
  if (!impl.put_aside.empty()) {
    SignalEvent e = std::move(impl.put_aside.front());
    impl.put_aside.pop_front();
    co_return SignalOrTimeout(std::optional<SignalEvent>(std::move(e)));
  }
  auto events = impl.events;
  // One timer with an absolute deadline serves all rounds, so wake-ups without an event do not
  // lengthen the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (auto e = events->try_pop()) co_return SignalOrTimeout(std::move(e));
    if (events->finished()) co_return SignalOrTimeout(std::optional<SignalEvent>());
    // The clock decides, not ec, which only keeps a cancelled timer from throwing.
    if (std::chrono::steady_clock::now() >= deadline) co_return SignalOrTimeout(SignalTimedOut{});
    // Only wake-ups race here; the event is taken above, after the race, so neither side loses one.
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    auto wait = events->wait();
    auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto raced = on_strand(std::move(wait) || std::move(expiry));
    co_await std::move(raced);
  }
}

// ---------------------------------------------------------------------------------------------------
// Tag inbox

namespace {

using TagQueue = detail::AsyncQueue<TagEvent>;
using LimitsOnce = detail::AsyncQueue<Limits>;

template <class Ws>
asio::awaitable<void> signal_reader_task(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<TagQueue> tags,
                                         std::shared_ptr<LimitsOnce> first_limits) {
  auto& ws = *conn->ws;
  beast::flat_buffer buffer;
  buffer.reserve(BUFFER_BYTES);
  bool limits_sent = false;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) break;
    const auto bytes = buffer.cdata();
    // A binary message leaves this empty and is thereby dropped.
    detail::TagMessage message;
    if (ws.got_text())
      message = detail::dispatch_tag_text(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    buffer.consume(buffer.size());
    // Only the first limits are passed on. Closing the queue right after them marks it as
    // complete, and tag events continue whether or not anyone took them.
    if (message.limits && !limits_sent) {
      limits_sent = true;
      first_limits->push(std::move(*message.limits));
      first_limits->close_producers();
    }
    if (message.event && !tags->push(std::move(*message.event))) break;
  }
  // When the connection ends before any limits came, this close releases a waiting first_limits()
  // with none.
  first_limits->close_producers();
  tags->close_producers();
}

// The queue is held by value, so it outlives the object it came from while this waits. Gives none
// once the queue is closed and drained.
template <class T>
asio::awaitable<std::optional<T>> next_from(std::shared_ptr<detail::AsyncQueue<T>> queue) {
  for (;;) {
    if (auto item = queue->try_pop()) co_return item;
    if (queue->finished()) co_return std::nullopt;
    auto wait = queue->wait();
    co_await std::move(wait);
  }
}

}  // namespace

struct TagInbox::Impl {
  // The destructor uses this without a check, so it has to be set before an Impl is given up;
  // start_tag_inbox does so first.
  std::shared_ptr<OutQueue> out;
  std::shared_ptr<TagQueue> tags = TagQueue::create();
  std::shared_ptr<LimitsOnce> first_limits = LimitsOnce::create();
  std::vector<std::string> server_caps;
  ~Impl() {
    out->close_producers();
    tags->close_consumer();
    first_limits->close_consumer();
  }
};

TagInbox::TagInbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TagInbox::TagInbox(TagInbox&&) noexcept = default;
TagInbox& TagInbox::operator=(TagInbox&&) noexcept = default;
TagInbox::~TagInbox() = default;

Result<void> TagInbox::send_text(std::string text) const {
  return queue_message(*impl_->out, {OutMessage::Kind::Text, std::move(text)});
}

const std::vector<std::string>& TagInbox::server_caps() const { return impl_->server_caps; }

void TagInbox::keep_server_caps(std::vector<std::string> caps) { impl_->server_caps = std::move(caps); }

// Meant for one use: it waits for the first limits, or none if the connection ends without them,
// and then closes its end of the queue.
asio::awaitable<std::optional<Limits>> TagInbox::first_limits() {
  auto once = impl_->first_limits;
  auto next = next_from(once);
  auto limits = co_await std::move(next);
  once->close_consumer();
  co_return limits;
}

asio::awaitable<std::optional<TagEvent>> TagInbox::next_event() {
  auto next = next_from(impl_->tags);
  co_return co_await std::move(next);
}

// Three outcomes: an event, an empty optional at the end of the connection, or SignalTimedOut. A
// queued event is returned even after the deadline.
asio::awaitable<std::variant<std::optional<TagEvent>, SignalTimedOut>> TagInbox::next_event_until(
    std::chrono::steady_clock::time_point deadline) {
  using Out = std::variant<std::optional<TagEvent>, SignalTimedOut>;
  auto tags = impl_->tags;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (auto e = tags->try_pop()) co_return Out(std::move(e));
    if (tags->finished()) co_return Out(std::optional<TagEvent>());
    if (std::chrono::steady_clock::now() >= deadline) co_return Out(SignalTimedOut{});
    // As in recv_signal_until: only the wake-ups race, the event is taken after.
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    auto wait = tags->wait();
    auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto raced = on_strand(std::move(wait) || std::move(expiry));
    co_await std::move(raced);
  }
}

// Takes over a dialled stream and starts its writer and reader. Both keep going after stream is
// destroyed here, since the reader shares the connection; dropping the inbox closes the queues and
// lets them stop.
TagInbox start_tag_inbox(SignalStream stream, SignalOptions options) {
  auto impl = std::make_unique<TagInbox::Impl>();
  impl->out = start_writer(stream, options.ping_period);
  auto& s = stream.impl();
  std::visit(
      [&](auto& conn) { spawn_detached(s.strand, signal_reader_task(conn, impl->tags, impl->first_limits)); },
      s.conn);
  return TagInbox(std::move(impl));
}

}  // namespace quarn
