// The session driver's one-receiver host end to end on loopback: the application's own records and
// runtime, the real hub program, and the real command-line receiver as the peer.

#include "core/version.hpp"
#include "gui/transfer/session_driver.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "agent/session/establish.hpp"
#include "core/auth/account.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/env.hpp"
#include "core/userdirs.hpp"
#include "gui/account/sign_out.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "signal/bearer.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::TempDir;

// The hub program on a loopback port of its own choosing (or the given one, for a restart).
struct HubProcess {
  std::unique_ptr<hub::testing::HubChild> child;
  std::uint16_t port = 0;

  explicit HubProcess(std::uint16_t wanted = 0, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(wanted)};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<hub::testing::HubChild>(args);
    port = hub::testing::banner_port(child->wait_for_err("quarn-signal listening on ")).value_or(0);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

// What the driver's seams saw.
struct Seen {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;   // each wait establish_session was given
  std::vector<std::chrono::milliseconds> pauses;  // each retry pause asked for
  int watchers = 0;
  int watchers_stopped = 0;
};

class HostDriver : public ::testing::Test {
 protected:
  HostDriver() : recorder_(app().repaint) {
    std::ofstream(dir_.path() + "/a.bin") << std::string(300'000, 'q');
    std::filesystem::create_directories(dir_.path() + "/out");
    auto added = build_send_catalog(*app().send_catalog, dir_.path() + "/a.bin");
    EXPECT_TRUE(added);
    if (added) {
      EXPECT_TRUE(run_hash_pool(app().send_catalog, added->jobs));
    }
  }

  GuiApp& app() { return frames_.app(); }

  // A request as the transfer start builds it, with waits short enough to see the second one.
  SessionRequest request(const std::string& signal_url, const std::string& code) {
    SessionRequest r;
    r.role = SessionRole::Host;
    r.options.first_wait = 90s;
    r.options.later_wait = 60s;
    r.signal_url = signal_url;
    r.code = code;
    r.progress = app().progress;
    r.status = app().transfer;
    r.epoch = app().transfer.with([](SessionStatus& s) {
      s = SessionStatus{.epoch = s.epoch + 1, .state = SESSION_CONNECTING};
      return s.epoch;
    });
    r.repaint = app().repaint;
    r.files = app().send_catalog;
    r.transfer_peer = app().transfer_peer;
    return r;
  }

  HostJobSeams seams() {
    HostJobSeams s;
    s.establish = [seen = seen_](EstablishRequest req) -> boost::asio::awaitable<Result<EstablishedSession>> {
      {
        std::lock_guard lock(seen->mu);
        seen->waits.push_back(req.options.signal_timeout.value_or(0ms));
      }
      auto establishing = establish_session(std::move(req));
      co_return co_await std::move(establishing);
    };
    s.sleep = [seen = seen_](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(seen->mu);
        seen->pauses.push_back(d);
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    };
    s.watch_room = [seen = seen_](std::string, std::string) -> std::function<boost::asio::awaitable<void>()> {
      std::lock_guard lock(seen->mu);
      ++seen->watchers;
      return [seen]() -> boost::asio::awaitable<void> {
        std::lock_guard lock(seen->mu);
        ++seen->watchers_stopped;
        co_return;
      };
    };
    return s;
  }

  // Waits, frame request by frame request, until the status satisfies `pred`; whether it did.
  bool wait_for(const std::function<bool(const SessionStatus&)>& pred, std::chrono::milliseconds bound = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::uint64_t seen = recorder_.posts();
      if (pred(app().transfer.copy())) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      // A status write always asks for a frame; a short bound also covers a write that came
      // between the look and the wait.
      recorder_.wait_for_post_after(seen, std::min<std::chrono::milliseconds>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(left), 1s));
    }
  }

  // `quarn recv` of the code into a folder of its own, on a thread; its exit status and output.
  std::future<quarn::testing::CommandResult> receive(const std::string& url, const std::string& code,
                                                     const std::string& out, bool relay = false) {
    std::filesystem::create_directories(out);
    std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                              {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                              {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
    std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code", code, "--out", out};
    if (relay) argv.push_back("--relay");
    return std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 180s); });
  }

  Seen& seen() { return *seen_; }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  TempDir dir_{"quarn-gui-host"};
  TempDir peer_{"quarn-gui-peer"};
  testing::GuiFrames frames_;
  testing::RepaintRecorder recorder_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

constexpr const char* CODE = "gui-host-test-code-0123456789-abcdef";

