#pragma once
// The tag API's tests: an in-process daemon whose hub is the real one (on PostgreSQL, its sign-in
// checked against a key set served here) or a scripted stub, accounts signed in the way a sign-in
// stores them (in a gnome-keyring of the suite's), and the tag supervisor run with its pause, its
// passes and its inbox in the test's hands.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cloud/tests/signed_in_hub.hpp"
#include "core/async/doorbell.hpp"
#include "core/auth/token_store.hpp"
#include "core/json.hpp"
#include "core/kept_profile_key.hpp"
#include "core/runtime.hpp"
#include "core/userdirs.hpp"
#include "tag/client.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/cloud/tests/cloud_session.hpp"
#include "webd/state/session_entry.hpp"
#include "webd/tags/tag_identity.hpp"
#include "webd/tags/tag_supervisor.hpp"

namespace quarn::webd::tagtest {

using namespace std::chrono_literals;
using quarn::testing::DaemonReply;
using quarn::testing::HttpStub;
using quarn::testing::InProcessDaemon;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

inline constexpr const char* AUDIENCE = "quarn-api";

// What the supervisor under test did, for waits with a generous bound.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  int inbox_started = 0;
  int inbox_ended = 0;
  std::vector<std::string> lines;

  template <class P>
  bool wait(P done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return done(); });
  }
  void note(auto change) {
    std::lock_guard lock(mu);
    change();
    cv.notify_all();
  }
  std::size_t lines_with(std::string_view text) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

inline boost::asio::awaitable<void> watched_inbox(std::shared_ptr<Watch> w) {
  w->note([&] { ++w->inbox_started; });
  struct Ended {
    std::shared_ptr<Watch> w;
    ~Ended() {
      w->note([this] { ++w->inbox_ended; });
    }
  } ended{w};
  Doorbell never;
  auto wait = never.wait();
  (void)co_await std::move(wait);
}

inline boost::asio::awaitable<void> wait_for_tick(std::shared_ptr<Doorbell> tick) {
  auto wait = tick->wait();
  (void)co_await std::move(wait);
}

class TagApiTest : public quarn::testing::PostgresSuite {
 protected:
  static void SetUpTestSuite() {
    PostgresSuite::SetUpTestSuite();
    keyring_ = std::make_unique<quarn::testing::KeyringSession>();
  }
  static void TearDownTestSuite() {
    keyring_.reset();
    PostgresSuite::TearDownTestSuite();
  }

  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  }
  void TearDown() override {
    stop_supervisor();
    (void)auth::sign_out();
    daemon_.reset();
    for (const auto& sub : signed_in_) (void)forget_kept_profile_key(sub);
    set_active_account(std::nullopt);
  }

  std::string stub_signal(const HttpStub& stub) const { return fmt::format("ws://127.0.0.1:{}/ws", stub.port()); }

  void start_daemon(const std::string& signal_url) {
    InProcessDaemon::Options o;
    o.seed = InProcessDaemon::default_seed();
    o.seed.signal_url = signal_url;
    daemon_.emplace(std::move(o));
    ASSERT_TRUE(daemon_->serving());
    state().tag->line = [w = watch_](std::string_view line) { w->note([&] { w->lines.emplace_back(line); }); };
  }
  AppState& state() { return daemon_->state(); }
  quarn::testing::DaemonClient client() const { return daemon_->client(); }

  std::string token_for(const std::string& sub) const {
    return test::account_token(key_set_from_ ? *key_set_from_ : own_key_, issuer_, AUDIENCE, sub, "free");
  }
  // Stored as a sign-in stores it; the account becomes the process's active one.
  void sign_in(const std::string& sub) {
    test::sign_in(token_for(sub), issuer_);
    signed_in_.push_back(sub);
  }
  // A tag client of the hub signed in as `sub`, as another program of that account would be.
  tag::TagClient hub_client(const std::string& signal_url, const std::string& sub) const {
    tag::TagClient c = tag::tag_client(signal_url);
    c.token = [token = token_for(sub)]() { return cloud::test::given_token(token); };
    return c;
  }
  // For a hub that checks the tokens: its key set and issuer.
  void use_hub_keys(const cloud::test::SignedInHub& hub) {
    key_set_from_ = &hub.key;
    issuer_ = hub.issuer;
  }
  // The daemon against the real `hub`, its tokens made for that hub's keys; gives the hub's
  // signal address.
  std::string start_on(const cloud::test::SignedInHub& hub) {
    use_hub_keys(hub);
    const std::string signal = fmt::format("ws://127.0.0.1:{}/ws", *hub.port);
    start_daemon(signal);
    return signal;
  }

  void start_supervisor() {
    TagSupervisorHooks hooks;
    hooks.inbox = [w = watch_](AppState, std::uint64_t) { return watched_inbox(w); };
    hooks.pause = [tick = tick_](std::chrono::milliseconds) { return wait_for_tick(tick); };
    hooks.pass_ended = [w = watch_] { w->note([&] { ++w->passes; }); };
    supervisor_ = SessionTask::spawn(rt_.executor(), run_tag_supervisor(state(), std::move(hooks)));
  }
  void stop_supervisor() {
    if (!supervisor_) return;
    supervisor_->abort();
    stop_tag_inbox(*state().tag);
    for (int i = 0; i < 6000 && !supervisor_->finished(); ++i) std::this_thread::sleep_for(10ms);
    supervisor_.reset();
  }
  int passes() {
    std::lock_guard lock(watch_->mu);
    return watch_->passes;
  }
  bool wait_passes(int n) {
    return watch_->wait([&] { return watch_->passes >= n; });
  }
  // The pause ends: one more pass.
  bool next_pass() {
    const int n = passes();
    tick_->ring();
    return wait_passes(n + 1);
  }

  json::Object me() {
    const auto reply = client().get("/api/tag/me");
    EXPECT_EQ(reply.status, 200);
    auto v = json::parse(reply.body);
    if (!v || !v->as_object()) {
      ADD_FAILURE() << reply.body;
      return {};
    }
    return *v->as_object();
  }
  static std::string field(const json::Object& o, std::string_view name) {
    const json::Value* v = o.find(name);
    return v ? json::to_string(*v) : "(absent)";
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  static inline std::unique_ptr<quarn::testing::KeyringSession> keyring_;
  quarn::testing::TempDir root_{"quarn-webd-tag"};
  quarn::testing::ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path()};
  quarn::testing::ScopedEnv no_tag_url_{"QUARN_TAG_URL", std::nullopt};
  quarn::testing::RsaSigner own_key_;
  const quarn::testing::RsaSigner* key_set_from_ = nullptr;
  std::string issuer_ = "http://127.0.0.1:9/realms/q";
  std::vector<std::string> signed_in_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  std::shared_ptr<Doorbell> tick_ = std::make_shared<Doorbell>();
  Runtime rt_{2};
  std::optional<InProcessDaemon> daemon_;
  std::shared_ptr<SessionTask> supervisor_;
};

}  // namespace quarn::webd::tagtest
