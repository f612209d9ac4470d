// Every route of the connection ladder, reached by real `quarn send` and `quarn recv` processes
// through the real hub. The sender and the receiver sit in network namespaces on either side of a
// router namespace that runs the hub (with its relays) and coturn; nftables on the router lets only
// one route through, and the two peers, on the automatic ladder as a user runs them, must land on
// it. Four witnesses agree on where they landed: the peers' own "connected" events and ladder
// lines, the route label each peer reports to the hub, the router's byte counters showing that the
// file's bytes crossed that path, and the hub's session history in PostgreSQL.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "agent/session/route_plan.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/history.hpp"
#include "tests/e2e/route_net.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/postgres.hpp"

namespace quarn::e2e {
namespace {

constexpr std::uint64_t FILE_SIZE = 3'000'000;

// One route: what the router lets through, and what the peers and the hub must then show.
struct Route {
  const char* name;
  RoutePolicy policy;
  const char* label;      // the route label the peers report to the hub
  const char* transport;  // the "connected" event's transport
  bool relayed;
  std::uint64_t RouteBytes::*carrier;  // the router counter the file's bytes cross
  std::vector<const char*> failed;     // the rungs the sender gave up before it, in order
  bool sender_behind_nat = false;
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// The ladder's rungs by the names its lines give them.
constexpr const char* ICE = "UDP/ICE";
constexpr const char* HTTPS = "HTTPS direct";
constexpr const char* HTTPS_RELAY = "the HTTPS rendezvous relay";
constexpr const char* WS_RELAY = "the WS relay";

const Route ROUTES[] = {
    {"QuicDirect", {.direct_udp = true}, "quic-direct", "quic", false, &RouteBytes::direct_udp, {}},
    // The receiver learns the sender's mapped address from the sender's own checks.
    {"QuicDirectFromBehindANat", {.direct_udp = true}, "quic-direct", "quic", false, &RouteBytes::direct_udp, {}, true},
    {"QuicTurn", {.turn = true}, "quic-turn", "quic", true, &RouteBytes::turn, {}},
    {"HttpsDirect", {.direct_tcp = true}, "https-direct", "https", false, &RouteBytes::direct_tcp, {ICE}},
    {"HttpsRelay", {.relay_tcp = true}, "https-relay", "https", true, &RouteBytes::relay_tcp, {ICE, HTTPS}},
    {"WsRelay", {}, "ws-relay", "quic", true, &RouteBytes::hub, {ICE, HTTPS, HTTPS_RELAY}},
};

// The rung the ladder tries after `rung`.
const char* next_rung(const char* rung) {
  const char* order[] = {ICE, HTTPS, HTTPS_RELAY, WS_RELAY};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    if (std::string(order[i]) == rung) return order[i + 1];
  return "";
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// What one peer's usage reports told the hub, from the hub's "stats" log events.
struct Reported {
  std::set<std::string> labels;
  std::uint64_t bytes = 0;
  std::uint64_t rungs = 0;  // rung outcomes carried
};

// The reports by session.
std::map<std::string, Reported> reports_of(const std::string& hub_err) {
  std::map<std::string, Reported> out;
  for (const auto& e : json_events(hub_err)) {
    if (!e.contains("fields") || !e["fields"].is_object()) continue;
    const auto& f = e["fields"];
    if (f.value("event", std::string()) != "stats") continue;
    auto& r = out[f.value("session", nlohmann::json()).dump()];
    r.labels.insert(f.value("transport", std::string()));
    r.bytes += f.value("bytes", std::uint64_t{0});
    r.rungs += f.value("rungs", std::uint64_t{0});
  }
  return out;
}

// The rows after the first `n`.
std::vector<HistoryRow> since(const std::vector<HistoryRow>& rows, std::size_t n) {
  return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size())), rows.end()};
}

// A row with bytes for each role: both peers' usage reports have been written.
bool usage_rows_of_both_roles(const std::vector<HistoryRow>& rows) {
  const auto has = [&](const std::string& role) {
    return std::ranges::any_of(rows, [&](const HistoryRow& r) { return r.role == role && r.bytes != 0; });
  };
  return has("sender") && has("receiver");
}

class Routes : public ::testing::TestWithParam<Route> {
 protected:
  // One throw-away PostgreSQL for the suite; each test's hub writes its history there.
  static inline std::unique_ptr<quarn::testing::PostgresCluster> pg;
  std::unique_ptr<RouteNet> net;
  std::unique_ptr<quarn::testing::Coturn> turn;
  std::unique_ptr<Hub> hub;
  std::size_t rows_before = 0;  // history rows of the tests before this one

