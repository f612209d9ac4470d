/*
 * Plays a WebSocket hub that seats connections by code and role and passes signalling frames
 * between the two roles of a code. All connections run as coroutines on one thread, which alone
 * touches seats, live connections and their queues. What tests read or set from their own threads
 * is guarded by a mutex, and a condition variable wakes the waiting methods at each recorded
 * change. Calls that must act on a connection are posted to the server's thread and waited for.
 */
#include "tests/support/stub_hub.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/core.h>

namespace quarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// The wait methods give up after this long and return false or nothing, so a missing event fails a
// test instead of hanging it.
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

// Gives the quotes and escapes too, so callers insert the result into a frame without quotes of
// their own.
std::string json_string(std::string_view s) { return json::serialize(json::string(s)); }

std::string other_role(const std::string& role) { return role == "sender" ? "receiver" : "sender"; }

// Wraps raw bytes as base64 in a JSON text frame: the bytes "hi" become "aGk=" in data. The string
// is first sized for the encoding, then cut to the count that encode returns.
std::string relay_data_frame(std::string_view code, std::string_view bytes) {
  std::string b64(beast::detail::base64::encoded_size(bytes.size()), '\0');
  b64.resize(beast::detail::base64::encode(b64.data(), bytes.data(), bytes.size()));
  return fmt::format(R"({{"type":"relayData","code":{},"payload":{{"data":{}}}}})", json_string(code),
                     json_string(b64));
}

// The member as text, or empty when it is absent or not a string.
std::string member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// One client connection. Its fields are used on the server's thread only and need no lock.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::pair<bool, std::string>> out;  // (binary, bytes)
  // Set while write_loop runs. Frames queued meanwhile are picked up by that loop, since a Beast
  // stream allows one write at a time.
  bool writing = false;
  // No more frames are accepted, but those already queued still go out before the close.
  bool closing = false;
  bool ended = false;
  std::string code;
  std::string role;
  bool seated = false;
  bool subscribed = false;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

