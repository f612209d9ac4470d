// The daemon's work on the profile store: the profile-key fetch against a scripted hub (which
// answers it takes, which it refuses and with what text, which hub it asks), and the saved storage
// connections with their secrets in gnome-keyring-daemon or the sealed store.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/kept_profile_key.hpp"
#include "core/runtime.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/http_stub.hpp"
#include "webd/settings/profile_store.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using tag::ProfileKeyOutcome;

// 64 hex digits are 32 bytes, the length the decoder takes. The refused cases below shorten it: 62
// digits give 31 bytes, and 63 cannot be split into pairs.
const std::string KEY_HEX(64, 'a');

boost::asio::awaitable<Result<std::string>> stub_token() { co_return std::string("bearer-of-alice"); }

// Calls the store's coroutines directly, with no daemon or HTTP route between; only the key
// service is reached over HTTP, as a stub on this machine.
class ProfileStore : public quarn::test::KeyringStateTest {
 protected:
  void TearDown() override {
    (void)forget_kept_profile_key("alice");
    KeyringStateTest::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until a runtime thread has finished the task; an exception thrown in
    // the task comes out of get(). It must not be called from one of rt_'s own threads, which
    // could then wait for itself.
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  Result<ProfileKeyOutcome> fetch() {
    return run(fetch_profile_key(state_, fmt::format("ws://127.0.0.1:{}/ws", hub_.port()), stub_token));
  }

  void answer(StubResponse r) {
    // The hub answers while the test thread is blocked in run(), so its handler runs on another
    // thread and shares reply_ under this mutex.
    std::lock_guard l(mu_);
    reply_ = std::move(r);
  }

  static s3::Profile connection(std::string id, std::string name) {
    s3::Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.provider_id = "aws";
    p.bucket = "bk";
    return p;
  }
  // Each entry as "id=name" in the list's order, so one comparison covers identity, name, position
  // and repeated ids. A list that fails to load is reported and counts as empty.
  std::vector<std::string> names() {
    auto list = s3::load_s3_profiles();
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    if (list)
      for (const auto& p : *list) out.push_back(p.id + "=" + p.name);
    return out;
  }

  // Member order matters here: members are destroyed in reverse, so the hub goes before the mutex
  // and reply its handler uses, and the runtime before the state its tasks refer to.
  std::mutex mu_;
  StubResponse reply_{503, "{}"};
  HttpStub hub_{[this](const StubRequest&) {
    std::lock_guard l(mu_);
    return reply_;
  }};
  AppState state_ = make_app_state({});
  Runtime rt_{2};
};

TEST_F(ProfileStore, WhatTheKeyServiceAnswers) {
  set_active_account("alice");
  fs::create_directories(account_dir());
  // A plain settings file for a successful fetch to seal; it must be byte for byte the same after
  // every case.
  quarn::test::write_bytes(account_dir() / "gui_settings.json", "{}");
  struct Case {
    StubResponse reply;
    std::optional<ProfileKeyOutcome> outcome;
    std::string failure_prefix;
  };
  // A 503 is the one answer here that is an outcome and not a failure: the hub has no key service.
  // A good key without "gen" is refused as a bad response, since the generation is needed along
  // with it.
  const Case cases[] = {
      {{503, R"j({"error":"quarntag is not configured on this server (needs QUARN_PG)"})j"}, ProfileKeyOutcome::NotOffered, ""},
      {{401, "{}"}, std::nullopt, "not signed in"},
      {{429, "{}"}, std::nullopt, "rate limited — try again shortly"},
      {{200, R"({"key":")" + std::string(62, 'a') + R"(","gen":1})"}, std::nullopt, "bad profile key length (31)"},
      {{200, R"({"key":")" + std::string(63, 'a') + R"(","gen":1})"}, std::nullopt, "bad profile key encoding: "},
      {{200, R"({"key":")" + KEY_HEX + R"("})"}, std::nullopt, "bad response: "},
      {{200, "not json"}, std::nullopt, "bad response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    answer(c.reply);
    auto r = fetch();
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.failure_prefix)) << r.error().message;
      // The refused keys are runs of 'a', so eight in a row would mean that the error text repeats
      // key material.
      EXPECT_EQ(r.error().message.find("aaaaaaaa"), std::string::npos) << r.error().message;
    }
    EXPECT_FALSE(profile_sealed());
    EXPECT_FALSE(cached_profile_key());
    EXPECT_EQ(quarn::test::read_bytes(account_dir() / "gui_settings.json"), "{}");
  }
  // One request for each case, so no answer is tried again, not even the 429 or the 503.
  EXPECT_EQ(hub_.count("/tag/profile-key"), std::size(cases));
  for (const auto& req : hub_.requests()) EXPECT_EQ(req.headers.at("authorization"), "Bearer bearer-of-alice");

  // Signed out: nothing to do, and nobody is asked.
  set_active_account(std::nullopt);
  auto signed_out = fetch();
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(*signed_out, ProfileKeyOutcome::Done);
  // The count has not moved since the cases, so the signed-out fetch returned before any request.
  EXPECT_EQ(hub_.requests().size(), std::size(cases));
}