  static void SetUpTestSuite() {
    if (route_net_unavailable_reason().empty()) pg = std::make_unique<quarn::testing::PostgresCluster>();
  }
  static void TearDownTestSuite() { pg.reset(); }

  void SetUp() override {
    if (auto why = route_net_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    net = std::make_unique<RouteNet>(GetParam().sender_behind_nat);
    ASSERT_EQ(net->error(), "");
    turn = std::make_unique<quarn::testing::Coturn>(net->router(), std::string(ROUTE_ROUTER_IP),
                                                     std::string("quarn-test-secret"), std::string("quarn.test"));
    ASSERT_TRUE(turn->ok()) << turn->error();
    // The hub as its operator runs it: relays on (the TCP one on its default port), TURN grants
    // for coturn's shared secret, and the session history in PostgreSQL, reached over the server's
    // Unix socket since the router's loopback is not the host's.
    std::map<std::string, std::string> hub_env{{"QUARN_TURN_URL", turn->url()}, {"QUARN_TURN_SECRET", turn->secret()}};
    if (pg && pg->ok()) hub_env["QUARN_PG"] = pg->socket_url();
    hub = std::make_unique<Hub>(std::vector<std::string>{"-enable-relay"}, std::move(hub_env), net->router(),
                                fmt::format("{}:0", ROUTE_ROUTER_IP));
    ASSERT_TRUE(hub->ok()) << hub->proc().err();
    ASSERT_NE(hub->relay_port(), 0) << hub->proc().err();
    ASSERT_EQ(net->apply(GetParam().policy, hub->port(), hub->relay_port()), "");
    // The tests before this one left their rows; their hubs are gone, so no more of theirs come.
    if (pg && pg->ok()) {
      // No table yet means no hub has written to it.
      if (const auto rows = history_rows(*pg)) rows_before = rows->size();
    }
  }

  // This test's rows once both peers' usage reports are among them, or after 30 s.
  HistoryWait history() {
    HistoryWait h = wait_for_history(*pg, [&](const std::vector<HistoryRow>& rows) {
      return rows.size() > rows_before && usage_rows_of_both_roles(since(rows, rows_before));
    });
    h.rows = since(h.rows, rows_before);
    return h;
  }

  // The hub's reports once two peers have reported the whole file, or after 20 s.
  std::map<std::string, Reported> reports() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      auto by_session = reports_of(hub->proc().err());
      std::size_t whole = 0;
      for (const auto& [session, r] : by_session) whole += r.bytes >= FILE_SIZE ? 1 : 0;
      if (whole >= 2 || std::chrono::steady_clock::now() > deadline) return by_session;
      std::this_thread::sleep_for(100ms);
    }
  }
};

