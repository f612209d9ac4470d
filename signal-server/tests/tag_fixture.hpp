#pragma once
// The tag service's test bench: a throw-away PostgreSQL cluster with one fresh database per test,
// and an in-process hub serving the tag routes on loopback with sign-in through a key-set server,
// a settable clock for the budgets and a count of sweeper starts in place of the sweeper.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/admin_fixture.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/route_server.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::hub::testing {

class TagDb : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("tag");
  }

  // The test database as another password role.
  std::string url_as(const std::string& role, const std::string& password) const {
    return fmt::format("postgresql://{}:{}@127.0.0.1:{}/{}", role, password, cluster_->port(), db_name_);
  }
  std::shared_ptr<ConnectionPool> pool() const { return std::make_shared<ConnectionPool>(url(), HUB_POOL_SIZE); }

  // As the owner role, each statement on its own.
  pqxx::result sql(const std::string& text) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    return tx.exec(text);
  }
  // As the superuser, over the server's socket.
  pqxx::result super_sql(const std::string& text) {
    const auto socket = cluster_->socket_url();
    pqxx::connection c("postgresql://postgres@/" + db_name_ + socket.substr(socket.find('?')));
    pqxx::nontransaction tx(c);
    return tx.exec(text);
  }
  std::int64_t count(const std::string& query) { return sql(query)[0][0].as<std::int64_t>(); }

};

// The tag routes on loopback. Without a pool there is no tag store.
class TagHub {
 public:
  TagHub(ManualClock& clock, JwksServer& jwks, bool auth_required, std::shared_ptr<ConnectionPool> pool) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) throw std::runtime_error("bind");
    port = l->local_addr()->port;
    auto auth = make_auth_state(AuthConfig{auth_required, ISSUER, jwks.url(), AUDIENCE},
                                AuthOptions{JWKS_FETCH_TIMEOUT, &clock});
    state = std::make_shared<HubState>(HubConfig{}, std::move(*auth), nullptr, DbHandle{pool}, default_budget_limits());
    if (pool) {
      state->tags = std::make_shared<TagService>(pool, &clock);
      state->tags->start_sweeper = [this](std::shared_ptr<ConnectionPool>, const boost::asio::any_io_executor&) {
        ++sweeper_starts;
      };
    }
    server_ = serve_test_routes(rt_, std::move(*l), state, ServedRows{tag_routes()});
  }
  ~TagHub() {
    rt_.stop();
    server_.join();
  }
  TagHub(const TagHub&) = delete;
  TagHub& operator=(const TagHub&) = delete;

  Answer send(const std::string& method, const std::string& target, const std::string& authorization,
              const std::string& body = {}, const std::string& content_type = "application/json") {
    return send_request(port, method, target, authorization, body, content_type);
  }

  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;
  std::atomic<int> sweeper_starts{0};

 private:
  Runtime rt_{4};
  std::thread server_;
};

// "Bearer " and a token for `sub` good for a day of the clock (no `sub` claim when empty).
inline std::string bearer_for(JwksServer& jwks, ManualClock& clock, const std::string& sub,
                              const std::string& scheme = "Bearer ") {
  const auto sub_claim = sub.empty() ? std::string() : fmt::format(R"(,"sub":"{}")", sub);
  return scheme + jwks.k1.token(header("RS256", "k1"), fmt::format(R"({{"iss":"{}","aud":"{}","exp":{}{}}})", ISSUER,
                                                                    AUDIENCE, clock.unix_now() + 86400, sub_claim));
}

inline std::string error_body(std::string_view message) { return fmt::format(R"({{"error":"{}"}})", message); }

}  // namespace quarn::hub::testing
