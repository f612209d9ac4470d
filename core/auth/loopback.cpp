/*
 * Races each socket operation of a sign-in against a timer set to the caller's deadline, and
 * provides the pause used between polls. The listener moves every accepted socket into a
 * connection that owns it alone, so closing the listener leaves accepted connections open. Accept,
 * read and write follow one pattern: the operation and the timer are joined with ||, run through
 * on_strand, and the index of the outcome tells which finished first. Socket errors come back as
 * Result values, and both destructors close what they hold.
 */
#include "core/auth/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "core/on_strand.hpp"

namespace quarn::auth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
// Delivers the error code as part of the result instead of throwing. The || operator waits for the
// first side that does not throw, so with exceptions a failed read would go unreported until the
// timer ended.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
const Error TIMED_OUT(ErrorKind::Timeout, "timed out");
}  // namespace

// --- connection ---------------------------------------------------------------------------------

struct LoopbackConnection::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

LoopbackConnection::LoopbackConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Leaves the source with a null impl_, which close() accepts but read_once and write_all do not.
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;
LoopbackConnection::~LoopbackConnection() { close(); }

// May be called repeatedly, and the destructor calls it again: errors from an already closed
// socket land in ec and are dropped.
void LoopbackConnection::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
}

// Returns whatever arrives first, which may be only part of a message, so a caller that needs more
// must read again.
asio::awaitable<Result<std::string>> LoopbackConnection::read_once(std::size_t max,
                                                                   std::chrono::steady_clock::time_point deadline) {
  std::string buf(max, '\0');
  asio::steady_timer timer(impl_->socket.get_executor());
  timer.expires_at(deadline);
  auto io = impl_->socket.async_read_some(asio::buffer(buf), tok);
  auto expiry = timer.async_wait(tok);
  auto race = on_strand(std::move(io) || std::move(expiry));
  auto outcome = co_await std::move(race);
  // Index 0 is the socket operation and 1 the timer, following their order around ||; swapping the
  // operands would swap the meaning.
  if (outcome.index() == 1) co_return std::unexpected(TIMED_OUT);
  auto [ec, n] = std::get<0>(outcome);
  // A peer that has closed its side gives an empty string, not an error.
  if (ec == asio::error::eof) n = 0;
  else if (ec) co_return fail(ErrorKind::Io, ec.message());
  // Cuts the buffer to what was read: with max 4096 and 300 bytes received, 300 remain.
  buf.resize(n);
  co_return buf;
}

asio::awaitable<Result<void>> LoopbackConnection::write_all(std::string data,
                                                            std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(impl_->socket.get_executor());
  timer.expires_at(deadline);
  // The buffer only points into data, which is taken by value so that it lives in the coroutine
  // frame until the write ends.
  auto io = asio::async_write(impl_->socket, asio::buffer(data), tok);
  auto expiry = timer.async_wait(tok);
  auto race = on_strand(std::move(io) || std::move(expiry));
  auto outcome = co_await std::move(race);
  // Part of the data may already have been sent when the deadline wins.
  if (outcome.index() == 1) co_return std::unexpected(TIMED_OUT);
  auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return fail(ErrorKind::Io, ec.message());
  if (n != data.size()) co_return fail(ErrorKind::Io, "short write");
  co_return Result<void>{};
}

// --- listener -----------------------------------------------------------------------------------

struct LoopbackListener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  // Stays 0 until bind() has learned the real port.
  std::uint16_t port = 0;
};

LoopbackListener::LoopbackListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() { close(); }

// The acceptor uses the executor of the calling coroutine, and accepted sockets and their timers
// inherit it.
asio::awaitable<Result<LoopbackListener>> LoopbackListener::bind() {
  auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(where.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(ErrorKind::Other, fmt::format("bind loopback listener: {}", ec.message()));
  // The requested endpoint has port 0, so the port actually assigned must be read back from the
  // socket.
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) co_return fail(ErrorKind::Other, ec.message());
  impl->port = local.port();
  co_return LoopbackListener(std::move(impl));
}

std::uint16_t LoopbackListener::port() const { return impl_->port; }

// Closing cancels an accept still waiting, which then returns an "accept: " error. The port stays
// readable, as it is stored apart from the acceptor.
void LoopbackListener::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

asio::awaitable<Result<LoopbackConnection>> LoopbackListener::accept(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(impl_->acceptor.get_executor());
  timer.expires_at(deadline);
  // Accepted into a socket of its own: on_strand hands back only default-constructible values.
  tcp::socket socket(impl_->acceptor.get_executor());
  auto io = impl_->acceptor.async_accept(socket, tok);
  auto expiry = timer.async_wait(tok);
  auto race = on_strand(std::move(io) || std::move(expiry));
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::unexpected(TIMED_OUT);
  // The tuple holds only the error code, because the connection went into the socket passed in.
  auto [ec] = std::get<0>(outcome);
  if (ec) co_return fail(ErrorKind::Other, fmt::format("accept: {}", ec.message()));
  co_return LoopbackConnection(std::make_unique<LoopbackConnection::Impl>(std::move(socket)));
}

// --- sleeping -----------------------------------------------------------------------------------

asio::awaitable<void> sign_in_sleep(std::chrono::seconds d) {
  // With a replaced clock, a pause of 5 seconds becomes a sleep_for of 5000 ms on that clock, and
  // no Asio timer is made.
  if (!app_clock_is_system()) {
    // A test clock moves virtual time and returns at once.
    app_clock().sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  // The error code is dropped, so a cancelled wait simply ends the sleep early.
  co_await timer.async_wait(tok);
}

}  // namespace quarn::auth
