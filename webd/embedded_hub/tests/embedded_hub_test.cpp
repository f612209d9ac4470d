// The hub inside the daemon: its derived addresses, two command-line peers meeting through a real
// quarnd started with --embed-signal (the --signal given beside it unused), a second daemon that
// cannot have the hub's address stopping before its own port, and the start-up's key fetch giving
// up on a hub that never answers. The exposure warning runs in a private network namespace, so a
// hub bound beyond loopback is reachable only there.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/auth/sign_in_records.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/ports.hpp"
#include "webd/embedded_hub/embedded_hub.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;

TEST(EmbeddedHub, AddressesComeFromTheSignalAddressAsTyped) {
  const struct {
    std::string addr, url, relay;
  } cases[] = {
      {"127.0.0.1:8080", "ws://127.0.0.1:8080/ws", "127.0.0.1:8443"},
      {"0.0.0.0:9000", "ws://0.0.0.0:9000/ws", "0.0.0.0:8443"},
      {"[::1]:9000", "ws://[::1]:9000/ws", "[::1]:8443"},
      {":9000", "ws://:9000/ws", ":8443"},
      {"localhost", "ws://localhost/ws", ":8443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embedded_signal_url(c.addr), c.url) << c.addr;
    EXPECT_EQ(embedded_relay_addr(c.addr), c.relay) << c.addr;
  }
  const hub::HubConfig config = embedded_hub_config("0.0.0.0:9000");
  EXPECT_TRUE(config.enable_relay);
  EXPECT_EQ(config.relay_tcp_addr, "0.0.0.0:8443");
  EXPECT_EQ(config.relay_bytes_per_sec, 0);
  // The rest are the hub's defaults.
  EXPECT_EQ(config.max_conns, 10000u);
  EXPECT_EQ(config.max_conns_per_ip, 64u);
  EXPECT_FALSE(config.pg_url);
  EXPECT_TRUE(config.trusted_proxies.empty());
}

std::string member(const std::string& body, std::string_view key) {
  auto v = json::parse(body);
  if (!v || !v->as_object()) return "<not an object: " + body + ">";
  const json::Value* m = v->as_object()->find(key);
  return m ? json::to_string(*m) : "<absent>";
}

TEST(EmbeddedHub, PeersMeetThroughTheDaemonsHubAndASecondDaemonStopsAtItsAddress) {
  const std::string hub_addr = fmt::format("127.0.0.1:{}", quarn::testing::free_tcp_port());
  auto home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  DaemonOptions options;
  options.args = {"--no-open", "--embed-signal", "--signal-addr", hub_addr, "--signal", "wss://unused.example/ws"};
  DaemonProc daemon(home, options);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  EXPECT_NE(daemon.log().find(fmt::format("embedded signaling on {} (relay enabled)", hub_addr)), std::string::npos)
      << daemon.log();
  const std::string url = embedded_signal_url(hub_addr);
  quarn::testing::DaemonClient client("127.0.0.1", daemon.port(), daemon.token());
  EXPECT_EQ(member(client.get("/api/defaults").body, "signalUrl"), "\"" + url + "\"");

  e2e::Peer sender, receiver;
  quarn::testing::TempDir work("quarn-embedded");
  const std::string file = work.path() + "/src/data.bin", out = work.path() + "/out";
  e2e::write_random_file(file, 3'000'000, 7);
  const std::string code = e2e::fresh_code();
  auto send = sender.run({"--yes", "send", "--signal", url, "--code", code, file});
  auto recv = receiver.run({"--yes", "recv", "--signal", url, "--out", out, "--code", code});
  ASSERT_EQ(recv.wait(180s), 0) << recv.err() << daemon.log();
  EXPECT_EQ(send.wait(180s), 0) << send.err();
  auto sent = hash_file(file);
  auto got = hash_file(out + "/data.bin");
  ASSERT_TRUE(sent && got);
  EXPECT_EQ(*sent, *got);

  // Same hub address, same daemon port: the hub's bind fails first, so the busy-port check that
  // would recognise the running daemon is never reached.
  const auto second = home->run({"--addr", daemon.addr(), "--no-open", "--embed-signal", "--signal-addr", hub_addr});
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find(fmt::format("quarnd: cannot bind embedded signal {}: ", hub_addr)), std::string::npos)
      << second.output;
  EXPECT_EQ(second.output.find("already running"), std::string::npos) << second.output;
  EXPECT_TRUE(daemon.running());
}

