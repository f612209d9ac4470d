// Bulk throughput of one QUIC path session on a veth link between two network namespaces: through
// the ICE PacketSocket path alone (upgrade off), over the session's real-UDP upgrade subflow, and a
// plain QUIC connection over UDP sockets on the same link for comparison. Signalling goes through
// the test stub hub on loopback. Needs root. Figures are payload bytes per second as the receiver
// saw them; the session runs also print their ratio to the plain connection.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "bench/bulk_streams.hpp"
#include "core/runtime.hpp"
#include "nat/quic_path.hpp"
#include "signal/client.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/stub_hub.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/quic_conn.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t TOTAL = 128ull << 20;
constexpr const char* SENDER_IP = "10.99.97.1";
constexpr const char* RECEIVER_IP = "10.99.97.2";

// Carries the plain connection's time to the session runs, which divide it by their own. It stays
// 0 when the plain benchmark was filtered out or failed, and the sessions then leave out the
// ratio.
double g_plain_seconds = 0;

// Member order matters: the initializers of a and b call net.add, so net has to be declared, and
// thus constructed, before them.
struct Link {
  quarn::testing::NetNamespaces net;
  std::string a = net.add("pa");
  std::string b = net.add("pb");
  Link() {
    net.link(a, fmt::format("{}/24", SENDER_IP), b, fmt::format("{}/24", RECEIVER_IP));
  }
  // Captures the name by value, because the returned callable is run later and on other threads,
  // when the caller's string may be gone.
  static SocketPlace in(const std::string& ns) {
    return [ns] { return quarn::testing::enter_netns(ns); };
  }
};

// Bounds a stuck operation: after 120 seconds the whole program aborts instead of blocking the
// benchmark thread forever.
template <class T>
T wait(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) std::abort();
  return f.get();
}

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(op));
}

// Runs op on the runtime and hands its result to a plain thread. The promise is shared because the
// coroutine sets it after this function has returned.
template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(rt.executor(), fulfil(std::move(op), p), asio::detached);
  return f;
}

// Sends TOTAL bytes on one stream from `s` to `v` (after a small control stream on a bond, so the
// bulk stream takes the extra subflow); the seconds it took.
asio::awaitable<double> bulk(std::shared_ptr<const DataConn> s, std::shared_ptr<const DataConn> v, bool skip_control) {
  if (skip_control) {
    auto control = co_await s->open_bi();
    if (!control) co_return 0;
    co_await bench::write_bytes(*control->send, 1);
    auto in = co_await v->accept_bi();
    if (!in) co_return 0;
    co_await bench::count_bytes(*in->recv, std::make_shared<std::atomic<std::uint64_t>>(0));
  }
  auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto t0 = Clock::now();
  auto out = co_await s->open_bi();
  if (!out) co_return 0;
  auto ex = co_await asio::this_coro::executor;
  auto send = out->send.get();
  // The writer is detached so that accept and reading can go on beside it. Awaiting it first would
  // stall: QUIC flow control stops a sender of 128 MiB while nobody reads.
  asio::co_spawn(ex, bench::write_bytes(*send, TOTAL), asio::detached);
  auto in = co_await v->accept_bi();
  if (!in) co_return 0;
  co_await bench::count_bytes(*in->recv, got);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // 0 stands for failure throughout this function, a short transfer included, and the callers test
  // for seconds <= 0.
  co_return got->load() == TOTAL ? seconds : 0;
}