TEST_F(HostDriver, OneCodeServesOneReceiverAfterAnother) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  // A person's offer that this session serves: the hub is told it was delivered after the first.
  app().transfer_peer.set(TransferPeer{"ann", "offer-9", false});
  auto job = run_send_session(request(hub.url(), CODE), app().runtime->executor(), seams());
  ASSERT_NE(job, nullptr);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string out = dir_.path() + "/out" + std::to_string(round);
    auto received = receive(hub.url(), CODE, out);
    EXPECT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_CONNECTED; }));
    const quarn::testing::CommandResult r = received.get();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(quarn::testing::read_file_text(out + "/a.bin"), std::string(300'000, 'q'));
    ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_CONNECTING && s.route.empty(); }))
        << int(app().transfer.copy().state) << " " << app().transfer.copy().route << " "
        << app().transfer.copy().status_text;
    const SessionStatus s = app().transfer.copy();
    // "reconnecting…", or already the reason of a wait the hub refused while it still held the
    // host's own seat of the receiver that just left.
    EXPECT_TRUE(s.status_text.starts_with("reconnecting…")) << s.status_text;
    EXPECT_TRUE(s.links.empty());
    EXPECT_FALSE(s.started_at);
    EXPECT_EQ(s.sas, "");
    EXPECT_EQ(s.completed_transfers, static_cast<std::uint64_t>(round + 1));
    const TransferPeer peer = app().transfer_peer.copy();
    EXPECT_EQ(peer.offer_id, std::nullopt);  // taken for the completion, once
    EXPECT_EQ(peer.tag, "ann");
  }
  job->cancel();
  std::lock_guard lock(seen().mu);
  // The first wait is the long one; once a receiver was served, the later one.
  ASSERT_GE(seen().waits.size(), 3u);
  EXPECT_EQ(seen().waits[0], 90s);
  for (std::size_t i = 1; i < seen().waits.size(); ++i) EXPECT_EQ(seen().waits[i], 60s) << i;
  // A direct connection at an ordinary code keeps a room watcher while it runs.
  EXPECT_EQ(seen().watchers, 2);
  EXPECT_EQ(seen().watchers_stopped, 2);
}

TEST_F(HostDriver, WhileConnectedTheStatusShowsTheRouteAndTheCode) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  // The receiver sees what the host shows: each side's code from the same connection.
  auto job = run_send_session(request(hub.url(), CODE), app().runtime->executor(), seams());
  auto received = receive(hub.url(), CODE, dir_.path() + "/out");
  SessionStatus connected;
  EXPECT_TRUE(wait_for([&](const SessionStatus& s) {
    if (s.state == SESSION_CONNECTED && !s.route.empty()) connected = s;
    return s.state == SESSION_CONNECTED && !s.route.empty();
  }));
  const quarn::testing::CommandResult r = received.get();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(connected.route, connected.ipv6 ? "quic-direct-v6" : "quic-direct");
  EXPECT_EQ(connected.transport, 1);
  EXPECT_EQ(connected.transport_kind, 1);
  EXPECT_FALSE(connected.relayed);
  EXPECT_EQ(connected.sas.size(), 8u);
  EXPECT_NE(r.output.find(connected.sas), std::string::npos) << r.output;
  EXPECT_TRUE(connected.started_at);
  EXPECT_NE(connected.connection, nullptr);
  job->cancel();
}

TEST_F(HostDriver, ARelayedConnectionKeepsNoRoomWatcher) {
  HubProcess hub(0, {"-enable-relay"});
  ASSERT_NE(hub.port, 0);
  SessionRequest r = request(hub.url(), CODE);
  r.options.relay = true;
  auto job = run_send_session(std::move(r), app().runtime->executor(), seams());
  auto received = receive(hub.url(), CODE, dir_.path() + "/out", true);
  const quarn::testing::CommandResult done = received.get();
  EXPECT_EQ(done.exit_code, 0) << done.output;
  EXPECT_EQ(quarn::testing::read_file_text(dir_.path() + "/out/a.bin"), std::string(300'000, 'q'));
  EXPECT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_CONNECTING && s.route.empty(); }));
  job->cancel();
  std::lock_guard lock(seen().mu);
  EXPECT_EQ(seen().watchers, 0);
}