TEST(EmbeddedHub, AHubReachableFromOtherMachinesWarnsUnlessSignInIsRequired) {
  if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  quarn::testing::NetNamespaces nets;
  const std::string ns = nets.add("hub"), other = nets.add("peer");
  nets.link(ns, "10.99.43.1/24", other, "10.99.43.2/24");
  auto home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();

  const std::string warning_start = "quarnd: warning: the embedded hub on ";
  const struct {
    std::string signal_addr, require_auth;
    bool warns;
  } cases[] = {
      {"10.99.43.1:9100", "", true},
      {"0.0.0.0:9101", "", true},
      {"10.99.43.1:9102", "1", false},
      {"127.0.0.1:9103", "", false},
  };
  for (const auto& c : cases) {
    // Each run binds its hub, then is refused at the daemon's own listen rule and ends by itself.
    std::vector<std::string> argv{"ip",           "netns",         "exec",       ns,           home->program(),
                                  "--addr",       "192.0.2.1:7777", "--no-open", "--embed-signal",
                                  "--signal-addr", c.signal_addr};
    // Required sign-in needs an issuer and an audience; a loopback issuer nobody serves, as nobody
    // signs in here.
    const bool required = !c.require_auth.empty();
    const auto run = quarn::testing::run_command(
        argv,
        home->env({{"QUARN_REQUIRE_AUTH", c.require_auth},
                   {"QUARN_OIDC_ISSUER", required ? "http://127.0.0.1:9/realms/quarn" : ""},
                   {"QUARN_OIDC_AUDIENCE", required ? "quarn" : ""}}),
        180s);
    EXPECT_EQ(run.exit_code, 1) << c.signal_addr << "\n" << run.output;
    EXPECT_NE(run.output.find(fmt::format("embedded signaling on {} (relay enabled)", c.signal_addr)),
              std::string::npos)
        << c.signal_addr << "\n" << run.output;
    EXPECT_NE(run.output.find("quarnd: refusing to bind non-loopback address 192.0.2.1:7777"), std::string::npos)
        << run.output;
    const std::string warning =
        fmt::format("{}{} is reachable from other machines and, without QUARN_REQUIRE_AUTH, its relays are open to "
                    "anyone who reaches it",
                    warning_start, c.signal_addr);
    if (c.warns) {
      EXPECT_NE(run.output.find(warning), std::string::npos) << c.signal_addr << "\n" << run.output;
    } else {
      EXPECT_EQ(run.output.find(warning_start), std::string::npos) << c.signal_addr << "\n" << run.output;
    }
  }
}

// A port that takes connections into its backlog and never answers: a hub (and a sign-in
// provider) that is there but unreachable in effect.
class Unanswering {
 public:
  Unanswering() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Unanswering() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(EmbeddedHub, TheStartUpKeyFetchGivesUpOnAHubThatNeverAnswers) {
  Unanswering silent;
  ASSERT_NE(silent.port(), 0);
  const std::string issuer = fmt::format("http://127.0.0.1:{}", silent.port());
  auto home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  // A stored sign-in in the daemon's keyring (under the credential store's schema), whose refresh
  // waits on the same silent port.
  auth::Stored stored;
  stored.refresh_token = "refresh-of-sam";
  stored.subject = "sam";
  stored.username = "sam";
  stored.issuer = issuer;
  stored.client_id = "quarn-native";
  const auto put = quarn::testing::run_command(
      {"secret-tool", "store", "--label=quarn", "xdg:schema", "app.quarn.Credential", "service", "quarn.auth", "entry",
       "tokens"},
      home->env(), 60s, auth::encode_stored(stored));
  ASSERT_EQ(put.exit_code, 0) << put.output;

  // Refused at the listen rule, after the fetch: the run ends by itself.
  const auto run = home->run({"--addr", "192.0.2.1:7777", "--no-open", "--signal",
                              fmt::format("ws://127.0.0.1:{}/ws", silent.port())},
                             {{"QUARN_OIDC_ISSUER", issuer}}, 180s);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("quarnd: profile key fetch timed out — profile stays locked until the supervisor retries"),
            std::string::npos)
      << run.output;

  // Nobody signed in: no fetch, no line.
  const auto put_back = quarn::testing::run_command(
      {"secret-tool", "clear", "service", "quarn.auth", "entry", "tokens"}, home->env(), 60s);
  ASSERT_EQ(put_back.exit_code, 0) << put_back.output;
  const auto signed_out = home->run({"--addr", "192.0.2.1:7777", "--no-open"}, {{"QUARN_OIDC_ISSUER", issuer}}, 180s);
  EXPECT_EQ(signed_out.exit_code, 1) << signed_out.output;
  EXPECT_EQ(signed_out.output.find("profile key fetch"), std::string::npos) << signed_out.output;
}

}  // namespace
}  // namespace quarn::webd
