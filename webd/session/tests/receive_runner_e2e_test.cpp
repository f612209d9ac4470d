// The receive runner in this process against the hub program and `quarn send` peers: two files the
// page selects one after the other, a second sender on the code after the first went away, a hub
// that refuses this version, a link cut in the middle of a file between network namespaces, and
// the public-address lookup against a local echo service.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "core/env.hpp"
#include "agent/session/sas.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "core/version.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "webd/session/receive_runner.hpp"
#include "webd/state/session_registry.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Hub;
using e2e::Peer;

// The page's view: every event published or broadcast for the session, in order.
class Page {
 public:
  explicit Page(const AppState& state) : events_(state.sessions->events.subscribe()) {}
  // The first record of `state` from now on (earlier ones are passed over); none past the bound.
  std::optional<ProgressEvent> wait_state(Runtime& rt, const std::string& state, std::chrono::seconds bound = 180s) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
      // A read left waiting by an earlier bound is taken again: a second read would race it.
      if (!pending_) pending_ = asio::co_spawn(rt.executor(), events_.next(), asio::use_future);
      if (pending_->wait_until(give_up) != std::future_status::ready) return std::nullopt;
      auto e = pending_->get();
      pending_.reset();
      if (!e) return std::nullopt;
      if (auto* p = std::get_if<ProgressEvent>(&*e)) {
        seen_.push_back(p->state);
        if (p->state == state) return *p;
      }
    }
    return std::nullopt;
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  Broadcast<WsEvent>::Receiver events_;
  std::optional<std::future<std::optional<WsEvent>>> pending_;
  std::vector<std::string> seen_;
};

// A runtime whose threads live in the network namespace `ns` (none: this process's), so every socket
// the runner makes is made there: threads inherit the namespace of the thread that starts them.
std::unique_ptr<Runtime> runtime_in(const std::string& ns) {
  if (ns.empty()) return std::make_unique<Runtime>(4);
  return quarn::testing::on_sandboxed_thread([&] { return quarn::testing::enter_netns(ns); },
                                             [] { return std::make_unique<Runtime>(4); });
}

struct Session {
  explicit Session(const std::string& ns = {}) : owned(runtime_in(ns)), rt(*owned) {}
  std::unique_ptr<Runtime> owned;
  Runtime& rt;
  // After the runtime: the registry keeps the last connection's QUIC handle, whose timers are the
  // runtime's.
  AppState state = make_app_state({});
  SessionCommands commands;
  SecurityOptions security;  // the job's level and switch
  std::future<void> done;

  void start(const std::string& hub_url, const std::string& code, const std::string& out) {
    ReceiveJob job;
    job.transfer_id = "0123456789abcdef0123456789abcdef";
    job.signal_url = hub_url;
    job.room_code = code;
    job.destination = out;
    job.options.signal_timeout = std::chrono::milliseconds(600s);
    job.options.security = security;
    job.commands = commands;
    done = asio::co_spawn(rt.executor(), handle_receive(state, std::move(job)), asio::use_future);
  }
  bool ended(std::chrono::seconds bound = 180s) { return done.wait_for(bound) == std::future_status::ready; }
  ProgressEvent last() {
    auto f = asio::co_spawn(rt.executor(),
                            [](AppState s) -> asio::awaitable<ProgressEvent> {
                              auto guard = co_await s.sessions->lock.lock();
                              co_return s.sessions->last_events.at("0123456789abcdef0123456789abcdef");
                            }(state),
                            asio::use_future);
    return f.get();
  }
};

TEST(ReceiveRunnerE2e, TwoFilesSelectedOneAfterTheOtherArriveWholeAndTheSessionEndsDisconnected) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-webd-recv");
  const std::string src = work.path() + "/src", out = work.path() + "/out";
  fs::create_directories(src);
  fs::create_directories(out);
  e2e::write_random_file(src + "/a.bin", 3'000'000, 1);
  e2e::write_random_file(src + "/b.bin", 1'500'000, 2);
  const std::string code = e2e::fresh_code();
  Peer sender;
  auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, src + "/a.bin", src + "/b.bin"});

  Session s;
  Page page(s.state);
  auto record = std::make_shared<SessionRecord>();
  asio::co_spawn(s.rt.executor(), register_session(s.state, "0123456789abcdef0123456789abcdef", record),
                 asio::use_future)
      .get();
  s.start(hub.url(), code, out);
  auto connected = page.wait_state(s.rt, "connected");
  ASSERT_TRUE(connected) << send.err();
  EXPECT_EQ(connected->sas.size(), 8u);
  EXPECT_TRUE(connected->path == "ice" || connected->path == "relay") << connected->path;
  auto catalog = page.wait_state(s.rt, "catalog");
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->files.size(), 2u);
  EXPECT_EQ(catalog->total_bytes, 4'500'000);
  EXPECT_EQ(catalog->sas, connected->sas);
  // The second selection goes out only once the first file is whole, as a page's second click does.
  struct Pick {
    std::size_t index;
    std::string name;
    std::int64_t bytes;
  };
  for (const Pick& pick : {Pick{0, "a.bin", 3'000'000}, Pick{1, "b.bin", 1'500'000}}) {
    SCOPED_TRACE(pick.name);
    ASSERT_TRUE(s.commands.selections->offer({pick.index}));
    auto ready = page.wait_state(s.rt, "fileReady");
    ASSERT_TRUE(ready) << ::testing::PrintToString(page.seen()) << send.err();
    EXPECT_EQ(ready->file_name, pick.name);
    EXPECT_EQ(ready->total_bytes, pick.bytes);
  }
  // Every file offered was asked for: the session ends by itself.
  ASSERT_TRUE(s.ended());
  EXPECT_EQ(s.last().state, "disconnected");
  EXPECT_EQ(e2e::compare_trees(src, out), "");
  // The completed session's outcome is kept in its entry.
  EXPECT_EQ(record->received_bytes.load(), 4'500'000u);
  EXPECT_GT(record->elapsed_ms.load(), 0u);
  EXPECT_EQ(send.wait(120s), 0) << send.err();
}