// The command line takes no person-room code ("t#", minted by the hub when an offer is accepted),
// so the room rule is shown over one stand-in connection per code; the hub then refuses the next wait.
TEST_F(HostDriver, APersonRoomKeepsNoRoomWatcher) {
  for (const std::string code : {"t#minted-person-room-0123456789abcdef", CODE}) {
    SCOPED_TRACE(code);
    auto calls = std::make_shared<int>(0);
    HostJobSeams s = seams();
    s.establish = [calls](EstablishRequest) -> boost::asio::awaitable<Result<EstablishedSession>> {
      if ((*calls)++ == 0) co_return EstablishedSession{};
      co_return fail(ErrorKind::Invalid, "refused");
    };
    s.send = [](SenderArgs) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; };
    s.usage = [](std::string, std::string, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>) {
      return PendingUsageReport{};
    };
    app().transfer_peer.set(TransferPeer{"ann", "offer-9", false});
    auto job = run_send_session(request("ws://127.0.0.1:9/ws", code), app().runtime->executor(), s);
    EXPECT_TRUE(wait_for([](const SessionStatus& st) { return st.state == SESSION_FAILED; }));
    EXPECT_EQ(app().transfer.copy().status_text, "refused");
    // The stand-in receiver took nothing: no delivery, so the offer is not completed.
    EXPECT_EQ(app().transfer_peer.copy().offer_id, "offer-9");
  }
  std::lock_guard lock(seen().mu);
  EXPECT_EQ(seen().watchers, 1);  // the ordinary code's only
}

// A person's room is opened for the one person the offer names, and the hub seats nobody once the
// offer is complete: their delivery ends the hosting as done, with no further wait in the room.
TEST_F(HostDriver, APersonRoomEndsWithThePersonsDelivery) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HostJobSeams s = seams();
  s.establish = [calls](EstablishRequest) -> boost::asio::awaitable<Result<EstablishedSession>> {
    if ((*calls)++ == 0) co_return EstablishedSession{};
    co_return fail(ErrorKind::Invalid, "waited again");
  };
  s.send = [](SenderArgs args) -> boost::asio::awaitable<Result<void>> {
    if (args.flags) args.flags->selections_done.fetch_add(1);
    co_return Result<void>{};
  };
  s.usage = [](std::string, std::string, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>) {
    return PendingUsageReport{};
  };
  app().transfer_peer.set(TransferPeer{"ann", "offer-9", false});
  auto job = run_send_session(request("ws://127.0.0.1:9/ws", "t#minted-person-room-0123456789abcdef"),
                              app().runtime->executor(), s);
  EXPECT_TRUE(wait_for([](const SessionStatus& st) { return st.state == SESSION_DONE || st.state == SESSION_FAILED; }));
  const SessionStatus st = app().transfer.copy();
  EXPECT_EQ(st.state, SESSION_DONE) << st.status_text;
  EXPECT_EQ(st.status_text, "");
  EXPECT_EQ(st.completed_transfers, 1u);
  EXPECT_TRUE(st.route.empty());
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(app().transfer_peer.copy().offer_id, std::nullopt);  // taken for the completion
}

TEST_F(HostDriver, ACodeTheHubRefusesEndsWithoutARetry) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  // A command-line sender holds the code first.
  std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                            {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                            {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  quarn::testing::ChildProcess sender({quarn::testing::program_path("quarn"), "send", "--signal", hub.url(), "--code", CODE, "--wait", "120",
                                       dir_.path() + "/a.bin"},
                                      dir_.path() + "/sender.log", env);
  // The hub logs each seat it gives; this sender is the only one.
  const std::string seated = "\"role\":\"sender\"";
  ASSERT_NE(hub.child->wait_for_err(seated, 120s).find(seated), std::string::npos)
      << quarn::testing::read_file_text(dir_.path() + "/sender.log");
  auto job = run_send_session(request(hub.url(), CODE), app().runtime->executor(), seams());
  EXPECT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_FAILED; }));
  const SessionStatus s = app().transfer.copy();
  EXPECT_NE(s.status_text, "");
  std::lock_guard lock(seen().mu);
  EXPECT_EQ(seen().waits.size(), 1u);
  EXPECT_TRUE(seen().pauses.empty());
}

