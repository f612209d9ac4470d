#pragma once
// Tag events end to end: an in-process hub with sign-in serving /ws, the tag routes and the admin
// routes over one PostgreSQL database, signed-in raw WebSocket clients, and accounts seeded by SQL.
// Every account made here has one pending contact request from "zed", which every replay sends
// first: a client that sees it knows its `tagSub` was taken and the whole replay queued.

#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal-server/tests/admin_fixture.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/tag_fixture.hpp"
#include "signal-server/tests/ws_fixture.hpp"
#include "signal-server/tests/route_server.hpp"

namespace quarn::hub::testing {

inline constexpr const char* FORGET_TOKEN = "forget-me";

struct TagWsHubOptions {
  std::shared_ptr<ConnectionPool> pool;  // none: the hub has no tag store
  HistoryStore history;
  bool auth_required = true;
};

class TagWsHub {
 public:
  TagWsHub(ManualClock& clock, JwksServer& jwks, TagWsHubOptions o) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) throw std::runtime_error("bind");
    port = l->local_addr()->port;
    auto auth = make_auth_state(AuthConfig{o.auth_required, ISSUER, jwks.url(), AUDIENCE},
                                AuthOptions{JWKS_FETCH_TIMEOUT, &clock});
    HubConfig config;
    config.forget_token = FORGET_TOKEN;
    state = std::make_shared<HubState>(std::move(config), std::move(*auth), nullptr, DbHandle{o.pool},
                                       default_budget_limits());
    state->history = std::move(o.history);
    if (o.pool) {
      state->tags = std::make_shared<TagService>(o.pool, &clock);
      state->tags->start_sweeper = [](std::shared_ptr<ConnectionPool>, const boost::asio::any_io_executor&) {};
    }
    server_ = serve_test_routes(rt_, std::move(*l), state, ServedRows{signalling_routes(), tag_routes(), admin_routes()});
  }
  ~TagWsHub() {
    rt_.stop();
    server_.join();
  }
  TagWsHub(const TagWsHub&) = delete;
  TagWsHub& operator=(const TagWsHub&) = delete;

  // Runs one task on the hub's runtime and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_task(rt_, std::move(task));
  }
  std::size_t push(const std::string& subject, const TagEvent& event) {
    return run(push_tag_event(*state, subject, event));
  }
  bool online(const std::string& subject) { return run(tag_user_online(*state, subject)); }
  // Subscriptions the table holds for the account (0 when it has no entry).
  std::size_t subscriptions(const std::string& subject) {
    return run([](HubState& hub, std::string sub) -> boost::asio::awaitable<std::size_t> {
      auto held = co_await hub.tag_subscribers.lock.lock();
      const auto it = hub.tag_subscribers.by_user.find(sub);
      co_return it == hub.tag_subscribers.by_user.end() ? 0 : it->second.size();
    }(*state, subject));
  }
  bool has_entry(const std::string& subject) {
    return run([](HubState& hub, std::string sub) -> boost::asio::awaitable<bool> {
      auto held = co_await hub.tag_subscribers.lock.lock();
      co_return hub.tag_subscribers.by_user.contains(sub);
    }(*state, subject));
  }

  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;

 private:
  Runtime rt_{4};
  std::thread server_;
};

inline std::string tag_frame_text(const std::string& payload) {
  return R"({"type":"tagEvent","code":"","payload":)" + payload + "}";
}
inline const std::string MARKER_FRAME = tag_frame_text(R"({"from":"zed","kind":"contactRequest","replay":true})");
inline const std::string TAG_SUB = R"({"type":"tagSub","code":""})";

class TagPushTest : public TagDb {
 protected:
  void SetUp() override {
    TagDb::SetUp();
    if (IsSkipped()) return;
    set_app_clock(&clock_);
    sql(TAG_SCHEMA);
    user("zed-sub", "zed");
  }
  void TearDown() override { set_app_clock(nullptr); }

  void start_hub(TagWsHubOptions o) { hub_ = std::make_unique<TagWsHub>(clock_, jwks_, std::move(o)); }
  void start_hub() { start_hub(TagWsHubOptions{.pool = pool()}); }

  std::int64_t now() const { return clock_.unix_now(); }

  // A tag account with a key, and zed's pending request to it.
  void user(const std::string& sub, const std::string& tag, bool enabled = true) {
    sql(fmt::format("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) "
                    "VALUES ('{0}', '{1}', {2}, 'key-{1}', 1, 1)",
                    sub, tag, enabled ? "TRUE" : "FALSE"));
    if (tag != "zed")
      sql(fmt::format("INSERT INTO tag_contacts VALUES ('{}', 'zed-sub', 'pending_in', 0, 0)", sub));
  }

  // A signed-in connection past its `limits` frame; `sub` empty: a token without a subject.
  std::unique_ptr<RawWs> connect(const std::string& sub) {
    auto c = std::make_unique<RawWs>(hub_->port, "Authorization: " + bearer_for(jwks_, clock_, sub) + "\r\n");
    EXPECT_EQ(c->status, 101) << c->body;
    auto limits = c->read_data();
    EXPECT_TRUE(limits && limits->payload.starts_with(R"({"type":"limits")"));
    return c;
  }
  // Sends `tagSub` and reads up to and with the marker that opens every replay.
  static void subscribe(RawWs& c) {
    c.text(TAG_SUB);
    auto first = c.read_data();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->payload, MARKER_FRAME);
  }
  static std::string next_text(RawWs& c) {
    auto f = c.read_data();
    return f ? f->payload : std::string("(end)");
  }

  ManualClock clock_;
  JwksServer jwks_;
  std::unique_ptr<TagWsHub> hub_;
};

}  // namespace quarn::hub::testing
