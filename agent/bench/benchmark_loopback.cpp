/*
 * Measures how fast one end of an in-process QUIC connection receives data from the other.
 * loopback_quic_diagnostic builds two endpoints, starts the accept, dials, and then runs one
 * source per stream on the client and one sink per stream on the server. The sinks add what they
 * read to a single atomic counter, and the rate is the difference of two readings divided by the
 * time between them. Background work runs as SpawnedTask objects awaited under a time limit, and
 * closing both connections is what makes the endless sources stop.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/bench/bench_payload.hpp"
#include "agent/bench/benchmark.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// One 4 MiB buffer serves all the streams; each source sends it over and over.
constexpr std::size_t PAYLOAD_BYTES = 4 * 1024 * 1024;
constexpr std::size_t SINK_BUFFER_BYTES = 256 * 1024;
constexpr int STREAMS = 8;
// Applies to each task separately during shutdown: eight sources and the server task can hold the
// stage for at most about 45 seconds.
constexpr std::chrono::seconds TASK_WAIT{5};

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
using ConnResult = Result<std::shared_ptr<QuicConnection>>;

// A task started on the runtime whose outcome can be awaited under a time limit. The wait is on a
// timer of its own (cancellable), so a task that never ends cannot hold the waiter; the outcome is
// kept in shared state, never lost to a wake-up race.
template <class T>
class SpawnedTask {
 public:
  // `value` decides: it is set when the task returned and empty when it threw. `failure` may be an
  // empty string even after an exception, so it is no test for one.
  struct Outcome {
    std::optional<T> value;
    std::string failure;  // the exception the task ended with
  };

  // Starts the task at once. The completion handler holds its own reference to the state, so
  // destroying a SpawnedTask neither stops the coroutine nor leaves the handler with a dangling
  // state.
  SpawnedTask(const asio::any_io_executor& ex, asio::awaitable<T> op) : st_(std::make_shared<State>(ex)) {
    asio::co_spawn(ex, std::move(op), [st = st_](std::exception_ptr e, T value) {
      Outcome out;
      if (e) {
        out.failure = describe(e);
      } else {
        out.value = std::move(value);
      }
      {
        // The outcome is stored before the cancel is posted, so a waiter woken by that cancel
        // finds it. The mutex is needed because this handler may run on a different thread from
        // the waiter.
        std::lock_guard lock(st->mu);
        st->outcome = std::move(out);
      }
      // The timer is not thread-safe, so it is touched only on the strand. A cancel with no wait
      // pending does nothing.
      asio::post(st->strand, [st] { st->timer.cancel(); });
    });
  }

  // The outcome, or none when `limit` passed first.
  asio::awaitable<std::optional<Outcome>> wait(steady_clock::duration limit) {
    auto st = st_;
    // The lambda captures nothing and receives the state as a parameter, so the coroutine frame
    // owns it and the state outlives the wait.
    auto body = [](std::shared_ptr<State> s, steady_clock::duration d) -> asio::awaitable<std::optional<Outcome>> {
      {
        std::lock_guard lock(s->mu);
        // Handles a task that finished before the wait began. The outcome is moved out, here and
        // below, so a task should be waited for only once.
        if (s->outcome) co_return std::move(s->outcome);
      }
      // Between the check above and the start of this wait the coroutine does not leave the
      // strand. A task that ends in that gap has its cancel queued behind it, so the wake-up
      // arrives after the timer is armed.
      s->timer.expires_after(d);
      boost::system::error_code ec;
      co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The error code is ignored because the outcome itself tells the cases apart: still empty
      // means the limit passed, and a result that landed just as the timer expired still counts.
      std::lock_guard lock(s->mu);
      co_return std::move(s->outcome);
    };
    auto task = body(st, limit);
    // Running the body on the strand is what gives the ordering between its check, the timer and
    // the posted cancel.
    co_return co_await asio::co_spawn(st->strand, std::move(task), asio::use_awaitable);
  }

 private:
  struct State {
    // The timer is built from the strand, so `strand` has to stay declared before it.
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::mutex mu;
    std::optional<Outcome> outcome;
  };

  static std::string describe(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown failure";
    }
  }

  std::shared_ptr<State> st_;
};

// The server endpoint's handle, shared by the stage and its accept task. Giving it up (on the
// strand the task runs on, so never while the task is starting its accept) lets an endpoint that
// nobody dialled close, which ends the pending accept.
struct ServerBox {
  explicit ServerBox(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  // Set before the accept task is spawned; from then on it is read and reset only on the strand,
  // which is why it needs no lock.
  std::shared_ptr<QuicEndpoint> endpoint;
};

void release_server(const std::shared_ptr<ServerBox>& box) {
  asio::post(box->strand, [box] { box->endpoint.reset(); });
}

asio::awaitable<ConnResult> bench_accept_task(std::shared_ptr<ServerBox> box) {
  // The stage may have failed and released the server before this task got its first turn on the
  // strand.
  if (!box->endpoint) co_return fail(ErrorKind::Other, "closed");
  auto op = box->endpoint->accept();
  auto conn = co_await std::move(op);
  if (conn) co_return conn;
  // The endpoint yielded nothing: it was closed.
  if (conn.error().kind == ErrorKind::Closed)
    co_return fail(ErrorKind::Other, "closed");
  co_return fail(ErrorKind::Closed, "accept: " + conn.error().message);
}

// Discards the data and only counts it. A read error and an empty read both end the sink normally,
// since a closing connection is how the stage stops. The bool carries no information; SpawnedTask
// needs a value type to store.
asio::awaitable<bool> bench_quic_sink(std::unique_ptr<QuicRecvStream> stream, Counter counter) {
  std::vector<std::uint8_t> buf(SINK_BUFFER_BYTES, 0);
  for (;;) {
    auto n = co_await stream->read(buf);
    if (!n || *n == 0) co_return true;
    counter->fetch_add(*n);
  }
}

// Starts a sink for each stream the client opens and leaves the loop when accept_bi fails, which
// happens once the connection closes. The sinks then run side by side with this task.
asio::awaitable<bool> bench_quic_server(std::shared_ptr<QuicConnection> conn, Counter counter) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<SpawnedTask<bool>>> sinks;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) break;
    auto sink = bench_quic_sink(std::move(stream->recv), counter);
    sinks.push_back(std::make_unique<SpawnedTask<bool>>(ex, std::move(sink)));
  }
  // Drops this task's reference before the wait, so the task does not itself keep the connection
  // alive while the sinks finish.
  conn.reset();
  // A sink ends when its stream or the connection does, so this wait has no real limit.
  for (auto& s : sinks) co_await s->wait(std::chrono::hours(24));
  co_return true;
}

// Has no end of its own: only a failed write, as after close, ends it. The shared pointer keeps
// the payload valid even if the stage returns while a source is still running.
asio::awaitable<bool> bench_quic_source(std::unique_ptr<QuicSendStream> stream,
                                        std::shared_ptr<const AlignedBuf> payload) {
  for (;;) {
    ByteView rest(payload->data(), payload->size());
    while (!rest.empty()) {
      auto n = co_await stream->write(rest);
      if (!n) co_return true;
      // A write may take only part of the view: if it accepts 1 MiB of 4, the next one starts at
      // the remaining 3.
      rest = rest.subspan(*n);
    }
  }
}

asio::awaitable<void> sleep_for(steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Result<std::shared_ptr<QuicEndpoint>> loopback_endpoint(const asio::any_io_executor& ex,
                                                        std::shared_ptr<const QuicServerConfig> server) {
  // Port 0 lets the system pick a free port, so the server's real address has to be asked from the
  // endpoint afterwards.
  auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
  if (!sock) return std::unexpected(std::move(sock.error()));
  return prepare_udp_socket(ex, std::move(*sock), std::move(server));
}

std::unexpected<Error> stage_error(std::string text) { return fail(ErrorKind::Other, std::move(text)); }

}  // namespace

std::uint64_t loopback_measure_secs(std::uint64_t secs) { return std::clamp<std::uint64_t>(secs, 1, 20); }

asio::awaitable<Result<double>> loopback_quic_diagnostic(std::uint64_t secs, LoopbackOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  const std::uint64_t window_secs = loopback_measure_secs(secs);

  auto server_id = make_self_signed_cert();
  if (!server_id) co_return std::unexpected(std::move(server_id.error()));
  auto client_id = make_self_signed_cert();
  if (!client_id) co_return std::unexpected(std::move(client_id.error()));
  const CryptoProvider crypto = build_crypto_provider(options.cipher);
  // Each side is configured with the other's certificate fingerprint, so both identities must
  // exist before either configuration can be built.
  auto server_cfg = quic_server_config(*server_id, client_id->fingerprint, crypto);
  if (!server_cfg) co_return std::unexpected(std::move(server_cfg.error()));
  auto client_cfg = quic_client_config(*client_id, server_id->fingerprint, crypto);
  if (!client_cfg) co_return std::unexpected(std::move(client_cfg.error()));
  // The handshake gives up by itself at the stage's limit, so a dial that never gets an answer
  // ends (and lets its endpoint go) when the stage reports the timeout.
  (*client_cfg)->transport.idle_timeout = options.handshake_limit;

  auto server_ep = loopback_endpoint(ex, *server_cfg);
  if (!server_ep) co_return std::unexpected(std::move(server_ep.error()));
  // Read now, because the handle is moved into the box below.
  const SocketAddress server_addr = (*server_ep)->local_address();
  auto client_ep = loopback_endpoint(ex, nullptr);
  if (!client_ep) co_return std::unexpected(std::move(client_ep.error()));
  if (options.on_endpoints) options.on_endpoints(*server_ep, *client_ep);

  auto box = std::make_shared<ServerBox>(ex);
  box->endpoint = std::move(*server_ep);
  // Whatever happens below, the stage gives up its server handle when it returns.
  struct ReleaseOnExit {
    std::shared_ptr<ServerBox> box;
    ~ReleaseOnExit() { release_server(box); }
  } release_on_exit{box};

  // The accept is started before the dial, on the box's strand, so that releasing the server can
  // never overlap with the call to accept().
  auto accept_op = bench_accept_task(box);
  auto accept_task = std::make_unique<SpawnedTask<ConnResult>>(box->strand, std::move(accept_op));

  const SocketAddress dial_to = options.dial_instead.value_or(server_addr);
  // What the coroutine uses comes in as parameters, because the lambda is a temporary that is
  // destroyed before the coroutine is awaited and a capture would dangle. The stage also gives its
  // client endpoint handle away here.
  auto connect_op = [](std::shared_ptr<QuicEndpoint> ep, SocketAddress to,
                       std::shared_ptr<const QuicClientConfig> cfg) -> asio::awaitable<ConnResult> {
    auto op = ep->connect(to, std::move(cfg));
    co_return co_await std::move(op);
  }(std::move(*client_ep), dial_to, *client_cfg);
  SpawnedTask<ConnResult> connect_task(ex, std::move(connect_op));

  auto connected = co_await connect_task.wait(options.handshake_limit);
  // The outcome has three layers, tested from the outside in: no outcome means the limit passed,
  // no value means the task threw, and an error inside the value means the dial itself failed. The
  // accept below is unpacked the same way.
  if (!connected) co_return stage_error("connect: timeout");
  if (!connected->value) co_return stage_error("connect: " + connected->failure);
  if (!*connected->value) {
    const std::string& why = connected->value->error().message;
    // The idle timeout equals the limit of this wait, so either may expire first; both are
    // reported with the same text.
    if (why == "timed out") co_return stage_error("connect: timeout");
    co_return stage_error("connect: " + why);
  }
  std::shared_ptr<QuicConnection> client = std::move(*connected->value.value());

  auto accepted = co_await accept_task->wait(options.accept_limit);
  if (!accepted) {
    // From here on a client connection exists, so the failure paths close it before returning.
    client->close(0, {});
    co_return stage_error("accept: timeout");
  }
  if (!accepted->value) {
    client->close(0, {});
    co_return stage_error("accept task: " + accepted->failure);
  }
  if (!*accepted->value) {
    client->close(0, {});
    co_return std::unexpected(std::move(accepted->value->error()));
  }
  std::shared_ptr<QuicConnection> server = std::move(*accepted->value.value());

  static constexpr std::string_view DONE = "done";
  const ByteView done_reason(reinterpret_cast<const std::uint8_t*>(DONE.data()), DONE.size());
  // Closing makes the pending writes, reads and accept_bi fail, which is the only signal the
  // sources, the sinks and the server task get to finish.
  auto close_both = [&] {
    client->close(0, done_reason);
    server->close(0, done_reason);
  };

  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The server task gets its own reference; the stage keeps `server` because close_both needs it.
  auto server_op = bench_quic_server(server, counter);
  SpawnedTask<bool> server_task(ex, std::move(server_op));
  auto payload = std::make_shared<const AlignedBuf>(bench_garbage(PAYLOAD_BYTES));

  std::vector<std::unique_ptr<SpawnedTask<bool>>> sources;
  for (int i = 0; i < STREAMS; ++i) {
    auto stream = co_await client->open_bi();
    if (!stream) {
      close_both();
      co_return stage_error("open_bi: " + stream.error().message);
    }
    // Data flows from client to server only, so the client's receiving half is not needed.
    stream->recv.reset();
    auto source = bench_quic_source(std::move(stream->send), payload);
    sources.push_back(std::make_unique<SpawnedTask<bool>>(ex, std::move(source)));
  }

  co_await sleep_for(options.warm_up);
  // Bytes that arrived during the warm-up are left out by subtracting this reading, so connection
  // start-up does not lower the rate.
  const std::uint64_t before = counter->load();
  const auto start = steady_clock::now();
  co_await sleep_for(std::chrono::seconds(window_secs));
  const std::uint64_t after = counter->load();
  // Uses the measured time, not the requested one, since the timer can fire late. Readings of
  // 300,000,000 and 2,350,000,000 over 2.05 s give 1,000,000,000 bytes per second. The floor rules
  // out a division by zero.
  const double elapsed = std::max(0.001, std::chrono::duration<double>(steady_clock::now() - start).count());

  close_both();
  // The results are ignored: the figures are already taken, and the waits only give the tasks time
  // to end before the stage returns.
  for (auto& s : sources) co_await s->wait(TASK_WAIT);
  co_await server_task.wait(TASK_WAIT);

  if (options.on_window) options.on_window(before, after, elapsed);
  co_return static_cast<double>(after - before) / elapsed;
}

}  // namespace quarn