TEST_F(HostDriver, AHubThatWentAwayIsWaitedForAtGrowingPauses) {
  auto hub = std::make_unique<HubProcess>();
  ASSERT_NE(hub->port, 0);
  const std::uint16_t port = hub->port;
  const std::string url = hub->url();
  auto job = run_send_session(request(url, CODE), app().runtime->executor(), seams());
  auto first = receive(url, CODE, dir_.path() + "/out1");
  EXPECT_EQ(first.get().exit_code, 0);

  hub.reset();  // killed
  EXPECT_TRUE(wait_for([&](const SessionStatus& s) {
    std::lock_guard lock(seen().mu);
    return s.status_text.starts_with("reconnecting… (") && seen().pauses.size() >= 3;
  }));
  {
    std::lock_guard lock(seen().mu);
    EXPECT_EQ(seen().pauses[0], 1s);
    EXPECT_EQ(seen().pauses[1], 2s);
    EXPECT_EQ(seen().pauses[2], 4s);
  }
  hub = std::make_unique<HubProcess>(port);
  ASSERT_EQ(hub->port, port);
  auto second = receive(url, CODE, dir_.path() + "/out2");
  const quarn::testing::CommandResult r = second.get();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(quarn::testing::read_file_text(dir_.path() + "/out2/a.bin"), std::string(300'000, 'q'));
  job->cancel();
}

// What must stand before the application is made: its own configuration root, a private keyring
// for the sign-in it keeps, and a real identity provider that the sign-in uses.
struct ProviderWorld {
  TempDir root{"quarn-gui-host-signin"};
  quarn::testing::ScopedEnv root_env{"QUARN_CONFIG_ROOT", root.path().c_str()};
  quarn::testing::KeyringSession keyring;
  quarn::testing::OidcProvider provider;
  std::optional<quarn::testing::ScopedEnv> issuer, client;
  ProviderWorld() {
    set_active_account(std::nullopt);
    auth::reset_seed_adoption();
    if (provider.ok()) {
      issuer.emplace("QUARN_OIDC_ISSUER", provider.issuer().c_str());
      client.emplace("QUARN_OIDC_CLIENT_ID", provider.client_id().c_str());
    }
  }
  ~ProviderWorld() {
    (void)auth::sign_out();
    auth::set_sign_in_seams({});
    set_active_account(std::nullopt);
    set_signal_bearer(std::nullopt);
  }
};

class HostSignIn : protected ProviderWorld, public HostDriver {
 protected:
  // The device sign-in as `login`, approved at the provider as a person would; empty, or why not.
  std::string sign_in(const std::string& login) {
    std::string approval = "not attempted";
    auth::SignInSeams seams;
    seams.write_prompt = [&](std::string_view text) {
      if (const auto code = quarn::testing::device_code_in(text)) approval = provider.approve_device(*code, login);
    };
    auth::set_sign_in_seams(seams);
    auto done = boost::asio::co_spawn(app().runtime->executor(), auth::device_sign_in(DEFAULT_SIGNAL_URL), boost::asio::use_future);
    if (done.wait_for(120s) != std::future_status::ready) return "the sign-in did not end";
    auto profile = done.get();
    auth::set_sign_in_seams({});
    return profile ? std::string() : profile.error().message + " / approval: " + approval;
  }
};

// The hub takes signed-in users only, their tokens checked against the provider's keys; the
// application's own token provider and sign-out are the ones at work.
TEST_F(HostSignIn, ASignInTheHubRefusesEndsTheHosting) {
  if (!keyring.ok()) GTEST_SKIP() << keyring.error();
  ASSERT_TRUE(provider.ok()) << provider.error();
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_REQUIRE_AUTH", "on"},
                                                        {"QUARN_OIDC_ISSUER", provider.issuer()},
                                                        {"QUARN_OIDC_JWKS", provider.issuer() + "/jwks"},
                                                        {"QUARN_OIDC_AUDIENCE", "urn:quarn:api"}});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on "));
  ASSERT_TRUE(port);
  const std::string url = "ws://127.0.0.1:" + std::to_string(*port) + "/ws";

  // Signed out from the start: nothing was delivered, so the refusal is a failure with its text.
  auto refused = run_send_session(request(url, CODE), app().runtime->executor(), seams());
  EXPECT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_FAILED; }));
  EXPECT_NE(app().transfer.copy().status_text, "");
  {
    std::lock_guard lock(seen().mu);
    EXPECT_TRUE(seen().pauses.empty());  // no retry
  }

  // Signed in for one delivery, signed out before the next wait: the hosting ends done, silently.
  ASSERT_EQ(sign_in("ivy"), "");
  SessionRequest r = request(url, CODE);
  r.options.later_wait = 2s;
  auto job = run_send_session(std::move(r), app().runtime->executor(), seams());
  const std::string out = dir_.path() + "/out";
  ReceiveJobRequest req;
  req.room_code = CODE;
  req.signal_url = url;
  req.options.signal_timeout = 60s;
  auto identity = make_self_signed_cert();
  ASSERT_TRUE(identity);
  req.identity = *identity;
  req.target.destination = out;
  auto receiving = start_receive_job(app().runtime->executor(), std::move(req), JobOptions{});
  auto ended = boost::asio::co_spawn(app().runtime->executor(), receiving->finished(), boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(120s), std::future_status::ready);
  const Result<void> received = ended.get();
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ(quarn::testing::read_file_text(out + "/a.bin"), std::string(300'000, 'q'));
  sign_out_account(app().sign_in, false);
  EXPECT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_DONE; }))
      << int(app().transfer.copy().state) << " " << app().transfer.copy().status_text;
  EXPECT_EQ(app().transfer.copy().status_text, "");
}

