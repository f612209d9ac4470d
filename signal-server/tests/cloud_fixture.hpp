#pragma once
// The cloud's test bench: a throw-away PostgreSQL cluster with a fresh database per test, a key-set
// server whose tokens carry the subject and plan a test picks, a temporary folder as the object
// store (or an s3rver bucket; either optionally behind a FaultyObjectStore), and the hub in-process on loopback with the routes
// a test hands in. The start-up's console lines and the hub's log events are captured.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/admin_fixture.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/route_server.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::hub::testing {

struct CloudHubOptions {
  bool auth_required = true;
  bool with_database = true;
  // The store is a bucket of an s3rver on loopback instead of the folder.
  bool s3_backend = false;
  // Wraps the configured store in a FaultyObjectStore the test reaches through `faults`.
  bool faulty_store = false;
  // QUARN_CLOUD_* settings beside QUARN_CLOUD_DIR (which names the fixture's folder unless given).
  std::map<std::string, std::string> env;
  // Handlers by their registration name ("get_storage_status", ...); every other route answers 404.
  ServedRows routes;
  // Handlers the test runs instead of the rows' own.
  Substitute handlers;
  // The hub's own settings (admin tokens and the like), and a last change of the state before serving.
  HubConfig hub{};
  std::function<void(HubState&)> prepare;
  // Where the hub listens; a restart that clients must find again names the port it had.
  std::string listen = "127.0.0.1:0";
};

class CloudHubFixture : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("cloudhub");
  }
  void TearDown() override { stop_hub(); }

  // Builds the shared state as the hub's start-up does and serves it on a loopback port. Without
  // s3rver an `s3_backend` start skips the test and serves nothing: the caller returns on
  // IsSkipped(), as on HasFatalFailure().
  void start_hub(CloudHubOptions options = {}) {
    stop_hub();
    console_lines.clear();
    if (options.s3_backend) {
      if (!s3rver) s3rver = std::make_unique<quarn::testing::S3rver>("cloud");
      if (!s3rver->ok()) GTEST_SKIP() << s3rver->error();
    }
    auto listener = bind_tcp_listener(options.listen);
    ASSERT_TRUE(listener);
    port = listener->local_addr()->port;
    auto auth = make_auth_state(AuthConfig{options.auth_required, ISSUER, jwks.url(), AUDIENCE},
                                AuthOptions{JWKS_FETCH_TIMEOUT, &clock});
    ASSERT_TRUE(auth);
    auto pool = options.with_database ? std::make_shared<ConnectionPool>(url(), HUB_POOL_SIZE) : nullptr;
    state = std::make_shared<HubState>(std::move(options.hub), std::move(*auth), nullptr, DbHandle{pool}, default_budget_limits());
    auto env = options.env;
    if (options.s3_backend) {
      env.try_emplace("QUARN_CLOUD_S3_ENDPOINT", s3rver->endpoint());
      env.try_emplace("QUARN_CLOUD_S3_KEY", quarn::testing::S3rver::access_key);
      env.try_emplace("QUARN_CLOUD_S3_SECRET", quarn::testing::S3rver::secret_key);
      env.try_emplace("QUARN_CLOUD_S3_BUCKET", s3rver->bucket());
    } else {
      env.try_emplace("QUARN_CLOUD_DIR", folder.path());
    }
    EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    Console console{[this](std::string_view l) { console_lines.emplace_back(l); }, [](std::string_view) {}};
    state->cloud_store = load_cloud_config(pool, lookup, console);
    faults.reset();
    if (state->cloud_store && options.faulty_store) {
      faults = std::make_shared<quarn::testing::FaultyObjectStore>(state->cloud_store->object_store);
      state->cloud_store->object_store = faults;
    }
    if (options.prepare) options.prepare(*state);
    rt_ = std::make_unique<Runtime>(4);
    server_ = serve_test_routes(*rt_, std::move(*listener), state, options.routes, options.handlers);
  }
  void stop_hub() {
    if (!rt_) return;
    rt_->stop();
    server_.join();
    // The store's pooled connections belong to the runtime: they go first.
    state.reset();
    faults.reset();
    rt_.reset();
  }

  CloudConfig& cloud() { return *state->cloud_store; }

  // "Bearer " and a token good for a day of the clock; an empty `sub` leaves the claim out, as does
  // an absent plan.
  std::string bearer(const std::string& sub, const std::optional<std::string>& plan = "premium") {
    std::string claims = fmt::format(R"({{"iss":"{}","aud":"{}","exp":{})", ISSUER, AUDIENCE, clock.unix_now() + 86400);
    if (!sub.empty()) claims += R"(,"sub":)" + json::quote(sub);
    if (plan) claims += R"(,"plan":)" + json::quote(*plan);
    return "Bearer " + jwks.k1.token(header("RS256", "k1"), claims + "}");
  }

  Answer send(const std::string& method, const std::string& target, const std::string& authorization = {},
              const std::string& body = {}, const std::string& content_type = "application/json") {
    return send_request(port, method, target, authorization, body, content_type);
  }

  // Runs a task of the test on the hub's runtime.
  template <class T>
  T on_hub(boost::asio::awaitable<T> task) {
    return run(*rt_, std::move(task));
  }

  // As the database's owner, each statement on its own.
  pqxx::result sql(const std::string& text) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    return tx.exec(text);
  }

  ManualClock clock;
  JwksServer jwks;
  quarn::testing::TempDir folder{"quarn-cloud-hub"};
  LogCapture log;
  std::vector<std::string> console_lines;
  std::shared_ptr<HubState> state;
  std::shared_ptr<quarn::testing::FaultyObjectStore> faults;  // with `faulty_store` only
  std::unique_ptr<quarn::testing::S3rver> s3rver;              // with `s3_backend` only
  std::uint16_t port = 0;

 private:
  std::unique_ptr<Runtime> rt_;
  std::thread server_;
};

}  // namespace quarn::hub::testing
