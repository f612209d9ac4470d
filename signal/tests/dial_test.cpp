// The dial against a scripted hub on loopback: the bearer decision as the hub sees it, failure
// texts, TLS, and the connection race (in a network namespace with blackholed addresses).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/proto.hpp"
#include "core/tests/notice_capture.hpp"
#include "core/version.hpp"
#include "signal/tests/client_support.hpp"
#include "signal/tests/test_hub.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_ca.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using testing::FixedResolver;
using testing::HubFrame;
using testing::ScopedEnv;
using testing::TestHub;

constexpr std::string_view REFUSAL = "[signal] refusing to attach bearer token";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Token state is process-wide: every test starts and ends without token or provider.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    set_signal_bearer(std::nullopt);
    set_signal_token_provider({});
  }
  Runtime rt{2};
};

const testing::TestCertificates& certificates() {
  static const auto certs =
      testing::make_test_certificates({"hub.quarn.app", "listed.example", "other.example", "localhost", "127.0.0.1"});
  return certs;
}

struct TrustRow {
  std::string scheme;  // of the dialled URL; the hub speaks TLS for "wss"
  std::string host;    // as written in the URL; the resolver sends it to the hub
  const char* trusted_env;
  bool gets_token;
};

TEST_F(DialTest, BearerGoesOnlyWhereTheTrustRuleAllows) {
  const auto& certs = certificates();
  ASSERT_FALSE(certs.ca_pem.empty());
  TestHub plain;
  TestHub tls({.address = "127.0.0.1", .cert_pem = certs.cert_pem, .key_pem = certs.key_pem});
  const TrustRow rows[] = {
      {"ws", "localhost", nullptr, true},
      {"ws", "127.9.9.9", nullptr, true},
      {"ws", "[::1]", nullptr, true},
      {"wss", "localhost", nullptr, true},
      {"wss", "hub.quarn.app", nullptr, true},
      {"wss", "listed.example", " , LISTED.Example ,,", true},
      {"wss", "listed.example", "\tlisted.example\t", true},
      {"wss", "listed.example", "listed.example:443", false},
      {"ws", "listed.example", "listed.example", false},
      {"ws", "hub.quarn.app", nullptr, false},
      {"wss", "other.example", "listed.example", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scheme + "://" + row.host + " env=" + (row.trusted_env ? row.trusted_env : "(unset)"));
    for (bool with_token : {true, false}) {
      ScopedEnv env("QUARN_SIGNAL_TRUSTED_HOSTS", row.trusted_env);
      set_signal_bearer(with_token ? std::optional<std::string>("tok-1") : std::nullopt);
      auto& hub = row.scheme == "wss" ? tls : plain;
      const auto url = fmt::format("{}://{}:{}/ws", row.scheme, row.host, hub.port());
      FixedResolver resolver{"127.0.0.1"};
      SignalOptions options{.resolve = resolver.seam(), .extra_roots_pem = certs.ca_pem};
      quarn::test::NoticeCapture notices;
      auto dial = testing::start(rt, dial_signal(url, options));
      auto conn = hub.accept();
      ASSERT_TRUE(conn);
      auto stream = testing::finish(dial);
      const auto err = notices.take();
      ASSERT_TRUE(stream) << stream.error().message;
      const bool expect = with_token && row.gets_token;
      EXPECT_EQ(conn->header("Authorization"), expect ? std::optional<std::string>("Bearer tok-1") : std::nullopt);
      EXPECT_EQ(count_of(err, REFUSAL), with_token && !row.gets_token ? 1u : 0u) << err;
      EXPECT_FALSE(conn->header("User-Agent"));
      EXPECT_FALSE(conn->header("Origin"));
    }
  }
}

