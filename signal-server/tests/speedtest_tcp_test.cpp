// The raw speed test over TLS: the listener's caps and PROXY v1 line, and the stream protocol,
// against the real accept loop with blocking OpenSSL clients from 127.0.0.2 and 127.0.0.3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/speedtest_filler.hpp"
#include "signal-server/planes/data_plane.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/planes/speedtest.hpp"
#include "signal-server/planes/speedtest_listener.hpp"

namespace quarn::hub {
namespace {

using std::chrono::milliseconds;

const DataPlaneIdentity& identity() {
  static const DataPlaneIdentity id = *make_data_plane_identity();
  return id;
}

// A blocking client: TCP from `source`, optional raw bytes first, then TLS with `alpn` offered.
class Client {
 public:
  Client(std::uint16_t port, const char* source, const std::string& prefix = {},
         std::optional<std::string> alpn = "quarn-st/1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};  // a fault fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    if (!prefix.empty() && ::write(fd_, prefix.data(), prefix.size()) != static_cast<ssize_t>(prefix.size())) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (alpn) {
      std::string wire(1, static_cast<char>(alpn->size()));
      wire += *alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
    }
    secured_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool secured() const { return secured_; }
  bool send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  bool frame(std::string_view json, std::optional<std::uint32_t> length = std::nullopt) {
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(json.size()));
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return send(out + std::string(json));
  }
  void close_sending() { SSL_shutdown(ssl_); }
  // Everything until the end of the stream (or a failure).
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return out;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool secured_ = false;
};

std::string refusal(unsigned status, std::string_view message) {
  return std::string(1, '\0') + speedtest_error_object(status, message);
}

class SpeedtestTcp : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void start(std::vector<ProxyNetwork> trusted = {ProxyNetwork{*IpAddr::parse("127.0.0.2"), 32}},
             SpeedtestTcpOptions options = {}) {
    HubConfig config;
    config.trusted_proxies = std::move(trusted);
    Console quiet{[](std::string_view) {}, [](std::string_view) {}};
    state_ = build_hub_state(std::move(config), [](const std::string&) { return std::nullopt; }, quiet);
    auto& t = state_->speedtest_limits->timings;
    t.second = milliseconds(20);
    t.up_grace = milliseconds(100);
    t.header_limit = milliseconds(30'000);
    auto sock = bind_speedtest_socket(*SocketAddress::parse("127.0.0.1", 0));
    ASSERT_TRUE(sock);
    port_ = sock->local_addr()->port;
    auto tls = speedtest_tls_context(identity());
    ASSERT_TRUE(tls);
    speedtest_tcp_serve(rt_.executor(), std::move(*sock), *tls, state_, options);
  }
  SpeedtestLimits& limits() { return *state_->speedtest_limits; }
  std::uint64_t used(const char* addr) {
    std::lock_guard lock(limits().usage_mutex);
    auto it = limits().usage.find(*IpAddr::parse(addr));
    return it == limits().usage.end() ? 0 : it->second.used;
  }
  // A client can see the end of its stream just before the hub's task lets go of the slot: wait
  // for the table to empty (bounded, so a leaked slot fails).
  bool slots_drained() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(limits().slots_mutex);
        if (limits().slots.empty()) return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  // Ask `ping` until a connection from `source` is served again (bounded, so a leak fails).
  bool served_again(const char* source) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      Client c(port_, source);
      if (c.secured() && c.frame(R"({"op":"ping"})") && c.read_all() == "\x01") return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  Runtime rt_{4};
  std::shared_ptr<HubState> state_;
  std::uint16_t port_ = 0;
};

TEST_F(SpeedtestTcp, HeaderLengthsAndRefusals) {
  start();
  struct Case {
    std::string json;
    std::optional<std::uint32_t> length;
    std::string want;
  };
  const std::string padded_ping = R"({"op":"ping"})" + std::string(4096 - 13, ' ');
  for (const auto& c : {
           Case{"{}", 0, ""},
           Case{"{}", 4097, ""},
           Case{padded_ping, std::nullopt, "\x01"},
           Case{R"({"secs":5})", std::nullopt, refusal(400, "missing op")},
           Case{R"({"op":null,"secs":5})", std::nullopt, refusal(400, "missing op")},
           Case{R"({"op":"DOWN"})", std::nullopt, refusal(400, "unknown speedtest op 'DOWN'")},
           Case{R"(["down"])", std::nullopt, ""},
           Case{R"({"op":"down","secs":-1})", std::nullopt, ""},
           Case{R"({"op":"down","op":"down"})", std::nullopt, ""},
           Case{R"({"op":"ping","extra":[1,{"a":2}]})", std::nullopt, "\x01"},
           Case{R"({"op":"ping"} x)", std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.json.substr(0, 40));
    Client cl(port_, "127.0.0.3");
    ASSERT_TRUE(cl.secured());
    ASSERT_TRUE(cl.frame(c.json, c.length));
    EXPECT_EQ(cl.read_all(), c.want);
  }
  EXPECT_TRUE(slots_drained());
}

TEST(SpeedtestHeader, Forms) {
  auto h = parse_tcp_header(R"( ["down",null] )");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->op, "down");
  EXPECT_FALSE(h->secs);
  EXPECT_EQ(speedtest_op_seconds(h->secs), 10u);
  EXPECT_EQ(speedtest_op_seconds(0), 1u);
  EXPECT_EQ(speedtest_op_seconds(600), 20u);
  EXPECT_FALSE(parse_tcp_header(R"(["down",1,2])"));
  EXPECT_FALSE(parse_tcp_header(R"({"secs":1.5})"));
  EXPECT_FALSE(parse_tcp_header(R"("down")"));
  EXPECT_EQ(parse_tcp_header(R"({"secs":7,"op":"up"})")->secs, 7u);
}

TEST_F(SpeedtestTcp, DownSendsTheFillerUntilTheBudgetIsSpent) {
  start();
  limits().budget_override = 1024 * 1024 + 512 * 1024;
  limits().timings.second = milliseconds(60'000);  // only the budget can end this test
  Client cl(port_, "127.0.0.3");
  ASSERT_TRUE(cl.secured());
  ASSERT_TRUE(cl.frame(R"({"op":"down","secs":20})"));
  const auto got = cl.read_all();
  // The status byte, then two whole passes: the second charge passed the budget.
  ASSERT_EQ(got.size(), 1u + 2 * 1048576u);
  EXPECT_EQ(got[0], '\x01');
  const auto filler = speedtest_filler();
  EXPECT_EQ(got.substr(1, 1048576), std::string(reinterpret_cast<const char*>(filler.data()), filler.size()));
  EXPECT_EQ(used("127.0.0.3"), 2u * 1048576u);
  Client again(port_, "127.0.0.3");
  ASSERT_TRUE(again.frame(R"({"op":"up"})"));
  EXPECT_EQ(again.read_all(), refusal(429, "speedtest daily budget spent"));
}

TEST_F(SpeedtestTcp, DownEndsAtItsDeadline) {
  start();
  Client cl(port_, "127.0.0.3");
  ASSERT_TRUE(cl.frame(R"(["down",1])"));
  const auto got = cl.read_all();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], '\x01');
  EXPECT_EQ((got.size() - 1) % (256 * 1024), 0u);  // whole pieces only
  EXPECT_TRUE(slots_drained());
}

