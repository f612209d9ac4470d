#include "core/on_strand.hpp"
#include "webd/events/event_stream.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/httpd/reply.hpp"
#include "core/httpd/websocket.hpp"
#include "webd/http/host_rules.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The page sends nothing the daemon needs; what it sends is read only to answer pings and closes.
constexpr std::size_t INCOMING_MESSAGE_MAX = 64 * 1024;

std::optional<std::string_view> first_value(const httpd::http::request_header<>& request, std::string_view name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

asio::awaitable<bool> send_text(httpd::WsStream& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), as_result);
  (void)n;
  co_return !ec;
}

// Each transfer as a page that was not listening needs it: its catalog, the files finished since,
// then its latest event (unless that is one of them already).
std::vector<ProgressEvent> session_snapshot(const SessionsState& sessions) {
  std::vector<ProgressEvent> out;
  for (const auto& [id, last] : sessions.last_events) {
    const auto replay = sessions.replays.find(id);
    bool last_sent = false;
    if (replay != sessions.replays.end()) {
      if (replay->second.catalog) out.push_back(*replay->second.catalog);
      for (const auto& ready : replay->second.ready) out.push_back(ready);
      last_sent = last.state == "catalog" || last.state == "fileReady";
    }
    if (!last_sent) out.push_back(last);
  }
  return out;
}

// The snapshot, then the live events, until a send fails or the broadcast ends. Subscribed under
// the sessions' lock, where every session event is recorded and sent: each event is either in the
// snapshot or among the live ones, never in both (a file would be listed twice) nor in neither.
asio::awaitable<void> write_events(AppState state, std::shared_ptr<httpd::WsStream> ws) {
  std::vector<ProgressEvent> snapshot;
  Broadcast<WsEvent>::Receiver events;
  {
    auto guard = co_await state.sessions->lock.lock();
    if (!guard) co_return;
    events = state.sessions->events.subscribe();
    snapshot = session_snapshot(*state.sessions);
  }
  for (auto& event : snapshot) {
    const std::string text = encode_ws_event(WsEvent(std::move(event)));
    if (!co_await send_text(*ws, text)) co_return;
  }
  snapshot.clear();
  // Only the text leaves the ring: every broadcast event comes encoded (send_encoded), so the
  // encoding under the broadcast's lock never runs in practice.
  auto text_of = [](const WsEvent& event) {
    return event.text ? event.text : std::make_shared<const std::string>(encode_ws_event(event));
  };
  for (;;) {
    auto next = events.next_as(text_of);
    std::optional<std::shared_ptr<const std::string>> text = co_await std::move(next);
    if (!text) co_return;
    if (!co_await send_text(*ws, **text)) co_return;
  }
}

// Reads and drops what the page sends; Beast answers its pings and its close on the way. Ends at
// the close or the first failed read.
asio::awaitable<void> read_until_closed(std::shared_ptr<httpd::WsStream> ws) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, as_result);
    (void)n;
    if (ec) co_return;
    buffer.consume(buffer.size());
  }
}

// One page's socket: the switch, then the writer and the reader side by side; whichever ends
// first ends the other, and the connection is dropped.
asio::awaitable<void> event_socket(AppState state, std::shared_ptr<httpd::WsStream> ws,
                                   httpd::http::request<httpd::http::empty_body> request, std::shared_ptr<void> slot) {
  using namespace asio::experimental::awaitable_operators;
  ws->read_message_max(INCOMING_MESSAGE_MAX);
  // Bounded handshakes; no idle pings: nothing but events is ever sent.
  ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) { security_headers(res); }));
  auto [accept_ec] = co_await ws->async_accept(request, as_result);
  if (accept_ec) co_return;
  auto writing = write_events(std::move(state), ws);
  auto reading = read_until_closed(ws);
  auto either = on_strand(std::move(writing) || std::move(reading));
  try {
    co_await std::move(either);
  } catch (const std::exception&) {
    // A cancelled write or read ends the socket like a failed one.
  }
  boost::system::error_code ignored;
  ws->next_layer().next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ws->next_layer().next_layer().socket().close(ignored);
  (void)slot;
}

}  // namespace

namespace {

// Encoded here, once, rather than by each page's socket.
bool send_encoded(const AppState& state, WsEvent event) {
  event.text = std::make_shared<const std::string>(encode_ws_event(event));
  return state.sessions->events.send(std::move(event));
}

}  // namespace

bool broadcast_event(const AppState& state, WsEvent event) { return send_encoded(state, std::move(event)); }

asio::awaitable<void> publish_session_status(const AppState& state, ProgressEvent event) {
  auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return;
  SessionsState& sessions = *state.sessions;
  if (event.state == "catalog") {
    sessions.replays[event.transfer_id].catalog = event;
  } else if (event.state == "fileReady") {
    auto& ready = sessions.replays[event.transfer_id].ready;
    ready.push_back(event);
    if (ready.size() > SessionsState::READY_KEPT) ready.pop_front();
  }
  sessions.last_events[event.transfer_id] = event;
  // Sent under the lock (a send never waits), so a socket subscribing meanwhile gets it once.
  (void)send_encoded(state, WsEvent(std::move(event)));
}

void post_session_status(const asio::any_io_executor& executor, const AppState& state, ProgressEvent event) {
  auto task = [](AppState state, ProgressEvent event) -> asio::awaitable<void> {
    co_await publish_session_status(state, std::move(event));
  };
  asio::co_spawn(executor, task(state, std::move(event)), asio::detached);
}

asio::awaitable<void> events_handler(WebRequest& req) {
  auto& ex = req.ex;
  if (auto refusal = httpd::upgrade_refusal(ex)) {
    auto reply = httpd::plain_text_reply(refusal->first, refusal->second);
    co_await req.respond(std::move(reply));
    co_return;
  }
  static const std::vector<std::string> none;
  const auto& allowed = req.state.allowed_hosts ? *req.state.allowed_hosts : none;
  const std::optional<asio::ip::address> peer = ex.peer().address();
  if (!request_allowed(first_value(ex.request(), "host"), first_value(ex.request(), "origin"), peer, allowed,
                       req.port)) {
    auto reply = httpd::plain_text_reply(403, "cross-origin websocket rejected");
    co_await req.respond(std::move(reply));
    co_return;
  }
  auto ws = httpd::take_websocket(ex);
  const auto strand = ws->get_executor();
  httpd::http::request<httpd::http::empty_body> request = ex.parser().get();
  auto task = event_socket(req.state, std::move(ws), std::move(request), ex.connection_slot());
  asio::co_spawn(strand, std::move(task), asio::detached);
}

}  // namespace quarn::webd