TEST_F(DialTest, ProviderTokenIsSentAndStoredEvenWhenTheUpgradeFails) {
  TestHub hub({.refuse_status = 401});
  set_signal_bearer("old");
  set_signal_token_provider([]() -> boost::asio::awaitable<std::optional<std::string>> { co_return "fresh"; });
  auto dial = testing::start(rt, dial_signal(hub.url("localhost"), {.resolve = FixedResolver{"127.0.0.1"}.seam()}));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  auto stream = testing::finish(dial);
  EXPECT_EQ(conn->header("Authorization"), "Bearer fresh");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, SIGNAL_UNAUTHORIZED_TEXT);
  EXPECT_EQ(signal_bearer(), "fresh");
}

TEST_F(DialTest, ProviderWithoutTokenFallsBackToTheStoredOne) {
  TestHub hub;
  set_signal_bearer("stored");
  set_signal_token_provider([]() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; });
  auto dial = testing::start(rt, dial_signal(hub.url()));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::finish(dial));
  EXPECT_EQ(conn->header("Authorization"), "Bearer stored");
}

// Every front end installs the provider whether or not anyone is signed in: without a held token
// there is nothing to refuse, so nothing is said, and the provider is not asked.
TEST_F(DialTest, UntrustedHostWithOnlyAProviderIsDialledSilentlyWithoutCallingIt) {
  TestHub hub;
  auto called = std::make_shared<bool>(false);
  set_signal_token_provider([called]() -> boost::asio::awaitable<std::optional<std::string>> {
    *called = true;
    co_return "never";
  });
  quarn::test::NoticeCapture notices;
  auto dial = testing::start(rt, dial_signal(hub.url("other.example"), {.resolve = FixedResolver{"127.0.0.1"}.seam()}));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::finish(dial));
  const auto err = notices.take();
  EXPECT_EQ(count_of(err, REFUSAL), 0u) << err;
  EXPECT_FALSE(*called);
  EXPECT_FALSE(conn->header("Authorization"));
}

// A run dials its hub for every attempt: the refusal is said the first time for each address only.
TEST_F(DialTest, RefusalIsSaidOncePerHubAddress) {
  TestHub hub;
  set_signal_bearer("tok-1");
  const FixedResolver resolver{"127.0.0.1"};
  quarn::test::NoticeCapture notices;
  for (const char* host : {"once.example", "once.example", "once.example", "twice.example", "twice.example"}) {
    auto dial = testing::start(rt, dial_signal(hub.url(host), {.resolve = resolver.seam()}));
    auto conn = hub.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testing::finish(dial));
    EXPECT_FALSE(conn->header("Authorization")) << host;
  }
  const auto err = notices.take();
  EXPECT_EQ(count_of(err, REFUSAL), 2u) << err;
  EXPECT_EQ(count_of(err, hub.url("once.example")), 1u) << err;
  EXPECT_EQ(count_of(err, hub.url("twice.example")), 1u) << err;
}

TEST_F(DialTest, TokenWithLineFeedGoesUnattachedAndSilently) {
  TestHub hub;
  set_signal_bearer("bad\ntoken");
  quarn::test::NoticeCapture notices;
  auto dial = testing::start(rt, dial_signal(hub.url()));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::finish(dial));
  EXPECT_EQ(notices.take(), "");
  EXPECT_FALSE(conn->header("Authorization"));
}

TEST_F(DialTest, UpgradeRefusalsGiveTheirTexts) {
  {
    TestHub hub({.refuse_status = 401});
    auto dial = testing::start(rt, dial_signal(hub.url()));
    auto conn = hub.accept();
    auto r = testing::finish(dial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "signal dial: 401 Unauthorized — your session expired or you are not signed in. Sign out and sign "
              "in again, then retry.");
  }
  {
    TestHub hub({.refuse_status = 403});
    auto dial = testing::start(rt, dial_signal(hub.url()));
    auto conn = hub.accept();
    auto r = testing::finish(dial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "signal dial: HTTP error: 403 Forbidden");
    EXPECT_EQ(r.error().wire, WireErrorKind::Signal);  // the hub's answer, read where it arrives
  }
}