std::uint64_t be64(std::string_view b) {
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

TEST_F(SpeedtestTcp, UpReportsTheBytesReceived) {
  start();
  limits().timings.second = milliseconds(60'000);
  Client cl(port_, "127.0.0.3");
  ASSERT_TRUE(cl.frame(R"({"op":"up","secs":20})"));
  const std::string chunk(100'000, 'u');
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(cl.send(chunk));
  cl.close_sending();
  const auto got = cl.read_all();
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(got[0], '\x01');
  ASSERT_EQ((got.size() - 1) % 8, 0u);
  std::uint64_t last = 0;
  for (std::size_t at = 1; at < got.size(); at += 8) {
    const auto report = be64(got.substr(at, 8));
    EXPECT_GE(report, last);
    last = report;
  }
  EXPECT_EQ(last, 3'000'000u);
}

TEST_F(SpeedtestTcp, ASenderIsCutAtTheHardDeadline) {
  start();
  Client cl(port_, "127.0.0.3");
  ASSERT_TRUE(cl.frame(R"({"op":"up","secs":1})"));
  std::atomic<bool> stop{false};
  // The hub stops reading at D + grace; the sender goes on until the connection is gone.
  std::thread sender([&] {
    const std::string chunk(16 * 1024, 'u');
    while (!stop && cl.send(chunk)) {
    }
  });
  // Read raw TLS records until the hub's end; the reports and the close arrive without our help.
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(cl.fd(), buf, sizeof buf, 0)) > 0) {
  }
  stop = true;
  ::shutdown(cl.fd(), SHUT_RDWR);
  sender.join();
  EXPECT_LE(n, 0);
  EXPECT_TRUE(served_again("127.0.0.3"));
}

TEST_F(SpeedtestTcp, ProxyLineFromATrustedPeerNamesTheClient) {
  start();
  // Each test must get to send (and charge) before its short second is over: the filler is built
  // now, not inside the first test, and the second is long enough for a loaded machine.
  (void)speedtest_filler();
  limits().timings.second = milliseconds(250);
  {
    Client cl(port_, "127.0.0.2", "PROXY TCP4 203.0.113.7 198.51.100.1 56324 443\r\n");
    ASSERT_TRUE(cl.secured());
    ASSERT_TRUE(cl.frame(R"({"op":"down","secs":1})"));
    EXPECT_EQ(cl.read_all().substr(0, 1), "\x01");
  }
  EXPECT_GT(used("203.0.113.7"), 0u);
  EXPECT_EQ(used("127.0.0.2"), 0u);
  // The next test from the same proxy must not find the first one's slot still taken.
  ASSERT_TRUE(slots_drained());
  {
    Client cl(port_, "127.0.0.2", "PROXY UNKNOWN\r\n");
    ASSERT_TRUE(cl.frame(R"({"op":"down","secs":1})"));
    EXPECT_EQ(cl.read_all().substr(0, 1), "\x01");
  }
  EXPECT_GT(used("127.0.0.2"), 0u);
  // A ClientHello straight away is served as well.
  Client plain(port_, "127.0.0.2");
  EXPECT_TRUE(plain.secured());
}

TEST_F(SpeedtestTcp, ProxyLineLengthAndSilence) {
  start();
  auto line_of = [](std::size_t stored) {
    std::string l = "PROXY UNKNOWN ";
    l += std::string(stored - l.size(), 'x');
    return l + "\n";
  };
  EXPECT_TRUE(Client(port_, "127.0.0.2", line_of(106)).secured());
  EXPECT_FALSE(Client(port_, "127.0.0.2", line_of(107)).secured());
  limits().timings.header_limit = milliseconds(100);
  Client silent(port_, "127.0.0.2", "PRO", std::nullopt);
  EXPECT_FALSE(silent.secured());
}

TEST_F(SpeedtestTcp, ProxyLineFromAnUntrustedPeerBreaksTheHandshake) {
  start();
  EXPECT_FALSE(Client(port_, "127.0.0.3", "PROXY TCP4 203.0.113.7 198.51.100.1 1 2\r\n").secured());
}

TEST_F(SpeedtestTcp, WithoutAListTheFixedPrivateSetMaySendTheLine) {
  start({});
  EXPECT_TRUE(Client(port_, "127.0.0.3", "PROXY TCP4 203.0.113.7 198.51.100.1 1 2\r\n").secured());
}

TEST(SpeedtestProxy, FixedSetAndLineFields) {
  struct Case {
    const char* peer;
    bool trusted;
  };
  for (const auto& c : {Case{"10.1.2.3", true}, Case{"127.0.0.9", true}, Case{"172.16.0.1", true},
                        Case{"172.32.0.1", false}, Case{"192.168.1.1", true}, Case{"::1", true}, Case{"fd00::5", true},
                        Case{"203.0.113.9", false}, Case{"2001:db8::1", false}}) {
    EXPECT_EQ(speedtest_proxy_trusted(*IpAddr::parse(c.peer), {}), c.trusted) << c.peer;
  }
  EXPECT_TRUE(speedtest_proxy_trusted(IpAddr::parse("::ffff:10.1.2.3")->unmapped(), {}));
  EXPECT_EQ(proxy_v1_source("PROXY TCP6 2001:db8::7 ::1 1 2\r\r"), IpAddr::parse("2001:db8::7"));
  EXPECT_EQ(proxy_v1_source("PROXY UNKNOWN"), std::nullopt);
  EXPECT_EQ(proxy_v1_source("PROXY TCP4  203.0.113.7"), std::nullopt);  // two spaces: an empty third field
}

TEST_F(SpeedtestTcp, PerAddressCapAndPermits) {
  start({ProxyNetwork{*IpAddr::parse("127.0.0.2"), 32}}, SpeedtestTcpOptions{4, 2});
  auto a1 = std::make_unique<Client>(port_, "127.0.0.3");
  auto a2 = std::make_unique<Client>(port_, "127.0.0.3");
  ASSERT_TRUE(a1->secured());
  ASSERT_TRUE(a2->secured());
  EXPECT_FALSE(Client(port_, "127.0.0.3").secured());  // closed before TLS
  auto b1 = std::make_unique<Client>(port_, "127.0.0.2");
  ASSERT_TRUE(b1->secured());
  auto b2 = std::make_unique<Client>(port_, "127.0.0.2");
  ASSERT_TRUE(b2->secured());
  EXPECT_FALSE(Client(port_, "127.0.0.4").secured());  // every permit is taken
  a1.reset();
  EXPECT_TRUE(served_again("127.0.0.3"));
}

TEST_F(SpeedtestTcp, OtherAlpnFailsAndNoAlpnIsServed) {
  start();
  EXPECT_FALSE(Client(port_, "127.0.0.3", {}, "h2").secured());
  Client none(port_, "127.0.0.3", {}, std::nullopt);
  ASSERT_TRUE(none.secured());
  ASSERT_TRUE(none.frame(R"({"op":"ping"})"));
  EXPECT_EQ(none.read_all(), "\x01");
}

TEST_F(SpeedtestTcp, AClientThatStopsReadingIsCutAfterTheWriteBound) {
  start({}, SpeedtestTcpOptions{1, 1});
  limits().timings.write_grace = milliseconds(200);
  limits().timings.second = milliseconds(200);
  {
    Client cl(port_, "127.0.0.3");
    ASSERT_TRUE(cl.frame(R"({"op":"down","secs":1})"));
    // Never read: the hub's writes stall, and the bound past the deadline ends the stream.
    EXPECT_TRUE(served_again("127.0.0.4"));  // the one permit came back
  }
  EXPECT_TRUE(slots_drained());
}

}  // namespace
}  // namespace quarn::hub