TEST_P(Routes, TransferLandsOnTheOnlyRouteLetThrough) {
  const Route& route = GetParam();
  quarn::testing::TempDir work("quarn-e2e-routes");
  const std::string src = work.path() + "/src/file.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 31);
  std::filesystem::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender(net->sender()), receiver(net->receiver());
  // A loaded machine may need more than the ladder's own 8 s for an HTTPS set-up; the HTTPS rungs
  // that must fail here are refused outright, so the longer limit costs them no time.
  for (Peer* p : {&sender, &receiver}) p->env()["QUARN_AUTO_HTTPS_BUDGET_MS"] = "60000";
  const std::string url = hub->url();
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", url, "--out", out, "--code", code});
  auto send = sender.run({"--json", "--yes", "send", "--signal", url, "--code", code, src});
  ASSERT_EQ(recv.wait(300s), 0) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();
  const RouteBytes bytes = net->bytes();

  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");

  // The peers: where each says it connected, with one security code.
  for (const auto* p : {&send, &recv}) {
    const auto events = json_events(p->out());
    const auto connected = first_event(events, "connected");
    ASSERT_TRUE(connected.is_object()) << p->out() << p->err();
    EXPECT_EQ(connected["transport"], route.transport) << p->err();
    EXPECT_EQ(connected["relayed"], route.relayed) << p->err();
    EXPECT_EQ(connected["reconnected"], false) << p->err();
    EXPECT_TRUE(first_event(events, "done").is_object()) << p->out();
  }
  EXPECT_NE(sas_code(send.err()), "");
  EXPECT_EQ(sas_code(send.err()), sas_code(recv.err()));

  // The ladders: one line on each side for each rung given up; the sender names the next one, the
  // receiver waits for the sender's announcement of it.
  for (const auto* p : {&send, &recv}) {
    const auto ladder = lines_starting(p->err(), "[auto] ");
    ASSERT_EQ(ladder.size(), route.failed.size()) << p->err();
    for (std::size_t i = 0; i < ladder.size(); ++i) {
      const std::string then =
          p == &send ? fmt::format("; trying {}…", next_rung(route.failed[i])) : "; waiting for the peer's next phase…";
      EXPECT_TRUE(ladder[i].starts_with(fmt::format("[auto] {} did not connect (", route.failed[i]))) << ladder[i];
      EXPECT_TRUE(ladder[i].ends_with(then)) << ladder[i];
    }
  }

  // The hub: each peer reported this route alone, the whole file, and one outcome per rung tried.
  const auto reported = reports();
  EXPECT_EQ(reported.size(), 2u) << hub->proc().err();
  for (const auto& [session, r] : reported) {
    EXPECT_EQ(r.labels, std::set<std::string>{route.label}) << "session " << session;
    EXPECT_EQ(r.bytes, FILE_SIZE) << "session " << session;
    EXPECT_EQ(r.rungs, route.failed.size() + 1) << "session " << session;
  }

  // The router: the file crossed the route's path. Signalling shares the hub's port, so only on the
  // WebSocket relay does the hub carry the file.
  const std::string counted = fmt::format("direct udp {} B, direct tcp {} B, turn {} B, hub {} B, relay tcp {} B",
                                          bytes.direct_udp, bytes.direct_tcp, bytes.turn, bytes.hub, bytes.relay_tcp);
  EXPECT_GE(bytes.*route.carrier, FILE_SIZE) << counted;
  if (route.carrier != &RouteBytes::hub) {
    EXPECT_LT(bytes.hub, FILE_SIZE / 4) << counted;
  }

  // The hub's history, written as each signalling session closes: the usage reporter's session of
  // each peer is the row that carries the file's bytes, under the route's label. The rungs' own
  // signalling sessions carry their offer's intent, or on the WebSocket relay that relay's label;
  // no row names another route.
  if (!pg || !pg->ok()) GTEST_SKIP() << "no session history to check: " << (pg ? pg->error() : "");
  const HistoryWait h = history();
  ASSERT_TRUE(h.ready) << describe(h.rows) << h.last_error << "\n" << hub->proc().err();
  std::vector<std::string> usage_roles;
  for (const auto& row : h.rows) {
    if (row.bytes != 0) {
      usage_roles.push_back(row.role);
      EXPECT_EQ(row.transport, route.label) << describe(h.rows);
      EXPECT_EQ(row.bytes, FILE_SIZE) << describe(h.rows);
    } else if (!row.transport.empty() && !row.transport.ends_with("-intent")) {
      EXPECT_EQ(row.transport, route.label) << describe(h.rows);
    }
  }
  std::ranges::sort(usage_roles);
  EXPECT_EQ(usage_roles, (std::vector<std::string>{"receiver", "sender"})) << describe(h.rows);
}