// A front whose hub behind it is down answers the upgrade itself (502, 503, 504): nothing listens
// for now, as when every address refuses, so the retry rules read it as unreachable; a refusal of
// the hub's own stays final.
TEST_F(DialTest, AGatewayAnswerIsUnreachableAndARefusalIsNot) {
  const struct {
    int status;
    const char* text;
    bool unreachable;
  } rows[] = {{502, "signal dial: HTTP error: 502 Bad Gateway", true},
              {503, "signal dial: HTTP error: 503 Service Unavailable", true},
              {504, "signal dial: HTTP error: 504 Gateway Timeout", true},
              {403, "signal dial: HTTP error: 403 Forbidden", false},
              {500, "signal dial: HTTP error: 500 Internal Server Error", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    TestHub hub({.refuse_status = row.status});
    auto dial = testing::start(rt, dial_signal(hub.url()));
    auto conn = hub.accept();
    auto r = testing::finish(dial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.text);
    EXPECT_EQ(r.error().kind == ErrorKind::Unreachable, row.unreachable);
  }
}

TEST_F(DialTest, UrlAndResolverFailures) {
  auto no_such_name = [](std::string host, std::uint16_t) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    co_return fail(ErrorKind::NotFound, "Host not found (authoritative) for " + host);
  };
  auto no_answer = [](std::string host, std::uint16_t) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    co_return fail(ErrorKind::Other, "Host not found (non-authoritative), try again later for " + host);
  };
  auto empty = [](std::string, std::uint16_t) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{};
  };
  struct Row {
    std::string url;
    SignalOptions::Resolver resolver;  // empty: one that records what it is asked
    std::string text;                  // exact, or a prefix when it ends with '*'
    ErrorKind kind;
  };
  const Row rows[] = {
      {"not a url", {}, "signal dial: bad url: *", ErrorKind::Invalid},
      {"ws:", {}, "signal dial: bad url: no host", ErrorKind::Invalid},
      {"ws:///ws", {}, "signal dial: bad url: no host", ErrorKind::Invalid},
      // A scheme the dial cannot speak fails before the name is even looked up.
      {"http://hub.test/ws", {}, "signal dial: URL error: unsupported URL scheme: http", ErrorKind::Invalid},
      {"ftp://hub.test:21/ws", {}, "signal dial: URL error: unsupported URL scheme: ftp", ErrorKind::Invalid},
      // A name that does not exist is as final as a hub that refuses; a name server that did not
      // answer may yet.
      {"wss://nowhere.example/ws", no_such_name,
       "signal dial: resolve nowhere.example: Host not found (authoritative) for nowhere.example",
       ErrorKind::Unreachable},
      {"wss://nowhere.example/ws", no_answer,
       "signal dial: resolve nowhere.example: Host not found (non-authoritative), try again later for nowhere.example",
       ErrorKind::ConnectionLost},
      // Not reached this time, which a later attempt may change (unlike a hub that refuses).
      {"wss://nowhere.example/ws", empty, "signal dial: no address for nowhere.example", ErrorKind::ConnectionLost},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    FixedResolver recording{"127.0.0.1"};
    auto r = testing::run(rt, dial_signal(row.url, {.resolve = row.resolver ? row.resolver : recording.seam()}));
    ASSERT_FALSE(r);
    if (row.text.ends_with('*'))
      EXPECT_TRUE(r.error().message.starts_with(row.text.substr(0, row.text.size() - 1))) << r.error().message;
    else
      EXPECT_EQ(r.error().message, row.text);
    EXPECT_EQ(r.error().kind, row.kind);
    // Every failure of our own dial is reported as a signalling one (what a script reads in --json).
    EXPECT_EQ(r.error().wire, WireErrorKind::Signal);
    EXPECT_TRUE(recording.asked->empty());
  }
}

// The system's resolver refuses a name with a label longer than 63 bytes itself, without asking a
// name server, so the answer is the same on any machine.
TEST_F(DialTest, TheSystemResolversNoSuchNameIsUnreachable) {
  const std::string host = std::string(64, 'x') + ".test";
  auto r = testing::run(rt, dial_signal("ws://" + host + ":9/ws"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unreachable) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("signal dial: resolve " + host + ": ")) << r.error().message;
}