void session_run(benchmark::State& state, bool upgrade) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  Link link;
  quarn::testing::StubHub hub;
  Runtime rt{4};
  auto s_id = make_self_signed_cert();
  auto v_id = make_self_signed_cert();
  if (!s_id || !v_id) std::abort();
  setenv("QUARN_STUN_URL", fmt::format("stun:{}:3478", RECEIVER_IP).c_str(), 1);  // nothing answers there
  setenv("QUARN_QUIC_DIRECT_UPGRADE", upgrade ? "on" : "off", 1);
  for (auto _ : state) {
    const std::string code = fmt::format("bench-{}-{}", upgrade, state.iterations());
    auto sj = start(rt, join_signal_room(hub.url(), code, Role::Sender, false));
    auto s_client = wait(sj);
    auto vj = start(rt, join_signal_room(hub.url(), code, Role::Receiver, false));
    auto v_client = wait(vj);
    if (!s_client || !v_client) std::abort();
    hub.wait_for_joins(2);
    auto done_s = std::make_shared<std::promise<void>>();
    auto done_v = std::make_shared<std::promise<void>>();
    // Starts one side's session inside its namespace. The client is moved out of its Result, so
    // s_client and v_client can't be used again after this call.
    auto run = [&](std::string ns, Result<SignalClient>& client, const TlsIdentity& id,
                   std::shared_ptr<std::promise<void>> done) {
      QuicPathInput in;
      in.client = std::make_shared<SignalClient>(std::move(*client));
      in.identity = id;
      QuicPathSeams seams;
      // Both hooks name the same namespace, so the ICE agent's thread and the session's own
      // sockets sit on the same end of the link.
      seams.ice.agent_thread_setup = Link::in(ns);
      seams.ice.report = [](const std::string&) {};
      seams.place = Link::in(ns);
      seams.subflow_task_done = [done] { done->set_value(); };
      return start(rt, connect_quic_path(rt.executor(), std::move(in), std::move(seams)));
    };
    // Both sides are started before either is waited for, since each needs the other to answer;
    // waiting for the first alone would run into the time limit.
    auto sf = run(link.a, s_client, *s_id, done_s);
    auto vf = run(link.b, v_client, *v_id, done_v);
    auto s = wait(sf);
    auto v = wait(vf);
    if (!s || !v) {
      state.SkipWithError((s ? v.error() : s.error()).message.c_str());
      break;
    }
    // A relayed session would not measure the veth link, so it is reported as an error instead of
    // a figure.
    if (s->relayed) {
      state.SkipWithError("ICE fell back to the relay");
      break;
    }
    // Waits until the subflow task has ended on both sides. Ending doesn't mean it succeeded, so
    // the count is checked too: the ICE path plus the upgrade make 2.
    if (upgrade) {
      done_s->get_future().wait();
      done_v->get_future().wait();
      if (s->conn->subflow_count() != 2) {
        state.SkipWithError("the upgrade subflow did not join");
        break;
      }
    }
    auto moved = start(rt, bulk(s->conn, v->conn, upgrade));
    const double seconds = wait(moved);
    if (seconds <= 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(seconds);
    // Above 1 means faster than the plain connection: 1.0 s plain against 2.0 s here gives 0.5.
    if (g_plain_seconds > 0) state.counters["vs_plain"] = g_plain_seconds / seconds;
    s->conn->close(0, {});
    v->conn->close(0, {});
  }
  // Failures in the loop use break, not return, so that the variables are removed here and don't
  // reach later benchmarks.
  unsetenv("QUARN_QUIC_DIRECT_UPGRADE");
  unsetenv("QUARN_STUN_URL");
  state.SetBytesProcessed(static_cast<std::int64_t>(TOTAL) * state.iterations());
}

using ConnPair = std::pair<std::shared_ptr<const DataConn>, std::shared_ptr<const DataConn>>;

// A coroutine of its own with its arguments by value: a capturing lambda coroutine would read its
// captures from a closure that is gone once the call expression ends.
asio::awaitable<ConnPair> plain_pair(std::shared_ptr<QuicEndpoint> server, std::shared_ptr<QuicEndpoint> client,
                                     std::shared_ptr<QuicClientConfig> ccfg) {
  auto to = server->local_address();
  auto c = co_await client->connect(to, ccfg);
  auto a = co_await server->accept();
  if (!c || !a) std::abort();
  // The sender's end comes first, the receiver's second. Each is wrapped together with the
  // endpoint it came from.
  co_return ConnPair{std::make_shared<QuicConn>(*c, client), std::make_shared<QuicConn>(*a, server)};
}

void BM_PlainQuicOnTheLink(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  Link link;
  Runtime rt{4};
  auto s_id = make_self_signed_cert();
  auto v_id = make_self_signed_cert();
  if (!s_id || !v_id) std::abort();
  auto scfg = quic_server_config(*v_id, s_id->fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(*s_id, v_id->fingerprint, build_crypto_provider(CipherPolicy{}));
  if (!scfg || !ccfg) std::abort();
  // A socket belongs to the namespace it was created in, so only its creation has to happen there;
  // the runtime's threads can then use it from outside.
  auto socket_in = [](const std::string& ns, const char* ip) {
    return made_in(Link::in(ns), [&] { return bind_udp_on_interface(LocalInterface{{}, {}, *SocketAddress::parse(ip, 0)}); });
  };
  for (auto _ : state) {
    auto ssock = socket_in(link.b, RECEIVER_IP);
    auto csock = socket_in(link.a, SENDER_IP);
    if (!ssock || !csock) std::abort();
    auto server = prepare_udp_socket(rt.executor(), std::move(*ssock), *scfg);
    auto client = prepare_udp_socket(rt.executor(), std::move(*csock));
    if (!server || !client) std::abort();
    auto pair = start(rt, plain_pair(*server, *client, *ccfg));
    auto [s, v] = wait(pair);
    auto moved = start(rt, bulk(s, v, false));
    const double seconds = wait(moved);
    if (seconds <= 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(seconds);
    g_plain_seconds = seconds;
    s->close(0, {});
    v->close(0, {});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(TOTAL) * state.iterations());
}

void BM_SessionIcePathOnly(benchmark::State& state) { session_run(state, false); }
void BM_SessionWithUpgradeSubflow(benchmark::State& state) { session_run(state, true); }

// Benchmarks run in the order of registration by default, so the plain run has to stay first for
// the sessions to find its time.
BENCHMARK(BM_PlainQuicOnTheLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionIcePathOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionWithUpgradeSubflow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