TEST(ReceiveRunnerE2e, ASecondSenderOnTheCodeIsRefusedByItsFingerprint) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-webd-recv");
  const std::string src = work.path() + "/a.bin", out = work.path() + "/out";
  fs::create_directories(out);
  e2e::write_random_file(src, 256'000'000, 3);
  const std::string code = e2e::fresh_code();
  Peer first_sender, second_sender;
  auto first = first_sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, src});

  Session s;
  Page page(s.state);
  s.start(hub.url(), code, out);
  ASSERT_TRUE(page.wait_state(s.rt, "catalog")) << first.err();
  ASSERT_TRUE(s.commands.selections->offer({0}));
  // Gone in the middle of the file: the receiver tries again and meets whoever holds the code now.
  ASSERT_TRUE(page.wait_state(s.rt, "downloading")) << first.err();
  first.kill(SIGKILL);
  first.wait(60s);
  auto second = second_sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, src});
  ASSERT_TRUE(s.ended(300s));
  const auto end = s.last();
  EXPECT_EQ(end.state, "error");
  EXPECT_TRUE(end.error.starts_with("peer fingerprint changed on reconnect (expected ")) << end.error;
  EXPECT_TRUE(end.error.ends_with(") — aborting for safety")) << end.error;
  // It reconnected before it met the other sender.
  EXPECT_NE(std::find(page.seen().begin(), page.seen().end(), "connecting"), page.seen().end());
}

