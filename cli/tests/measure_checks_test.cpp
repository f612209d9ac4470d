// `quarn interfaces`, `egress-check` and `speed-check`: the listing, the echo-answer parsing and
// body counting, the set-up failures, and whole probes between two network namespaces joined by
// two veth links, with small HTTP servers on port 80 of the far namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cli/commands/interface_checks.hpp"
#include "cli/tests/command_output.hpp"
#include "core/runtime.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn::cli {
namespace {

namespace asio = boost::asio;
using Outcome = testing::CommandOutput;
using quarn::testing::NetNamespaces;

platform::AdapterAddress adapter(std::string name, std::optional<std::uint32_t> index, const char* ip) {
  return {std::move(name), index, *quarn::IpAddress::parse(ip)};
}

TEST(InterfacesListing, SortedWithNotes) {
  const auto entries = usable_interfaces({
      adapter("lo", 1, "127.0.0.1"),
      adapter("veth12ab", 7, "fe80::1"),
      adapter("vEthernet (WSL)", 5, "172.20.0.1"),
      adapter("eth0", 2, "192.168.1.5"),
      adapter("an-adapter-with-a-very-long-name", std::nullopt, "10.0.0.1"),
      adapter("eth0", 2, "169.254.3.4"),
  });
  EXPECT_EQ(interfaces_listing(entries),
            "INTERFACE                  ADDRESS                                  INDEX\n"
            "eth0                       192.168.1.5                                  2\n"
            "an-adapter-with-a-very-long-name 10.0.0.1                                     -\n"
            "vEthernet (WSL)            172.20.0.1                                   5  (virtual — not for bonding)\n"
            "lo                         127.0.0.1                                    1  (loopback/link-local)\n"
            "eth0                       169.254.3.4                                  2  (loopback/link-local)\n"
            "veth12ab                   fe80::1                                      7  (virtual — not for bonding)\n");
  EXPECT_EQ(interfaces_listing({}), "INTERFACE                  ADDRESS                                  INDEX\n");
}

TEST(EgressAnswer, PublicAddressFromTheBody) {
  struct Case {
    std::string response;
    std::string want;  // "!" + error text for a failure
  };
  for (const auto& c : {
           Case{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n\r\n  203.0.113.9  \r\n\r\n", "203.0.113.9"},
           Case{"HTTP/1.0 200 OK\r\n\r\n\n \t\n 198.51.100.2\r\nsecond line\n", "198.51.100.2"},
           Case{"HTTP/1.0 200 OK\r\n\r\nfirst\r\n\r\nsecond", "first"},
           Case{"HTTP/1.0 200 OK\r\n\r\n\r\n\r\n203.0.113.9", "!empty response body"},
           Case{"HTTP/1.0 200 OK\r\n\r\n  \r\n", "!empty response body"},
           Case{"HTTP/1.0 200 OK\n\n203.0.113.9\n", "!empty response body"},
           Case{"", "!empty response body"},
           Case{"H\r\n\r\n\x1b[31m2001:db8::1", "\\u{1b}[31m2001:db8::1"},
       }) {
    SCOPED_TRACE(c.response);
    auto got = echo_body_address(c.response);
    EXPECT_EQ(got ? *got : "!" + got.error().message, c.want);
  }
}

TEST(EgressAnswer, Verdicts) {
  EXPECT_FALSE(egress_verdict(1, 1, "h"));
  EXPECT_FALSE(egress_verdict(0, 0, "h"));
  EXPECT_EQ(egress_verdict(2, 0, "echo.example"), "all probes failed — could not reach echo.example on any interface\n");
  EXPECT_EQ(egress_verdict(3, 1, "h"),
            "WARNING: every interface shows the SAME public IP — they share one uplink (bonding won't add bandwidth) or "
            "egress steering didn't take.\n");
  EXPECT_EQ(egress_verdict(2, 2, "h"),
            "OK: 2 distinct public IPs — the links egress different networks, so multiconnect will aggregate their "
            "bandwidth.\n");
}

TEST(SpeedProbeText, Lines) {
  const std::string label = "10.0.0.2 [eth0]";
  std::optional<double> rate;
  EXPECT_EQ(speed_probe_line(label, {.error = Error(ErrorKind::Other, "Connection refused")}, &rate),
            "  10.0.0.2 [eth0]                ERROR: Connection refused\n");
  EXPECT_FALSE(rate);
  EXPECT_EQ(speed_probe_line(label, {.bytes = 0, .secs = 0}, &rate), "  10.0.0.2 [eth0]                (no data)\n");
  EXPECT_FALSE(rate);
  EXPECT_EQ(speed_probe_line(label, {.bytes = 2 * 1048576, .secs = 2.0}, &rate),
            "  10.0.0.2 [eth0]                     8.4 Mbit/s   (2.1 MB in 2.0s)\n");
  ASSERT_TRUE(rate);
  EXPECT_NEAR(*rate, 8.388608, 1e-9);
  EXPECT_EQ(speed_probe_line("a-label-much-longer-than-thirty-characters", {.bytes = 0, .secs = 0.5}),
            "  a-label-much-longer-than-thirty-characters      0.0 Mbit/s   (0.0 MB in 0.5s)\n");
}

TEST(SpeedProbeText, BodyCountedAfterTheHeadHoweverSplit) {
  const std::string response = "HTTP/1.0 200 OK\r\nX: \r\r\n\r\n0123456789";
  for (std::size_t split = 0; split <= response.size(); ++split) {
    for (std::size_t split2 = split; split2 <= response.size(); ++split2) {
      BodyCounter c;
      const std::size_t n = c.feed(std::string_view(response).substr(0, split)) +
                            c.feed(std::string_view(response).substr(split, split2 - split)) +
                            c.feed(std::string_view(response).substr(split2));
      ASSERT_EQ(n, 10u) << split << "," << split2;
    }
  }
  BodyCounter none;
  EXPECT_EQ(none.feed("HTTP/1.0 200 OK\r\n\n\r\r\nno end"), 0u);
}

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> op) {
  auto done = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("check hung");
  return done.get();
}

TEST(CheckSetUp, FailuresBeforeAnyProbe) {
  Runtime rt{2};
  EgressCheck foreign{.interface = {*IpAddress::parse("192.0.2.55")}, .host = "127.0.0.1"};
  auto a = testing::capture_command([&] { return run_on(rt, run_egress_check(foreign)); });
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().message, "no usable interfaces resolved — run `quarn interfaces`");
  EXPECT_EQ(a.out + a.err, "");