TEST_F(DialTest, DefaultPortsFollowTheScheme) {
  for (auto [url, port] : {std::pair{"wss://hub.test/ws", 443}, {"ws://hub.test/ws", 80}, {"ws://hub.test:9/ws", 9}}) {
    FixedResolver resolver{"not an address"};
    auto r = testing::run(rt, dial_signal(url, {.resolve = resolver.seam()}));
    ASSERT_FALSE(r);
    ASSERT_EQ(resolver.asked->size(), 1u);
    EXPECT_EQ(resolver.asked->front(), std::pair(std::string("hub.test"), static_cast<std::uint16_t>(port))) << url;
  }
}

TEST_F(DialTest, AllRefusedGivesTheTextOfTheLastAttempt) {
  const auto port = testing::free_tcp_port();
  auto three = [](std::string, std::uint16_t) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.2"};
  };
  auto r = testing::run(rt, dial_signal(fmt::format("ws://hub.test:{}/ws", port),
                                        {.resolve = three, .stagger = std::chrono::seconds(1)}));
  ASSERT_FALSE(r);
  // Order ::1, 127.0.0.1, 127.0.0.2: the last started is the last to fail (a second apart, so a
  // loaded machine cannot reorder the refusals).
  EXPECT_EQ(r.error().message, fmt::format("signal dial 127.0.0.2:{}: Connection refused", port));
  // Refused everywhere: nothing listens, which the retry rules read from the kind.
  EXPECT_EQ(r.error().kind, ErrorKind::Unreachable);
}

TEST_F(DialTest, Ipv6LiteralConnectsThroughTheSystemResolver) {
  TestHub hub({.address = "::1"});
  const auto url = fmt::format("ws://[::1]:{}/ws", hub.port());
  auto dial = testing::start(rt, dial_signal(url));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  auto r = testing::finish(dial);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(conn->header("Host"), fmt::format("[::1]:{}", hub.port()));
}

TEST_F(DialTest, UntrustedCertificateFailsWss) {
  const auto& certs = certificates();
  ASSERT_FALSE(certs.ca_pem.empty());
  TestHub hub({.cert_pem = certs.cert_pem, .key_pem = certs.key_pem});
  auto dial = testing::start(rt, dial_signal(hub.url("localhost"), {.resolve = FixedResolver{"127.0.0.1"}.seam()}));
  auto conn = hub.accept();
  auto r = testing::finish(dial);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("signal dial: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
}

TEST_F(DialTest, WrongHostNameFailsWss) {
  const auto& certs = certificates();
  TestHub hub({.cert_pem = certs.cert_pem, .key_pem = certs.key_pem});
  SignalOptions options{.resolve = FixedResolver{"127.0.0.1"}.seam(), .extra_roots_pem = certs.ca_pem};
  auto dial = testing::start(rt, dial_signal(hub.url("unnamed.example"), options));
  auto conn = hub.accept();
  auto r = testing::finish(dial);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("signal dial: ")) << r.error().message;
}

// ---------------------------------------------------------------------------------------------------
// The race, inside a namespace of our own whose nftables rules drop SYNs to chosen addresses.

class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~NetnsScope() {
    if (entered_) setns(self_, CLONE_NEWNET);
    if (self_ >= 0) ::close(self_);
  }
  bool entered() const { return entered_; }

 private:
  int self_ = -1;
  bool entered_ = false;
};

struct RaceNet {
  testing::NetNamespaces namespaces;
  std::string ns;
  // 4a, 6a, 4b, 6b, 6c
  std::vector<std::string> addresses = {"10.99.70.1", "fd00:99:70::1", "10.99.70.2", "fd00:99:70::2",
                                        "fd00:99:70::3"};