struct StubHub::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the members from joins down to connect_frames; changed is notified when something that
  // a wait method looks at has moved.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<StubJoin> joins;
  std::vector<StubFrame> frames;
  JoinScript script;
  std::size_t open_connections = 0;
  std::size_t taken = 0;
  std::size_t tag_subs = 0;
  std::vector<std::string> connect_frames;

  // The server's thread only.
  std::map<std::string, std::size_t> join_counts;
  std::map<std::pair<std::string, std::string>, ConnPtr> seats;
  // Connections from accept until on_end, seated or not. The destructor closes their sockets
  // through it.
  std::set<ConnPtr> live;

  void record(StubFrame f) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(f));
    changed.notify_all();
  }

  void enqueue(const ConnPtr& c, std::string data, bool binary = false) {
    if (c->ended || c->closing) return;
    c->out.emplace_back(binary, std::move(data));
    if (!c->writing) asio::co_spawn(io, write_loop(c), asio::detached);
  }

  void close_after_queue(const ConnPtr& c) {
    if (c->ended || c->closing) return;
    c->closing = true;
    if (!c->writing) asio::co_spawn(io, write_loop(c), asio::detached);
  }

  // Takes the pointer by value, so the connection outlives the writes even if its session ends
  // first.
  asio::awaitable<void> write_loop(ConnPtr c) {
    c->writing = true;
    beast::error_code ec;
    while (!c->out.empty() && !c->ended) {
      // Moved into the coroutine's own frame, because the buffer must stay valid until the write
      // completes while the queue can change.
      auto [binary, data] = std::move(c->out.front());
      c->out.pop_front();
      c->ws.binary(binary);
      co_await c->ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Reached with the queue drained. The close makes the session's pending read fail, and that
    // leads to on_end.
    if (c->closing && !c->ended && !ec)
      co_await c->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    c->writing = false;
  }

  ConnPtr seat_of(const std::string& code, const std::string& role) {
    auto it = seats.find({code, role});
    return it == seats.end() ? nullptr : it->second;
  }

  void on_join(const ConnPtr& c, const std::string& code, const std::string& role) {
    StubJoin join{code, role, std::chrono::steady_clock::now()};
    // Counts joins per code over both roles, starting at 1: a sender and then a receiver joining
    // the same code are numbers 1 and 2.
    const std::size_t nth = ++join_counts[code];
    JoinScript s;
    {
      std::lock_guard lock(mu);
      joins.push_back(join);
      // Copied so the script runs without the lock and may call joins() or frames(). It must not
      // call send_to, close or the other methods that use on_server: they would wait for the
      // thread the script is running on.
      s = script;
      changed.notify_all();
    }
    StubJoinReply reply = s ? s(join, nth) : StubJoinReply{};
    for (auto& f : reply.frames) enqueue(c, std::move(f));
    if (reply.close) close_after_queue(c);
    // A join that the script refuses or closes is recorded but never takes the seat.
    if (!reply.seat || reply.close) return;
    // Only another connection that is still alive blocks the seat; the holder may join again.
    if (auto taken = seat_of(code, role); taken && taken != c && !taken->ended) {
      enqueue(c, error_frame(code, "this code is already in use"));
      close_after_queue(c);
      return;
    }
    c->code = code;
    c->role = role;
    c->seated = true;
    seats[{code, role}] = c;
    // Whichever role comes second triggers this, and then both sides are told.
    if (auto other = seat_of(code, other_role(role))) {
      enqueue(other, peer_joined_frame(code));
      enqueue(c, peer_joined_frame(code));
    }
  }

  void on_text(const ConnPtr& c, std::string text) {
    // Recorded before parsing, so malformed text shows up in frames() too. Code and role are still
    // empty for a connection's first join.
    record({c->code, c->role, false, text});
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.get_object();
    const std::string type = member(o, "type");
    if (type == "join") {
      on_join(c, member(o, "code"), member(o, "role"));
      return;
    }
    if (type == "tagSub") {
      // Marked before the count goes up, so once wait_for_subscriptions returns true,
      // push_tag_event finds this connection.
      c->subscribed = true;
      std::lock_guard lock(mu);
      ++tag_subs;
      changed.notify_all();
      return;
    }
    static const std::set<std::string> FORWARDED = {"offer", "answer", "candidate", "fingerprint",
                                                    "sasCommit", "bye", "relayData"};
    // Frames of other types, or from a connection without a seat, are recorded and go no further.
    if (!c->seated || !FORWARDED.contains(type)) return;
    if (auto other = seat_of(c->code, other_role(c->role))) enqueue(other, std::move(text));
  }

  void on_binary(const ConnPtr& c, std::string bytes) {
    record({c->code, c->role, true, bytes});
    if (!c->seated) return;
    // The other side gets a text frame with the bytes in base64, not a binary one.
    if (auto other = seat_of(c->code, other_role(c->role))) enqueue(other, relay_data_frame(c->code, bytes));
  }

  void on_end(const ConnPtr& c) {
    // Set first: from here enqueue ignores this connection and a running write_loop stops.
    c->ended = true;
    live.erase(c);
    {
      std::lock_guard lock(mu);
      --open_connections;
      changed.notify_all();
    }
    // A connection refused because the seat was taken must not free the seat of its real holder.
    if (!c->seated || seat_of(c->code, c->role) != c) return;
    seats.erase({c->code, c->role});
    if (auto other = seat_of(c->code, other_role(c->role))) enqueue(other, bye_frame(c->code));
  }

  asio::awaitable<void> session(ConnPtr c, std::vector<std::string> greeting) {
    beast::error_code ec;
    // A message over 1048576 bytes makes the read fail, which ends the connection.
    c->ws.read_message_max(1 << 20);
    co_await c->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Queued before the first read, so these frames precede any answer to the client.
      for (auto& f : greeting) enqueue(c, std::move(f));
      for (;;) {
        beast::flat_buffer buffer;
        co_await c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        std::string data = beast::buffers_to_string(buffer.data());
        if (c->ws.got_binary()) on_binary(c, std::move(data));
        else on_text(c, std::move(data));
      }
    }
    // Runs after a failed handshake as well, so open_connections falls once for each time
    // accept_loop raised it.
    on_end(c);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(io);
      co_await acceptor.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto c = std::make_shared<Conn>(std::move(s));
      live.insert(c);
      std::vector<std::string> greeting;
      {
        std::lock_guard lock(mu);
        ++open_connections;
        ++taken;
        // Copied at accept: a later set_connect_frames changes only connections accepted after it.
        greeting = connect_frames;
        changed.notify_all();
      }
      asio::co_spawn(io, session(c, std::move(greeting)), asio::detached);
    }
  }

  // Runs `f` on the server's thread and gives its result.
  template <class F>
  auto on_server(F f) -> decltype(f()) {
    // Blocks the caller until the task has run; an exception thrown by f comes out of get(). On
    // the server's own thread it would wait forever.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }
};

StubHub::StubHub(const std::string& ip) : impl_(std::make_shared<Impl>()) {
  const tcp::endpoint ep(asio::ip::make_address(ip), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

StubHub::~StubHub() {
  // Posted because the acceptor and live belong to the server's thread. Closing them fails every
  // pending accept and read, the coroutines end, run() is out of work and the join returns.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (const auto& c : impl->live) beast::get_lowest_layer(c->ws).socket().close(ec);
  });
  impl_->thread.join();
}