INSTANTIATE_TEST_SUITE_P(Ladder, Routes, ::testing::ValuesIn(ROUTES),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// The routes only a relay gives (TURN, the hub's TCP relay, its WebSocket relay), which the default
// profile takes above: peers under the paranoid profile refuse them, and both end with the no-route
// error instead of retrying, with nothing of the file sent through a relay.
class ParanoidRoutes : public Routes {
 protected:
  static void SetUpTestSuite() {}  // no session history to check
};

TEST_P(ParanoidRoutes, ParanoidPeersEndWithNoRouteWhereOnlyARelayConnects) {
  quarn::testing::TempDir work("quarn-e2e-paranoid");
  const std::string src = work.path() + "/src/file.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 37);
  std::filesystem::create_directories(out);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender(net->sender()), receiver(net->receiver());
  const std::string url = hub->url();
  const std::vector<std::string> paranoid = {"--json", "--yes", "--security-profile", "paranoid"};
  std::vector<std::string> recv_args = paranoid, send_args = paranoid;
  recv_args.insert(recv_args.end(), {"recv", "--signal", url, "--out", out, "--code", code});
  send_args.insert(send_args.end(), {"send", "--signal", url, "--code", code, src});
  auto recv = receiver.run(recv_args);
  auto send = sender.run(send_args);
  EXPECT_EQ(send.wait(300s), 1) << "sender:\n" << send.err() << "\nreceiver:\n" << recv.err();
  EXPECT_EQ(recv.wait(300s), 1) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
  const RouteBytes bytes = net->bytes();

  for (const auto* p : {&send, &recv}) {
    EXPECT_NE(p->err().find(fmt::format("quarn: error: {}\n", NO_DIRECT_ROUTE_TEXT)), std::string::npos) << p->err();
    EXPECT_EQ(p->err().find("connection lost (attempt"), std::string::npos) << p->err();
    const auto events = json_events(p->out());
    EXPECT_TRUE(first_event(events, "connected").is_null()) << p->out();
    const auto error = first_event(events, "error");
    ASSERT_TRUE(error.is_object()) << p->out();
    EXPECT_EQ(error.value("kind", std::string()), "NotFound") << error.dump();
    EXPECT_EQ(error.value("transient", true), false) << error.dump();
  }
  // Neither side asked coturn or the TCP relay for anything; the hub carried signalling alone.
  const std::string counted = fmt::format("turn {} B, hub {} B, relay tcp {} B", bytes.turn, bytes.hub, bytes.relay_tcp);
  EXPECT_EQ(bytes.turn, 0u) << counted;
  EXPECT_EQ(bytes.relay_tcp, 0u) << counted;
  EXPECT_LT(bytes.hub, FILE_SIZE / 4) << counted;
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

INSTANTIATE_TEST_SUITE_P(RelaysOnly, ParanoidRoutes,
                         ::testing::Values(ROUTES[2], ROUTES[4], ROUTES[5]),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// Peers that force the HTTPS transport (TLS over TCP), as a user who knows UDP is blocked runs them:
// where the hub's TCP relay is the only path they take it; where only QUIC routes exist (TURN, the
// hub's WebSocket relay) they end with the no-TLS-route error instead of carrying QUIC.
class ForcedHttps : public Routes {
 protected:
  static void SetUpTestSuite() {}  // no session history to check

  struct Run {
    Proc send, recv;
    int send_status = -1, recv_status = -1;
    RouteBytes bytes;
  };
  Run run_forced_https(const std::string& src, const std::string& out) {
    const std::string code = fresh_code();
    EXPECT_FALSE(code.empty());
    Peer sender(net->sender()), receiver(net->receiver());
    const std::string url = hub->url();
    const std::vector<std::string> https = {"--transport", "https"};
    std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--signal", url, "--out", out, "--code", code};
    std::vector<std::string> send_args = {"--json", "--yes", "send", "--signal", url, "--code", code};
    recv_args.insert(recv_args.end(), https.begin(), https.end());
    send_args.insert(send_args.end(), https.begin(), https.end());
    send_args.push_back(src);
    auto recv = receiver.run(recv_args);
    auto send = sender.run(send_args);
    const int send_status = send.wait(300s);
    const int recv_status = recv.wait(300s);
    return Run{std::move(send), std::move(recv), send_status, recv_status, net->bytes()};
  }
};

TEST_P(ForcedHttps, TakesTheHubsTcpRelayWhereOnlyItConnects) {
  quarn::testing::TempDir work("quarn-e2e-forced-https");
  const std::string src = work.path() + "/src/file.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 43);
  std::filesystem::create_directories(out);
  auto run = run_forced_https(src, out);
  const auto both = [&] { return "sender:\n" + run.send.err() + "\nreceiver:\n" + run.recv.err(); };
  ASSERT_EQ(run.send_status, 0) << both();
  ASSERT_EQ(run.recv_status, 0) << both();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  for (const auto* p : {&run.send, &run.recv}) {
    const auto connected = first_event(json_events(p->out()), "connected");
    ASSERT_TRUE(connected.is_object()) << p->out();
    EXPECT_EQ(connected["transport"], "https") << p->err();
    EXPECT_EQ(connected["relayed"], true) << p->err();
  }
  const std::string counted = fmt::format("direct tcp {} B, turn {} B, hub {} B, relay tcp {} B", run.bytes.direct_tcp,
                                          run.bytes.turn, run.bytes.hub, run.bytes.relay_tcp);
  EXPECT_GE(run.bytes.relay_tcp, FILE_SIZE) << counted;
  EXPECT_LT(run.bytes.hub, FILE_SIZE / 4) << counted;
  EXPECT_EQ(run.bytes.turn, 0u) << counted;
}

INSTANTIATE_TEST_SUITE_P(TcpRelay, ForcedHttps, ::testing::Values(ROUTES[4]),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

class ForcedHttpsRefused : public ForcedHttps {};

TEST_P(ForcedHttpsRefused, EndsWithNoTlsRouteWhereOnlyQuicConnects) {
  quarn::testing::TempDir work("quarn-e2e-forced-https");
  const std::string src = work.path() + "/src/file.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 47);
  std::filesystem::create_directories(out);
  auto run = run_forced_https(src, out);
  const auto both = [&] { return "sender:\n" + run.send.err() + "\nreceiver:\n" + run.recv.err(); };
  EXPECT_EQ(run.send_status, 1) << both();
  EXPECT_EQ(run.recv_status, 1) << both();
  for (const auto* p : {&run.send, &run.recv}) {
    EXPECT_NE(p->err().find(fmt::format("quarn: error: {} (", NO_TLS_ROUTE_TEXT)), std::string::npos) << both();
    EXPECT_EQ(p->err().find("connection lost (attempt"), std::string::npos) << p->err();
    const auto events = json_events(p->out());
    EXPECT_TRUE(first_event(events, "connected").is_null()) << p->out();
    const auto error = first_event(events, "error");
    ASSERT_TRUE(error.is_object()) << p->out();
    EXPECT_EQ(error.value("kind", std::string()), "NotFound") << error.dump();
    EXPECT_EQ(error.value("transient", true), false) << error.dump();
  }
  // Nothing of the file went through coturn or the hub's WebSocket relay.
  const std::string counted = fmt::format("turn {} B, hub {} B", run.bytes.turn, run.bytes.hub);
  EXPECT_EQ(run.bytes.turn, 0u) << counted;
  EXPECT_LT(run.bytes.hub, FILE_SIZE / 4) << counted;
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

INSTANTIATE_TEST_SUITE_P(QuicOnly, ForcedHttpsRefused, ::testing::Values(ROUTES[2], ROUTES[5]),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::e2e
