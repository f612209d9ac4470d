/*
 * Replaces the outside world of the sign-in flows with pieces a test controls. AuthTest installs
 * the store, the clock and a prompt recorder in SetUp and takes the store and the seams out again
 * in TearDown, while StubProvider answers HTTP requests from a per-path script. A test queues
 * answers, starts a coroutine through run_task, then looks at the store, the recorded sleeps, the
 * prompt or the requests received. Flows run on the runtime's threads while the test thread looks
 * on, so store, clock, prompt and script each have a mutex.
 */
#pragma once
// Shared pieces of the sign-in tests: an in-memory token store that can misbehave, a recording
// virtual clock, a runner for the async flows and a scripted stub identity provider.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/auth/account.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/sign_in_records.hpp"
#include "core/auth/token_store.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/runtime.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::test {

class MemoryStore final : public TokenStore {
 public:
  std::map<std::string, std::string> entries;
  std::optional<std::string> read_back_override;  // what every read gives instead of the entry
  std::vector<std::string> log;                   // "write x", "read x", "delete x"

  Result<std::optional<std::string>> read(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    log.push_back("read " + std::string(entry));
    // The override wins even over a missing entry, and the read has been logged by then.
    if (read_back_override) return std::optional<std::string>(*read_back_override);
    auto it = entries.find(std::string(entry));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    log.push_back("write " + std::string(entry));
    entries[std::string(entry)] = std::string(secret);
    return {};
  }
  Result<void> remove(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    log.push_back("delete " + std::string(entry));
    entries.erase(std::string(entry));
    return {};
  }
  // Looks at the real entry, past read_back_override and without a log line, so checking a result
  // does not disturb what the test observes.
  std::optional<std::string> get(const std::string& entry) {
    std::lock_guard lock(mutex_);
    auto it = entries.find(entry);
    return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  std::mutex mutex_;
};

// Virtual time that records every sleep.
class RecordingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> sleeps;

  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard lock(mutex_);
    return wall;
  }
  std::chrono::steady_clock::time_point mono_now() override {
    std::lock_guard lock(mutex_);
    return mono;
  }
  // Returns at once: a 5 s sleep costs no real time, yet both clocks read 5 s later afterwards.
  // Wall and monotonic time must move together, or expiry checks and waits would disagree.
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mutex_);
    sleeps.push_back(d);
    wall += d;
    mono += d;
  }
  // Moves time on like a sleep but leaves no record, so comparisons of the recorded sleeps are
  // unaffected.
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mutex_);
    wall += d;
    mono += d;
  }
  std::vector<std::chrono::milliseconds> recorded() {
    std::lock_guard lock(mutex_);
    return sleeps;
  }

 private:
  std::mutex mutex_;
};

// Blocks the calling thread until the coroutine ends, and get() rethrows an exception that escaped
// it. Call it from the test thread: waiting on a runtime thread would take away a worker the task
// may need.
template <class T>
T run_task(Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// An unsigned token whose payload is the given JSON.
inline std::string b64url(std::string_view text) {
  return base64url_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Only the middle part varies; the first and last are constants that give the token its three
// dot-separated parts.
inline std::string jwt(std::string_view payload_json) { return "eyJhbGciOiJub25lIn0." + b64url(payload_json) + ".c2ln"; }

// Local state, a memory token store, a virtual clock and default seams for every test.
class AuthTest : public LocalStateTest {
 protected:
  // The seams start from their defaults with just the prompt writer replaced, so prompts collect
  // in prompt_ instead of reaching a terminal.
  void SetUp() override {
    LocalStateTest::SetUp();
    set_token_store(store_);
    set_app_clock(&clock_);
    auth::reset_seed_adoption();
    auth::SignInSeams seams;
    seams.write_prompt = [this](std::string_view text) {
      std::lock_guard lock(prompt_mutex_);
      prompt_ += text;
    };
    auth::set_sign_in_seams(seams);
  }
  // Undoes SetUp from the inside out: sign_out runs while the memory store is still installed, and
  // the base class's state goes last.
  void TearDown() override {
    (void)auth::sign_out();
    auth::set_sign_in_seams({});
    set_token_store(nullptr);
    LocalStateTest::TearDown();
  }
  std::string prompt() {
    std::lock_guard lock(prompt_mutex_);
    return prompt_;
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  RecordingClock clock_;
  // Declared after the store and the clock, so it is destroyed before them.
  Runtime rt_{2};
  std::mutex prompt_mutex_;
  std::string prompt_;
};

// A scripted provider: discovery with the three endpoints, answers for the others queued per path
// (the last one repeats).
class StubProvider {
 public:
  std::map<std::string, std::deque<testing::StubResponse>> script;
  std::optional<std::string> discovery_body;  // replaces the default document
  std::chrono::milliseconds discovery_delay{0};
  std::mutex mutex;

  // Declared after the script, the discovery settings and the mutex, because its handler uses
  // them: they exist before the first request and outlive the stub.
  testing::HttpStub http{[this](const testing::StubRequest& r) { return answer(r); }};

  std::string issuer() const { return http.base_url(); }
  std::string default_discovery() const {
    const auto base = issuer();
    return "{\"issuer\":\"" + base + "\",\"authorization_endpoint\":\"" + base + "/auth\",\"token_endpoint\":\"" +
           base + "/token\",\"device_authorization_endpoint\":\"" + base + "/device\"}";
  }
  void queue(const std::string& path, testing::StubResponse r) {
    std::lock_guard lock(mutex);
    script[path].push_back(std::move(r));
  }

 private:
  testing::StubResponse answer(const testing::StubRequest& r) {
    // The mutex is not recursive, and default_discovery() runs below even when discovery_body is
    // set, since value_or evaluates its argument first. It must therefore stay free of this lock.
    std::lock_guard lock(mutex);
    if (r.path == "/.well-known/openid-configuration")
      return {.body = discovery_body.value_or(default_discovery()), .delay = discovery_delay};
    auto it = script.find(r.path);
    if (it == script.end() || it->second.empty()) return {.status = 404, .body = "{}"};
    auto res = it->second.front();
    // An answer stays at the front while it is alone. With A served once and B queued afterwards,
    // the next request gets A again and the one after it B, so clear the path before scripting a
    // new scenario.
    if (it->second.size() > 1) it->second.pop_front();
    return res;
  }
};

// The texts go into the JSON unescaped, so pass none with quotes or backslashes. An empty
// description leaves the field out.
inline testing::StubResponse oauth_error(unsigned status, std::string_view error, std::string_view description = {}) {
  std::string body = "{\"error\":\"" + std::string(error) + "\"";
  if (!description.empty()) body += ",\"error_description\":\"" + std::string(description) + "\"";
  return {.status = status, .body = body + "}"};
}

// An empty optional leaves its field out of the answer, which is how a test plays a provider that
// does not rotate the refresh token or names no lifetime.
inline testing::StubResponse token_answer(std::string_view access, std::optional<std::string> refresh = "rt-1",
                                          std::optional<int> expires_in = 300) {
  std::string body = "{\"access_token\":" + json::quote(access);
  if (refresh) body += ",\"refresh_token\":" + json::quote(*refresh);
  if (expires_in) body += ",\"expires_in\":" + std::to_string(*expires_in);
  return {.body = body + "}"};
}

}  // namespace quarn::test