TEST_F(ProfileStore, TheSealingHubIsAskedOnlyWhenTheTokenMayGoThere) {
  set_active_account("alice");
  fs::create_directories(account_dir());
  // Set for the second fetch; the first must stop before it reaches a hub.
  answer({200, R"({"key":")" + KEY_HEX + R"(","gen":2})"});
  // A marker naming a hub over plain http that is not this machine: the token is not sent there.
  ASSERT_TRUE(write_seal_marker(2, "ws://hub.example:1/ws"));
  // The fetch is given the local hub's address, yet the refusal names the marker's host: once a
  // profile is sealed, the hub in its marker takes precedence over the one passed in.
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("refusing to send the sign-in token to http://hub.example:1/tag"))
      << refused.error().message;
  // Nor is the local hub asked in its place after the refusal.
  EXPECT_TRUE(hub_.requests().empty());

  // A marker naming this hub (the daemon was given another): this one is asked and seals.
  ASSERT_TRUE(write_seal_marker(2, fmt::format("  ws://127.0.0.1:{}/ws ", hub_.port())));
  // The address passed in is not the one used, and the blanks around the marker's URL do no harm.
  auto r = run(fetch_profile_key(state_, "wss://elsewhere.example/ws", stub_token));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, ProfileKeyOutcome::Done);
  EXPECT_EQ(hub_.count("/tag/profile-key"), 1u);
  ASSERT_TRUE(cached_profile_key());
  EXPECT_EQ(cached_profile_key()->generation, 2u);
}

TEST_F(ProfileStore, ConnectionsAreReplacedAndDeletedAsAsked) {
  set_active_account("alice");
  ASSERT_TRUE(run(save_s3_connection(state_, connection("a", "first"), "secret-a", false)));
  ASSERT_TRUE(run(save_s3_connection(state_, connection("b", "second"), "secret-b", false)));
  // Without `replace` an id already in the list is no obstacle: a second record with the same id
  // is appended.
  ASSERT_TRUE(run(save_s3_connection(state_, connection("b", "twin"), "", false)));

  auto unknown = run(save_s3_connection(state_, connection("x", "nobody"), "s", true));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no profile with id x");
  // The refused replacement did not fall back to adding "x".
  EXPECT_EQ(names(), (std::vector<std::string>{"a=first", "b=second", "b=twin"}));

  // In place, and an empty secret keeps the stored one; a given one replaces it.
  ASSERT_TRUE(run(save_s3_connection(state_, connection("a", "renamed"), "", true)));
  // The record keeps its place at the head of the list, where a removal followed by an append
  // would have put it last.
  EXPECT_EQ(names(), (std::vector<std::string>{"a=renamed", "b=second", "b=twin"}));
  EXPECT_EQ(run(read_s3_secret("a")).value(), "secret-a");
  ASSERT_TRUE(run(save_s3_connection(state_, connection("a", "renamed"), "secret-a2", true)));
  EXPECT_EQ(run(read_s3_secret("a")).value(), "secret-a2");

  // Both records of a shared id go, and its secret with them.
  ASSERT_TRUE(run(delete_s3_connection(state_, "b")));
  EXPECT_EQ(names(), (std::vector<std::string>{"a=renamed"}));
  auto gone = run(read_s3_secret("b"));
  // No profile key is held in this test, so the secret is looked for in the OS credential store,
  // and the failure carries that store's prefix.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("OS keychain: ")) << gone.error().message;
}

TEST_F(ProfileStore, ALockedProfileRefusesEveryChange) {
  sign_in("alice");
  ASSERT_TRUE(run(save_s3_connection(state_, connection("a", "first"), "secret-a", false)));
  // Compared as raw bytes at the end, so even a rewrite with the same contents sealed anew would
  // most likely show.
  const std::string before = quarn::test::read_bytes(account_dir() / "s3_profiles.json");
  // Drops the held key while the sealed list stays on disk, which is what locks the profile.
  derive_profile_key(std::nullopt);
  const std::string locked(PROFILE_LOCKED_TEXT);
  // One attempt each of adding, replacing and deleting; all three must stop at the lock with the
  // same text.
  std::vector<Result<void>> outcomes;
  outcomes.push_back(run(save_s3_connection(state_, connection("n", "new"), "s", false)));
  outcomes.push_back(run(save_s3_connection(state_, connection("a", "renamed"), "s", true)));
  outcomes.push_back(run(delete_s3_connection(state_, "a")));
  for (const auto& r : outcomes) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, locked);
  }
  EXPECT_EQ(quarn::test::read_bytes(account_dir() / "s3_profiles.json"), before);
}

TEST_F(ProfileStore, ConcurrentSavesLoseNone) {
  set_active_account("alice");
  constexpr int N = 50;
  // All 50 saves are started before the first is waited for, so they compete on the runtime's two
  // threads for the settings lock.
  std::vector<std::future<Result<void>>> saves;
  for (int i = 0; i < N; ++i) {
    auto save = save_s3_connection(state_, connection(fmt::format("c{}", i), "n"), "s", false);
    saves.push_back(boost::asio::co_spawn(rt_.executor(), std::move(save), boost::asio::use_future));
  }
  for (auto& f : saves) EXPECT_TRUE(f.get());
  // The list's file lock alone also keeps writers of other threads (another program's) apart. A
  // few writers, so none waits out the lock's bound on a busy machine.
  constexpr int WRITERS = 6, EACH = 5;
  // These threads call the list's own function and so bypass the settings lock, which leaves the
  // file lock alone to keep their changes apart.
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w)
    threads.emplace_back([w] {
      // Ids such as "t2-4" differ between writers and from the "c" ids above, so every add is one
      // more entry.
      for (int i = 0; i < EACH; ++i)
        EXPECT_TRUE(s3::add_s3_profile(connection(fmt::format("t{}-{}", w, i), "n"), "s"));
    });
  for (auto& t : threads) t.join();
  auto ids = s3::s3_profile_ids();
  ASSERT_TRUE(ids);
  // 50 + 6 * 5 = 80. Two writers that read the same list and each wrote it back would leave fewer.
  EXPECT_EQ(ids->size(), std::size_t{N + WRITERS * EACH});
}

}  // namespace
}  // namespace quarn::webd