TEST(ReceiveRunnerE2e, AHubThatRefusesThisVersionEndsWithUpgradeRequired) {
  Hub hub({}, {{"QUARN_VERSION_POLICY", std::string(R"({"blockedApps":[")") + APP_VERSION + R"("]})"}});
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir out("quarn-webd-recv");
  Session s;
  s.start(hub.url(), e2e::fresh_code(), out.path());
  ASSERT_TRUE(s.ended()) << s.last().state << " " << s.last().error;
  const auto end = s.last();
  EXPECT_EQ(end.state, "error");
  EXPECT_EQ(end.error_code, "upgradeRequired") << end.error;
  EXPECT_FALSE(end.error.empty());
}

// The sender in a namespace of its own, joined by one veth pair to the runner's namespace, which
// holds the hub too. Every code must be confirmed, so the question would come again on a connection
// that asked anew.
TEST(ReceiveRunnerE2e, ALinkCutMidFileReconnectsToTheSameSenderWithoutAskingTheCodeAgain) {
  if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (!quarn::testing::have_program("nft")) GTEST_SKIP() << "nftables is not installed: run scripts/setup";
  quarn::testing::NetNamespaces net;
  const std::string sender_ns = net.add("snd"), receiver_ns = net.add("rcv");
  const auto [sender_if, receiver_if] = net.link(sender_ns, "10.99.97.1/24", receiver_ns, "10.99.97.2/24");
  Hub hub({}, {}, receiver_ns, "10.99.97.2:0");
  ASSERT_TRUE(hub.ok()) << hub.proc().err();

  struct Questions {
    std::mutex mu;
    std::vector<std::string> codes;
  };
  auto questions = std::make_shared<Questions>();
  Session s(receiver_ns);
  s.security.enforce_verification = true;
  // The page: every security-code question is counted and answered yes, as /api/confirm-sas does.
  asio::co_spawn(
      s.rt.executor(),
      [](AppState state, std::shared_ptr<Questions> q) -> asio::awaitable<void> {
        auto events = state.sessions->events.subscribe();
        for (;;) {
          auto e = co_await events.next();
          if (!e) co_return;
          const auto* p = std::get_if<ProgressEvent>(&*e);
          if (!p || p->state != "sasConfirm") continue;
          {
            std::lock_guard lock(q->mu);
            q->codes.push_back(p->sas);
          }
          std::optional<SasAnswer> answer;
          {
            auto guard = co_await state.sas_pending->lock.lock();
            if (auto it = state.sas_pending->value.find(p->confirm_id); it != state.sas_pending->value.end()) {
              answer = std::move(it->second);
              state.sas_pending->value.erase(it);
            }
          }
          if (answer) answer->push(true);
        }
      }(s.state, questions),
      asio::detached);
  auto asked = [&] {
    std::lock_guard lock(questions->mu);
    return questions->codes;
  };

  quarn::testing::TempDir work("quarn-webd-recv");
  const std::string src = work.path() + "/src", out = work.path() + "/out";
  fs::create_directories(src);
  fs::create_directories(out);
  e2e::write_random_file(src + "/a.bin", 200'000'000, 5);
  e2e::write_random_file(src + "/b.bin", 1'000'000, 6);
  // Silence both ways on the sender's end of the link, as a pulled cable: nothing is refused.
  const std::string cut_rules = work.path() + "/cut.nft";
  {
    std::ofstream rules(cut_rules);
    rules << "table inet quarn_cut {\n"
          << "  chain in { type filter hook input priority 0; policy accept; iifname \"" << sender_if << "\" drop; }\n"
          << "  chain out { type filter hook output priority 0; policy accept; oifname \"" << sender_if << "\" drop; }\n"
          << "}\n";
  }
  const std::string code = e2e::fresh_code();
  Peer sender(sender_ns);
  // The sender is asked too (the runner's side demands the comparison) and answers once, on its
  // standard input.
  auto send = sender.run({"send", "--signal", hub.url(), "--code", code, src + "/a.bin", src + "/b.bin"}, {}, "y\n");

  Page page(s.state);
  s.start(hub.url(), code, out);
  ASSERT_TRUE(page.wait_state(s.rt, "catalog")) << send.err();
  ASSERT_EQ(asked().size(), 1u);
  ASSERT_TRUE(s.commands.selections->offer({0, 1}));
  ASSERT_TRUE(page.wait_state(s.rt, "downloading")) << send.err();

  const auto cut = net.exec(sender_ns, {"nft", "-f", cut_rules});
  ASSERT_EQ(cut.exit_code, 0) << cut.output;
  // The runner notices the silence and goes back to connecting; only then is the cable put back.
  std::optional<ProgressEvent> lost;
  while ((lost = page.wait_state(s.rt, "connecting", 300s)) && !lost->reconnecting) {
  }
  const auto restored = net.exec(sender_ns, {"nft", "delete", "table", "inet", "quarn_cut"});
  ASSERT_TRUE(lost) << ::testing::PrintToString(page.seen()) << send.err();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  ASSERT_TRUE(page.wait_state(s.rt, "connected", 300s)) << ::testing::PrintToString(page.seen()) << send.err();

  ASSERT_TRUE(s.ended(600s)) << ::testing::PrintToString(page.seen()) << send.err();
  const auto end = s.last();
  EXPECT_EQ(end.state, "disconnected") << end.error;
  EXPECT_EQ(e2e::compare_trees(src, out), "");
  // One question, on the first connection; the second reached the same key without one.
  const auto codes = asked();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_FALSE(codes[0].empty());
  EXPECT_EQ(send.wait(300s), 0) << send.err();
}

TEST(PublicAddress, AskedOncePerMeterAndAFailingEchoIsIgnored) {
  std::atomic<bool> failing{false};
  quarn::testing::HttpStub echo([&](const quarn::testing::StubRequest&) {
    if (failing) return quarn::testing::StubResponse{.status = 500, .body = "down"};
    return quarn::testing::StubResponse{.status = 200, .body = "203.0.113.9\n", .content_type = "text/plain"};
  });
  ASSERT_TRUE(echo.ok());
  EnvOverride env{{"QUARN_IP_ECHO_URL", echo.base_url() + "/ip"}};
  Runtime rt(2);
  const AppState state = make_app_state({});
  auto run = [&](std::shared_ptr<ProgressMeter> meter, bool relayed) {
    auto f = asio::co_spawn(rt.executor(), lookup_public_address("t", nullptr, relayed, state, meter), asio::use_future);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  };
  auto meter = std::make_shared<ProgressMeter>();
  run(meter, true);
  run(meter, false);
  EXPECT_EQ(own_pub_ip(*meter), "203.0.113.9");
  EXPECT_EQ(echo.requests().size(), 1u);
  auto entry = asio::co_spawn(rt.executor(), session_entry(state, "t"), asio::use_future).get();
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->relayed);  // the latest connection's

  failing = true;
  auto other = std::make_shared<ProgressMeter>();
  run(other, false);
  EXPECT_EQ(own_pub_ip(*other), std::nullopt);
  EXPECT_EQ(echo.requests().size(), 2u);
}

}  // namespace
}  // namespace quarn::webd