  bool setup(const std::vector<std::string>& blackholed) {
    ns = namespaces.add("race");
    for (const auto& a : addresses) {
      const bool v6 = a.find(':') != std::string::npos;
      auto r = v6 ? namespaces.exec(ns, {"ip", "-6", "addr", "add", a + "/128", "dev", "lo", "nodad"})
                  : namespaces.exec(ns, {"ip", "addr", "add", a + "/32", "dev", "lo"});
      if (r.exit_code != 0) return false;
    }
    if (namespaces.exec(ns, {"nft", "add", "table", "inet", "blackhole"}).exit_code != 0) return false;
    if (namespaces.exec(ns, {"nft", "add", "chain", "inet", "blackhole", "out",
                             "{ type filter hook output priority 0; }"})
            .exit_code != 0)
      return false;
    for (const auto& a : blackholed) {
      const char* family = a.find(':') != std::string::npos ? "ip6" : "ip";
      if (namespaces.exec(ns, {"nft", "add", "rule", "inet", "blackhole", "out", family, "daddr", a, "drop"})
              .exit_code != 0)
        return false;
    }
    return true;
  }

  std::string syn_sent() const {
    return namespaces.exec(ns, {"ss", "-Htn", "state", "syn-sent"}).output;
  }
};

struct StartLog {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::string>> started;
};

SignalOptions race_options(const RaceNet& net, std::shared_ptr<StartLog> log, std::chrono::milliseconds timeout) {
  SignalOptions o;
  o.resolve = [addresses = net.addresses](std::string, std::uint16_t)
      -> boost::asio::awaitable<Result<std::vector<std::string>>> { co_return addresses; };
  o.attempt_timeout = timeout;
  o.on_attempt_start = [log](std::size_t i, const std::string& address) {
    std::lock_guard lock(log->mutex);
    log->started.emplace_back(i, address);
  };
  return o;
}

TEST(DialRace, AttemptsAlternateFamiliesAndTheFirstToConnectCancelsTheRest) {
  if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty() || !testing::have_program("nft"))
    GTEST_SKIP() << why;
  RaceNet net;
  // Only 4a answers: 6a (index 0) hangs, 4a (index 1) wins 250 ms later.
  ASSERT_TRUE(net.setup({"fd00:99:70::1", "10.99.70.2", "fd00:99:70::2", "fd00:99:70::3"}));
  NetnsScope inside(net.ns);
  ASSERT_TRUE(inside.entered());
  Runtime rt{1};
  TestHub hub({.address = "10.99.70.1"});
  auto log = std::make_shared<StartLog>();
  auto dial = testing::start(rt, dial_signal(fmt::format("ws://hub.test:{}/ws", hub.port()),
                                             race_options(net, log, std::chrono::seconds(8))));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  auto r = testing::finish(dial);
  ASSERT_TRUE(r) << r.error().message;
  {
    std::lock_guard lock(log->mutex);
    ASSERT_GE(log->started.size(), 2u);
    EXPECT_EQ(log->started[0], std::pair(std::size_t{0}, fmt::format("[fd00:99:70::1]:{}", hub.port())));
    EXPECT_EQ(log->started[1], std::pair(std::size_t{1}, fmt::format("10.99.70.1:{}", hub.port())));
  }
  // The losing attempt's socket is closed, not left waiting for its 8 seconds.
  std::string pending;
  for (int i = 0; i < 100; ++i) {
    pending = net.syn_sent();
    if (pending.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pending, "");
}