  SpeedCheck v6_only{.interface = {*IpAddress::parse("127.0.0.1")}, .host = "::1", .path = "/x", .mb = 1};
  auto b = testing::capture_command([&] { return run_on(rt, run_speed_check(v6_only)); });
  ASSERT_FALSE(b.result);
  EXPECT_EQ(b.result.error().message, "no IPv4 address for ::1");
  EXPECT_EQ(b.out + b.err, "");
}

// ---------------------------------------------------------------------------------------------------
// Probes between namespaces

constexpr const char* TARGET_IP = "10.99.79.1";
constexpr const char* SOURCES[] = {"10.99.71.1", "10.99.72.1"};

// A plain-HTTP server on TARGET_IP:80 inside a namespace; one thread per connection runs the
// handler with the request already read, the peer's address and the stop flag.
class NsHttpServer {
 public:
  using Handler = std::function<void(int fd, const std::string& peer, const std::atomic<bool>& stop)>;

  NsHttpServer(const std::string& ns, Handler handler) : handler_(std::move(handler)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    accept_thread_ = std::thread([this, ns, &ready] {
      if (auto why = quarn::testing::enter_netns(ns); !why.empty()) return ready.set_value(why);
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(80);
      ::inet_pton(AF_INET, TARGET_IP, &addr.sin_addr);
      const int on = 1;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        return ready.set_value("bind: " + std::string(std::strerror(errno)));
      ready.set_value({});
      accept_loop();
    });
    const std::string why = started.get();
    if (!why.empty()) throw std::runtime_error(why);
  }
  ~NsHttpServer() {
    stop_ = true;
    accept_thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd, ip = std::string(text)] {
        read_request(fd);
        handler_(fd, ip, stop_);
        ::close(fd);
      });
    }
  }
  static void read_request(int fd) {
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  Handler handler_;
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

void send_text(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

class ChecksNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    client_ = nets_.add("cc");
    server_ = nets_.add("cs");
    for (int i = 0; i < 2; ++i) {
      const auto [c_if, s_if] = nets_.link(client_, fmt::format("{}/24", SOURCES[i]), server_,
                                           fmt::format("10.99.7{}.2/24", i + 1));
      links_.push_back(c_if);
      must(nets_.exec(client_, {"ip", "route", "add", std::string(TARGET_IP) + "/32", "dev", c_if, "metric",
                                std::to_string(10 + i)}));
    }
    must(nets_.exec(server_, {"ip", "addr", "add", std::string(TARGET_IP) + "/32", "dev", "lo"}));
    for (const auto& ns : {client_, server_}) {
      must(nets_.exec(ns, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"}));
      must(nets_.exec(ns, {"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"}));
    }
  }
  void TearDown() override { server_http_.reset(); }
  static void must(const quarn::testing::CommandResult& r) { ASSERT_EQ(r.exit_code, 0) << r.output; }

  void serve(NsHttpServer::Handler handler) { server_http_ = std::make_unique<NsHttpServer>(server_, std::move(handler)); }

  std::vector<IpAddress> sources(std::size_t n) const {
    std::vector<IpAddress> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(*IpAddress::parse(SOURCES[i]));
    return out;
  }
  std::string label(std::size_t i) const { return fmt::format("{:30}", fmt::format("{} [{}]", SOURCES[i], links_[i])); }

  // Runs the command from inside the client namespace.
  template <class Op>
  Outcome in_client(Op op) {
    return quarn::testing::on_sandboxed_thread([this] { return quarn::testing::enter_netns(client_); }, [&] {
      Runtime rt{2};
      return testing::capture_command([&] { return run_on(rt, op()); });
    });
  }
  Outcome egress(std::size_t n) {
    return in_client([&] { return run_egress_check(EgressCheck{.interface = sources(n), .host = TARGET_IP}); });
  }
  Outcome speed(std::size_t n, std::uint64_t mb, ProbeLimits limits = {}) {
    return in_client([&] {
      return run_speed_check(SpeedCheck{.interface = sources(n), .host = TARGET_IP, .path = "/100MB.bin", .mb = mb},
                             limits);
    });
  }

  NetNamespaces nets_;
  std::string client_, server_;
  std::vector<std::string> links_;
  std::unique_ptr<NsHttpServer> server_http_;
};

const auto ECHO_PEER = [](int fd, const std::string& peer, const std::atomic<bool>&) {
  send_text(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n\n " + peer + " \n");
};

TEST_F(ChecksNetns, EgressTwoNetworksAreDistinct) {
  serve(ECHO_PEER);
  auto o = egress(2);
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out, fmt::format("  {} -> {}\n  {} -> {}\n", label(0), SOURCES[0], label(1), SOURCES[1]));
  EXPECT_EQ(o.err, fmt::format("egress check via http://{0} ({0}:80):\n"
                               "OK: 2 distinct public IPs — the links egress different networks, so multiconnect will "
                               "aggregate their bandwidth.\n",
                               TARGET_IP));
}

TEST_F(ChecksNetns, EgressSameAddressWarns) {
  serve([](int fd, const std::string&, const std::atomic<bool>&) {
    send_text(fd, "HTTP/1.0 200 OK\r\n\r\n203.0.113.7");
  });
  auto o = egress(2);
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out, fmt::format("  {} -> 203.0.113.7\n  {} -> 203.0.113.7\n", label(0), label(1)));
  EXPECT_NE(o.err.find("\nWARNING: every interface shows the SAME public IP"), std::string::npos) << o.err;
}

TEST_F(ChecksNetns, EgressAllFailingStillSucceeds) {
  auto o = egress(2);  // nothing listens
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out, fmt::format("  {} -> ERROR: Connection refused\n  {} -> ERROR: Connection refused\n", label(0),
                               label(1)));
  EXPECT_TRUE(o.err.ends_with(fmt::format("all probes failed — could not reach {} on any interface\n", TARGET_IP)))
      << o.err;
}

