// The shared application state: its fields in their order, what a fresh state holds, and that
// copies share every record (and its lock) but keep their own plain values.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "webd/api/s3api/s3api_state.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {
namespace {

// The check happens at compile time; there is nothing to expect at run time. Reordering, renaming
// or removing a listed field breaks the build. Adding one does not, since designated initialisers
// may skip fields: `cipher_figures` and `cloud_speedtest_busy`, read in the next test, are not
// listed here.
TEST(AppState, FieldsInTheirOrder) {
  // Designated initialisers must follow the declaration order, so this only builds while it holds.
  [[maybe_unused]] AppState state{
      .csrf_token = {},
      .signal_url = {},
      .download_dir = {},
      .local_token = {},
      .sessions = {},
      .firewall = {},
      .storage = {},
      .cloud = {},
      .tag = {},
      .allowed_hosts = {},
      .picked_paths = {},
      .granted_dirs = {},
      .sas_pending = {},
      .dialog_open = {},
      .speedtest = {},
      .bench = {},
      .settings_lock = {},
      .sign_out_epoch = {},
      .profile_lock = {},
  };
}

// Passes five values and checks that they arrive, then that everything else make_app_state sets up
// is present and at rest. The records are reached through pointers, so each expectation also
// relies on the record having been allocated.
TEST(AppState, AFreshStateHoldsNothingYet) {
  const auto s = make_app_state({.csrf_token = "c", .signal_url = "wss://hub.example/ws", .download_dir = "/dl",
                                 .local_token = "t", .allowed_hosts = {"box.lan"}});
  EXPECT_EQ(s.csrf_token, "c");
  EXPECT_EQ(s.signal_url, "wss://hub.example/ws");
  EXPECT_EQ(s.download_dir, "/dl");
  EXPECT_EQ(*s.local_token, "t");
  EXPECT_EQ(*s.allowed_hosts, std::vector<std::string>{"box.lan"});
  EXPECT_TRUE(s.sessions->entries.empty());
  EXPECT_FALSE(s.firewall->state.checked || s.firewall->state.enabled || s.firewall->state.rule_present ||
               s.firewall->state.busy);
  EXPECT_FALSE(s.firewall->state.message);
  EXPECT_FALSE(s.tag->tag_session);
  EXPECT_TRUE(s.tag->expected_peer.empty());
  EXPECT_TRUE(s.picked_paths->value.empty() && s.granted_dirs->value.empty() && s.sas_pending->value.empty());
  EXPECT_FALSE(s.dialog_open->load());
  EXPECT_FALSE(s.speedtest->progress->cancel.load());
  EXPECT_EQ(s.speedtest->progress->phase, SPEEDTEST_IDLE);
  EXPECT_FALSE(s.speedtest->ended);
  EXPECT_TRUE(s.speedtest->history.empty());
  // The one number here that does not start at zero.
  EXPECT_EQ(s.bench->mib, 1024u);
  EXPECT_FALSE(s.bench->ended || s.bench->error || s.bench->last || s.bench->cancel->load());
  EXPECT_EQ(s.bench->stage, "");
  EXPECT_FALSE(s.cipher_figures->get());
  EXPECT_FALSE(s.cloud_speedtest_busy->load());
  EXPECT_EQ(s.sign_out_epoch->load(), 0u);

  // These are read through copy(), unlike the plain members above.
  EXPECT_FALSE(s.storage->connection.copy() || s.storage->pending_connect.copy() || s.storage->connect_error.copy());
  EXPECT_EQ(s.storage->generation.load(), 0u);
}

// Changes the copy and looks at the original: plain strings must stay apart, while whatever sits
// behind a pointer must show the change.
TEST(AppState, CopiesShareTheRecordsAndTheirLocks) {
  auto original = make_app_state({.csrf_token = "c", .local_token = "t"});
  auto copy = original;
  copy.csrf_token = "other";
  copy.signal_url = "elsewhere";
  EXPECT_EQ(original.csrf_token, "c");
  // Never given to make_app_state, so it is still empty although the copy's was set.
  EXPECT_EQ(original.signal_url, "");

  copy.tag->expected_peer["t#room"] = "alice";
  EXPECT_EQ(original.tag->expected_peer.at("t#room"), "alice");
  copy.dialog_open->store(true);
  EXPECT_TRUE(original.dialog_open->load());
  copy.sign_out_epoch->fetch_add(1);
  // Starts at 0, so the single increment made through the copy reads as 1 here.
  EXPECT_EQ(original.sign_out_epoch->load(), 1u);

  // Each record has a lock of its own: holding one through a copy leaves the others free.
  auto held = copy.settings_lock->try_lock();
  ASSERT_TRUE(held);
  // Fails only because both states point to one lock; with a lock each, this second try_lock would
  // succeed. `held` has to stay in scope for that.
  EXPECT_FALSE(original.settings_lock->try_lock());
  EXPECT_TRUE(original.granted_dirs->lock.try_lock());
  auto sessions = copy.sessions->lock.try_lock();
  ASSERT_TRUE(sessions);
  // The same proof for the sessions map, whose lock lives inside the record beside the entries.
  EXPECT_FALSE(original.sessions->lock.try_lock());
  copy.storage->generation.fetch_add(1);
  EXPECT_EQ(original.storage->generation.load(), 1u);
  // Still free while the settings and sessions locks are both held.
  EXPECT_TRUE(original.tag->lock.try_lock());
}

}  // namespace
}  // namespace quarn::webd