TEST(DialRace, EveryAddressIsTriedInInterleavedOrder) {
  if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty() || !testing::have_program("nft"))
    GTEST_SKIP() << why;
  RaceNet net;
  ASSERT_TRUE(net.setup({"10.99.70.1", "fd00:99:70::1", "10.99.70.2", "fd00:99:70::2"}));
  NetnsScope inside(net.ns);
  ASSERT_TRUE(inside.entered());
  Runtime rt{1};
  // Only 6c answers, and it is dialled last.
  auto log = std::make_shared<StartLog>();
  TestHub hub({.address = "fd00:99:70::3"});
  const auto start_time = std::chrono::steady_clock::now();
  auto dial = testing::start(rt, dial_signal(fmt::format("ws://hub.test:{}/ws", hub.port()),
                                             race_options(net, log, std::chrono::seconds(8))));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::finish(dial));
  const auto elapsed = std::chrono::steady_clock::now() - start_time;
  std::lock_guard lock(log->mutex);
  const std::vector<std::string> expected = {"fd00:99:70::1", "10.99.70.1", "fd00:99:70::2", "10.99.70.2",
                                             "fd00:99:70::3"};
  ASSERT_EQ(log->started.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log->started[i].first, i);
    const bool v6 = expected[i].find(':') != std::string::npos;
    const auto address = v6 ? "[" + expected[i] + "]" : expected[i];
    EXPECT_EQ(log->started[i].second, fmt::format("{}:{}", address, hub.port()));
  }
  // Index 4 waits four steps of 250 ms before it starts; timers never fire early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
}

TEST(DialRace, BlackholedAddressesTimeOutWithTheLastAttemptsText) {
  if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty() || !testing::have_program("nft"))
    GTEST_SKIP() << why;
  const std::uint16_t port = 47013;
  RaceNet net;
  ASSERT_TRUE(net.setup(net.addresses));
  NetnsScope inside(net.ns);
  ASSERT_TRUE(inside.entered());
  Runtime rt{1};
  auto log = std::make_shared<StartLog>();
  auto r = testing::run(rt, dial_signal(fmt::format("ws://hub.test:{}/ws", port),
                                        race_options(net, log, std::chrono::milliseconds(300))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("signal dial [fd00:99:70::3]:{}: connect timed out", port));
}

// A cancellation of the dialling task at each moment around a dial that ends at once, on one thread
// so each moment is the same every run: the cancellation that reaches the dial's strand after the
// dial ended (and the caller moved on) must find nothing freed.
TEST(DialCancel, ACancelAsTheDialEndsTouchesNothingFreed) {
  for (int hops = 0; hops < 40; ++hops) {
    SCOPED_TRACE(hops);
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    bool ended = false;
    std::optional<ErrorKind> kind;
    auto dialling = [&kind]() -> asio::awaitable<void> {
      auto dial = dial_signal("ftp://hub.test/ws");
      auto r = co_await std::move(dial);
      if (!r) kind = r.error().kind;
    };
    asio::co_spawn(ctx, dialling(), asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) {
                     ended = true;
                   }));
    // The cancellation comes `hops` handlers later.
    std::function<void(int)> later = [&](int left) {
      if (left > 0) return asio::post(ctx, [&later, left] { later(left - 1); });
      if (!ended) cancel.emit(asio::cancellation_type::terminal);
    };
    later(hops);
    ctx.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(ended);
    // The dial ends with its own refusal unless the cancellation came before the dial began.
    if (kind) {
      EXPECT_EQ(*kind, ErrorKind::Invalid);
    }
  }
}

// A hub that accepts the connection and never answers the upgrade: a cancel of the dialling task
// ends the dial instead of leaving it waiting on the silent hub.
TEST(DialCancel, ACancelEndsADialTheHubNeverAnswers) {
  Runtime rt{2};
  asio::io_context hub_ctx;
  tcp::acceptor acceptor(hub_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  std::promise<bool> cancelled;
  auto ended = cancelled.get_future();
  auto dialling = [](std::string url) -> asio::awaitable<bool> {
    auto dial = dial_signal(std::move(url));
    auto r = co_await std::move(dial);
    co_return !r;
  };
  asio::co_spawn(strand, dialling(fmt::format("ws://127.0.0.1:{}/ws", port)),
                 asio::bind_cancellation_slot(cancel.slot(), [&cancelled](std::exception_ptr e, bool failed) {
                   cancelled.set_value(e != nullptr || failed);
                 }));
  // The dial is in its upgrade once the connection is taken; the hub then says nothing.
  tcp::socket silent(hub_ctx);
  error_code ec;
  acceptor.accept(silent, ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

}  // namespace
}  // namespace quarn