TEST_F(ChecksNetns, OneTargetHasNoVerdictAndNoAggregate) {
  serve([](int fd, const std::string& peer, const std::atomic<bool>& stop) {
    send_text(fd, "HTTP/1.0 200 OK\r\n\r\n" + peer);
    if (!stop) send_text(fd, std::string(64 * 1024, 'x'));
  });
  auto e = egress(1);
  ASSERT_TRUE(e.result) << e.result.error().message;
  EXPECT_EQ(e.err, fmt::format("egress check via http://{0} ({0}:80):\n", TARGET_IP));
  auto s = speed(1, 6);
  ASSERT_TRUE(s.result) << s.result.error().message;
  EXPECT_EQ(s.err, fmt::format("speed check: pulling up to 6 MB/link from http://{0}/100MB.bin ({0}:80) over 1 "
                               "interface(s) concurrently…\n",
                               TARGET_IP));
  EXPECT_TRUE(s.out.starts_with("  " + label(0) + " ")) << s.out;
  EXPECT_NE(s.out.find(" Mbit/s   (0.1 MB in "), std::string::npos) << s.out;
}

TEST_F(ChecksNetns, SpeedCheckPullsOverBothLinksAtOnce) {
  serve([](int fd, const std::string&, const std::atomic<bool>&) {
    send_text(fd, "HTTP/1.0 200 OK\r\nContent-Length: 3145728\r\n\r\n" + std::string(3 << 20, 'x'));
  });
  auto o = speed(2, 1);
  ASSERT_TRUE(o.result) << o.result.error().message;
  const auto first = o.out.find("  " + label(0) + " ");
  const auto second = o.out.find("  " + label(1) + " ");
  ASSERT_EQ(first, 0u) << o.out;
  ASSERT_NE(second, std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" Mbit/s   (1."), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("\nAGGREGATE (sum of concurrent per-link rates): "), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with(" Mbit/s — this is the bandwidth multiconnect bonds together.\n")) << o.err;
}