TEST_F(HostDriver, ACancelEndsTheWaitForAReceiver) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  auto handle = run_send_session(request(hub.url(), CODE), app().runtime->executor(), seams());
  auto job = std::dynamic_pointer_cast<TransferJob>(handle);
  ASSERT_NE(job, nullptr);
  {
    // Waiting in the room: the wait was handed to the connection set-up.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && job->status().state != jobs::JobState::Connecting)
      recorder_.wait_for_post_after(recorder_.posts(), 200ms);
  }
  job->cancel();
  // The 90 s wait does not hold the end back: the job finishes as cancelled well inside it.
  auto ended = boost::asio::co_spawn(app().runtime->executor(), job->finished(), boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const Result<void> result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
}

// The window's disconnect while a receiver is served: the sender is held past the cancel (its wait
// ignores it), so the host's end of that receiver, its room watcher's stop and the job's own end all
// come after the disconnect wrote "disconnected", and none of them writes connecting or connected.
TEST_F(HostDriver, ADisconnectWhileServingIsNeverUndoneByTheDriver) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);
  HostJobSeams s = seams();
  s.send = [gate, held](SenderArgs) -> boost::asio::awaitable<Result<void>> {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    held->store(true);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!gate->load()) {
      timer.expires_after(20ms);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return fail(ErrorKind::Io, "receiver went away");
  };
  app().file_requests = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
  app().pause_requests = std::make_shared<PauseRequestQueue>(PAUSE_REQUEST_CAPACITY);
  app().transfer_peer.set(TransferPeer{"ann", "offer-3", false});
  auto handle = run_send_session(request(hub.url(), CODE), app().runtime->executor(), s);
  auto job = std::dynamic_pointer_cast<TransferJob>(handle);
  ASSERT_NE(job, nullptr);
  app().transfer_task = handle;

  std::filesystem::create_directories(dir_.path() + "/out");
  quarn::testing::ChildProcess receiver(
      {quarn::testing::program_path("quarn"), "recv", "--signal", hub.url(), "--code", CODE, "--out", dir_.path() + "/out"},
      dir_.path() + "/recv.log",
      {{"HOME", peer_.path()}, {"QUARN_CONFIG_ROOT", peer_.path() + "/config"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}});
  ASSERT_TRUE(wait_for([&](const SessionStatus& st) { return st.state == SESSION_CONNECTED && held->load(); }))
      << quarn::testing::read_file_text(dir_.path() + "/recv.log");
  // Ticks have written the links while connected.
  ASSERT_TRUE(wait_for([](const SessionStatus& st) { return !st.links.empty(); }));

  disconnect_session(app());
  EXPECT_EQ(app().transfer_task, nullptr);
  EXPECT_FALSE(app().transfer_peer.copy().tag);
  // The job cannot end while its sender is held: the rest of the serve still has to run.
  auto ended = boost::asio::co_spawn(app().runtime->executor(), job->finished(), boost::asio::use_future);
  EXPECT_EQ(ended.wait_for(500ms), std::future_status::timeout);
  gate->store(true);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const Result<void> result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  {
    std::lock_guard lock(seen().mu);
    EXPECT_EQ(seen().watchers_stopped, 1);  // the serve's end ran, after the disconnect
  }
  // Whatever the driver's tasks still had queued has run by now.
  recorder_.wait_for_post_after(recorder_.posts(), 300ms);
  const SessionStatus st = app().transfer.copy();
  EXPECT_EQ(st.state, SESSION_DONE);
  EXPECT_EQ(st.status_text, "disconnected");
  EXPECT_EQ(st.sas, "");
  EXPECT_EQ(st.connection, nullptr);
  EXPECT_FALSE(transfer_active(app()));
}

TEST(HostRetry, PausesDoubleFromOneSecondToThirty) {
  const std::vector<std::chrono::milliseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::uint32_t i = 0; i < want.size(); ++i) EXPECT_EQ(host_retry_delay(i + 1), want[i]) << i + 1;
  EXPECT_EQ(host_retry_delay(1000), 30s);
}

}  // namespace
}  // namespace quarn::gui
