#include "signal/tests/test_hub.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <deque>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>

namespace quarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr int TIMEOUT_SECONDS = 20;

// Runs the hub's context until its pending operation completes, cancelling it after the deadline.
template <class Cancel>
void run_with_deadline(const asio::any_io_executor& ex, Cancel cancel) {
  auto& io = asio::query(ex, asio::execution::context);
  auto& ctx = static_cast<asio::io_context&>(io);
  ctx.restart();
  ctx.run_for(std::chrono::seconds(TIMEOUT_SECONDS));
  if (!ctx.stopped()) {
    cancel();
    ctx.run();
  }
}

void set_timeouts(int fd) {
  timeval tv{TIMEOUT_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

struct HubConnection::Impl {
  virtual ~Impl() = default;
  http::request<http::string_body> request;
  bool accepted = false;
  std::deque<HubFrame> pending;  // pings seen, in order
  virtual HubFrame next_frame() = 0;
  virtual void write(std::string_view data, bool binary) = 0;
  virtual void close() = 0;
  virtual tcp::socket& socket() = 0;
};

namespace {

template <class Next>
struct WsImpl final : HubConnection::Impl {
  template <class... A>
  explicit WsImpl(A&&... args) : ws(std::forward<A>(args)...) {}

  // Runs the upgrade: reads the request, then accepts it or answers with `refuse_status`.
  bool handshake(int refuse_status) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return false;
    if (refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(refuse_status), request.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused";
      res.prepare_payload();
      http::write(ws.next_layer(), res, ec);
      return false;
    }
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pending.push_back({HubFrame::Kind::Ping, std::string(payload)});
    });
    ws.read_message_max(1 << 20);
    ws.accept(request, ec);
    accepted = !ec;
    return accepted;
  }

  // Starts a read when none is outstanding and runs the hub's context until a ping or a message
  // has arrived, or the deadline passed (then the read is cancelled).
  HubFrame next_frame() override {
    if (!reading && !finished) {
      reading = true;
      buffer.clear();
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        reading = false;
        if (ec == websocket::error::closed) finished = HubFrame{HubFrame::Kind::Close, {}};
        else if (ec) finished = HubFrame{HubFrame::Kind::End, ec.message()};
        else
          finished = HubFrame{ws.got_binary() ? HubFrame::Kind::Binary : HubFrame::Kind::Text,
                              beast::buffers_to_string(buffer.data())};
      });
    }
    auto& ctx = static_cast<asio::io_context&>(asio::query(ws.get_executor(), asio::execution::context));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TIMEOUT_SECONDS);
    ctx.restart();
    while (pending.empty() && !finished)
      if (ctx.run_one_until(deadline) == 0) break;
    if (!pending.empty()) {
      auto f = std::move(pending.front());
      pending.pop_front();
      return f;
    }
    if (!finished) {
      beast::error_code ignored;
      socket().cancel(ignored);
      ctx.restart();
      while (reading && ctx.run_one() > 0) {
      }
      finished.reset();
      return {HubFrame::Kind::End, "timed out"};
    }
    auto f = std::move(*finished);
    finished.reset();
    return f;
  }
  void write(std::string_view data, bool binary) override {
    beast::error_code ec;
    ws.binary(binary);
    ws.write(asio::buffer(data.data(), data.size()), ec);
  }
  void close() override {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  tcp::socket& socket() override { return beast::get_lowest_layer(ws); }

  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<HubFrame> finished;
};

}  // namespace

HubConnection::HubConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HubConnection::~HubConnection() = default;

std::optional<std::string> HubConnection::header(std::string_view name) const {
  auto it = impl_->request.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->request.end()) return std::nullopt;
  return std::string(it->value());
}

bool HubConnection::accepted() const { return impl_->accepted; }

HubFrame HubConnection::read() { return impl_->next_frame(); }

std::string HubConnection::read_text() {
  for (;;) {
    auto f = read();
    if (f.kind == HubFrame::Kind::Ping) continue;
    return f.kind == HubFrame::Kind::Text ? f.data : std::string();
  }
}

void HubConnection::send_text(std::string_view text) { impl_->write(text, false); }
void HubConnection::send_binary(std::string_view bytes) { impl_->write(bytes, true); }
void HubConnection::send_text_of_size(std::size_t size) { impl_->write(std::string(size, 'x'), false); }
void HubConnection::close() { impl_->close(); }

void HubConnection::reset() {
  auto& s = impl_->socket();
  beast::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

struct TestHub::Impl {
  TestHubOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
};

TestHub::TestHub(TestHubOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const tcp::endpoint ep(asio::ip::make_address(impl_->options.address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  if (!impl_->options.cert_pem.empty()) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.key_pem), asio::ssl::context::pem);
  }
}

TestHub::~TestHub() = default;

std::uint16_t TestHub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestHub::url(std::string_view host) const {
  std::string h(host);
  if (h.empty()) h = impl_->options.address.find(':') != std::string::npos ? "[" + impl_->options.address + "]"
                                                                          : impl_->options.address;
  return fmt::format("{}://{}:{}/ws", impl_->tls ? "wss" : "ws", h, port());
}

std::unique_ptr<HubConnection> TestHub::accept() {
  beast::error_code ec;
  tcp::socket socket(impl_->io);
  ec = asio::error::timed_out;
  impl_->acceptor.async_accept(socket, [&ec](beast::error_code e) { ec = e; });
  run_with_deadline(impl_->acceptor.get_executor(), [this] { impl_->acceptor.cancel(); });
  if (ec) return nullptr;
  set_timeouts(socket.native_handle());
  if (impl_->tls) {
    auto impl = std::make_unique<WsImpl<asio::ssl::stream<tcp::socket>>>(std::move(socket), *impl_->tls);
    impl->ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (ec) return std::make_unique<HubConnection>(std::move(impl));
    impl->handshake(impl_->options.refuse_status);
    return std::make_unique<HubConnection>(std::move(impl));
  }
  auto impl = std::make_unique<WsImpl<tcp::socket>>(std::move(socket));
  impl->handshake(impl_->options.refuse_status);
  return std::make_unique<HubConnection>(std::move(impl));
}

}  // namespace quarn::testing