std::uint16_t StubHub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StubHub::url() const {
  const auto ep = impl_->acceptor.local_endpoint();
  const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return fmt::format("ws://{}:{}/ws", host, ep.port());
}

void StubHub::set_join_script(JoinScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

void StubHub::set_connect_frames(std::vector<std::string> frames) {
  std::lock_guard lock(impl_->mu);
  impl_->connect_frames = std::move(frames);
}

std::size_t StubHub::connections_taken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->taken;
}

std::size_t StubHub::subscriptions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tag_subs;
}

bool StubHub::wait_for_subscriptions(std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  // Counts every tagSub frame received so far; the count doesn't fall when a subscriber leaves.
  return impl_->changed.wait_for(lock, WAIT_LIMIT, [&] { return impl_->tag_subs >= n; });
}

std::size_t StubHub::push_tag_event(const std::string& payload_json) {
  // The payload is inserted as it stands, so it must already be valid JSON.
  const std::string frame = R"({"type":"tagEvent","code":"","payload":)" + payload_json + "}";
  return impl_->on_server([&] {
    std::size_t n = 0;
    for (const auto& c : impl_->live)
      if (c->subscribed && !c->ended && !c->closing) {
        impl_->enqueue(c, frame);
        ++n;
      }
    return n;
  });
}

std::size_t StubHub::close_subscribers() {
  return impl_->on_server([&] {
    std::size_t n = 0;
    // Frames queued earlier, such as a tag event just pushed, still reach each subscriber before
    // its close.
    for (const auto& c : impl_->live)
      if (c->subscribed && !c->ended && !c->closing) {
        impl_->close_after_queue(c);
        ++n;
      }
    return n;
  });
}

// True means that a connection held the seat, not that the text has arrived.
bool StubHub::send_to(const std::string& code, const std::string& role, std::string text) {
  return impl_->on_server([&] {
    auto c = impl_->seat_of(code, role);
    if (!c || c->ended) return false;
    impl_->enqueue(c, std::move(text));
    return true;
  });
}

bool StubHub::close(const std::string& code, const std::string& role) {
  return impl_->on_server([&] {
    auto c = impl_->seat_of(code, role);
    if (!c || c->ended) return false;
    impl_->close_after_queue(c);
    return true;
  });
}

std::vector<StubJoin> StubHub::joins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->joins;
}

std::vector<StubFrame> StubHub::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

bool StubHub::wait_for_joins(std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, WAIT_LIMIT, [&] { return impl_->joins.size() >= n; });
}

bool StubHub::wait_for_no_connections() const {
  std::unique_lock lock(impl_->mu);
  // Also true at once when nobody has connected yet, so wait for a join or another sign of the
  // client first.
  return impl_->changed.wait_for(lock, WAIT_LIMIT, [&] { return impl_->open_connections == 0; });
}

// Looks through all frames since the start, so one that came before the call counts too. match
// runs with the mutex held and must not call methods that lock it, such as frames() or joins().
std::optional<StubFrame> StubHub::wait_for_frame(const std::function<bool(const StubFrame&)>& match) const {
  std::unique_lock lock(impl_->mu);
  std::optional<StubFrame> found;
  impl_->changed.wait_for(lock, WAIT_LIMIT, [&] {
    for (const auto& f : impl_->frames)
      if (match(f)) {
        found = f;
        return true;
      }
    return false;
  });
  return found;
}

// Doubled braces are literal ones to fmt: code "c1" and room "r" give
// {"type":"assign","code":"c1","payload":{"room":"r"}}.
std::string StubHub::assign_frame(std::string_view code, std::string_view room) {
  return fmt::format(R"({{"type":"assign","code":{},"payload":{{"room":{}}}}})", json_string(code),
                     json_string(room));
}

std::string StubHub::error_frame(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"type":"error","code":{},"payload":{{"message":{}}}}})", json_string(code),
                     json_string(message));
}

std::string StubHub::bye_frame(std::string_view code) {
  return fmt::format(R"({{"type":"bye","code":{}}})", json_string(code));
}

std::string StubHub::peer_joined_frame(std::string_view code) {
  return fmt::format(R"({{"type":"peerJoined","code":{}}})", json_string(code));
}

std::string StubHub::limits_frame(const std::vector<std::string>& caps) {
  std::string list;
  // The comma goes before each entry but the first, so no caps give an empty array.
  for (const auto& c : caps) list += (list.empty() ? "" : ",") + json_string(c);
  return fmt::format(R"({{"type":"limits","code":"","payload":{{"plan":"free","serverCaps":[{}]}}}})", list);
}

}  // namespace quarn::testing