TEST_F(ChecksNetns, SpeedCheckWithNoCapReadsNothing) {
  serve([](int fd, const std::string&, const std::atomic<bool>&) {
    send_text(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(1 << 20, 'x'));
  });
  auto o = speed(1, 0);
  ASSERT_TRUE(o.result) << o.result.error().message;
  const bool zero = o.out == "  " + label(0) + "      0.0 Mbit/s   (0.0 MB in 0.0s)\n";
  const bool none = o.out == "  " + label(0) + " (no data)\n";
  EXPECT_TRUE(zero || none) << o.out;
}

TEST_F(ChecksNetns, StalledHostEndsTheLinkWithItsBytes) {
  serve([](int fd, const std::string&, const std::atomic<bool>& stop) {
    send_text(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(2'000'000, 'x'));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  // The limit is per read: long enough that a loaded machine's pauses inside the 2 MB never end
  // the download early, so only the stall after it does.
  ProbeLimits limits;
  limits.speed_read = std::chrono::seconds(5);
  auto o = speed(2, 6, limits);
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out.find("ERROR"), std::string::npos) << o.out;
  std::size_t seen = 0;
  for (auto at = o.out.find("(2.0 MB in "); at != std::string::npos; at = o.out.find("(2.0 MB in ", at + 1)) ++seen;
  EXPECT_EQ(seen, 2u) << o.out;
}

}  // namespace
}  // namespace quarn::cli
