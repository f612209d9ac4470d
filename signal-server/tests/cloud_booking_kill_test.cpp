// The hub program killed between an upload's booking and its record's first write (the test
// build's hook stops it there), on real PostgreSQL and s3rver: the booking is in the database and
// nothing is in the store, and the next run of the program gives it back on its sweeper's first
// passes, or at once when the same keyed begin is sent again.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal-server/base/unix_time.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/s3rver.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn::hub::testing {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t BODY_BYTES = 3 * 1024 * 1024;
constexpr std::uint64_t BEGIN_BYTES = 40 * 1024 * 1024;

class BookingKill : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("bookkill");
    s3 = std::make_unique<quarn::testing::S3rver>("cloud");
    if (!s3->ok()) GTEST_SKIP() << s3->error();
  }

  std::map<std::string, std::string> hub_env(bool die_after_booking, bool quick_sweeps) const {
    std::map<std::string, std::string> env = {{"QUARN_PG", url()},
                                              {"QUARN_REQUIRE_AUTH", "on"},
                                              {"QUARN_OIDC_ISSUER", ISSUER},
                                              {"QUARN_OIDC_JWKS", jwks.url()},
                                              {"QUARN_OIDC_AUDIENCE", AUDIENCE},
                                              {"QUARN_CLOUD_S3_ENDPOINT", s3->endpoint()},
                                              {"QUARN_CLOUD_S3_KEY", quarn::testing::S3rver::access_key},
                                              {"QUARN_CLOUD_S3_SECRET", quarn::testing::S3rver::secret_key},
                                              {"QUARN_CLOUD_S3_BUCKET", s3->bucket()}};
    if (die_after_booking) env["QUARN_TEST_DIE_AFTER_BOOKING"] = "1";
    if (quick_sweeps) env["QUARN_TEST_CLOUD_SWEEP_SECS"] = "1";
    env["QUARN_CLOUD_QUIC_ADDR"] = "127.0.0.1:0";
    return env;
  }
  // A hub program serving on a port of its own; none when it did not come up.
  std::optional<std::uint16_t> start(HubChild& hub) {
    auto port = banner_port(hub.wait_for_err("quarn-signal listening on "));
    EXPECT_TRUE(port) << hub.wait(std::chrono::seconds(1)).err;
    return port;
  }

  std::string bearer() const {
    const std::string claims =
        fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"alice","plan":"premium"}})", ISSUER, AUDIENCE,
                    unix_now() + 86400);
    return "Bearer " + jwks.k1.token(header("RS256", "k1"), claims);
  }
  std::string begin_request(const std::string& path, std::uint64_t size, const std::string& key = {}) const {
    const std::string body = fmt::format(R"({{"path":{},"size":{}}})", json::quote(path), size);
    std::string head = "POST /storage/upload/init HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nAuthorization: " +
                       bearer() + "\r\nContent-Type: application/json\r\n";
    if (!key.empty()) head += "Idempotency-Key: " + key + "\r\n";
    return head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
  }
  std::string put_request(const std::string& path, std::uint64_t size) const {
    return fmt::format("PUT /storage/file?path={} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nAuthorization: {}\r\n"
                       "Content-Length: {}\r\n\r\n",
                       path, bearer(), size) +
           std::string(size, 'k');
  }

  pqxx::result sql(const std::string& text) const {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    return tx.exec(text);
  }
  // Alice's booked bytes and objects, and the month's ingress.
  std::string booked() const {
    auto usage = sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = 'alice'");
    auto traffic = sql("SELECT sum(ingress) FROM cloud_traffic WHERE user_sub = 'alice'");
    if (usage.empty()) return "none";
    return fmt::format("{}|{}|{}", usage[0][0].as<std::int64_t>(), usage[0][1].as<std::int64_t>(),
                       traffic[0][0].is_null() ? 0 : traffic[0][0].as<std::int64_t>());
  }
  std::int64_t pending_rows() const { return sql("SELECT count(*) FROM cloud_upload_bookings")[0][0].as<std::int64_t>(); }
  // The objects s3rver holds under alice's storage, her staging folders included.
  std::int64_t stored_objects() const {
    namespace fs = std::filesystem;
    std::int64_t n = 0;
    std::error_code ec;
    const fs::path root = fs::path(s3->data_dir()) / s3->bucket() / "users" / "alice";
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      n += it->path().filename().string().ends_with("._S3rver_object");
    return n;
  }

  // One file of `size` bytes sent on the cloud QUIC endpoint of `hub`, found through its quic-info
  // route, until the hub ends; false when no stream could be opened.
  bool quic_upload(HubChild& hub, std::uint16_t http_port, const std::string& path, std::uint64_t size) {
    const std::string info = http_request(
        http_port, "GET /storage/quic-info HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nAuthorization: " + bearer() +
                       "\r\n\r\n");
    const auto at = info.find("\r\n\r\n");
    auto value = json::parse(at == std::string::npos ? std::string_view() : std::string_view(info).substr(at + 4));
    const json::Object* o = value && value->as_object() ? value->as_object() : nullptr;
    const json::Value* addr = o ? o->find("addr") : nullptr;
    const json::Value* cert = o ? o->find("certSha256") : nullptr;
    EXPECT_TRUE(addr && addr->as_string() && cert && cert->as_string()) << info;
    if (!addr || !addr->as_string() || !cert || !cert->as_string()) return false;
    const std::string& advertise = *addr->as_string();
    const auto port = static_cast<std::uint16_t>(std::stoi(advertise.substr(advertise.rfind(':') + 1)));
    const std::string json = fmt::format(R"({{"token":{},"path":{},"size":{}}})", json::quote(bearer().substr(7)),
                                         json::quote(path), size);
    std::string head(4, '\0');
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((json.size() >> (24 - 8 * i)) & 0xff);
    head += json;
    Runtime rt(2);
    std::shared_ptr<QuicEndpoint> ep = make_quic_endpoint_on(rt.executor(), quarn::testing::loopback_socket(rt));
    auto task = [&]() -> asio::awaitable<bool> {
      auto me = make_self_signed_cert();
      if (!me) co_return false;
      auto cfg = quic_client_config(*me, *cert->as_string(), build_crypto_provider(CipherPolicy{}));
      if (!cfg) co_return false;
      (*cfg)->alpn = std::string(CLOUD_QUIC_ALPN);
      auto conn = co_await ep->connect(*SocketAddress::parse("127.0.0.1", port), *cfg);
      if (!conn) co_return false;
      auto bi = co_await (*conn)->open_bi();
      if (!bi) co_return false;
      bool sent = co_await quarn::testing::send_all(*bi->send, quarn::testing::bytes(head));
      const std::string body(size, 'q');
      sent = sent && co_await quarn::testing::send_all(*bi->send, quarn::testing::bytes(body));
      if (sent) (void)co_await bi->send->finish();
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        auto n = co_await bi->recv->read(buf);
        if (!n || *n == 0) break;
      }
      co_return true;
    };
    auto done = asio::co_spawn(rt.executor(), task(), asio::use_future);
    // A dead hub answers nothing: the endpoint is closed under the upload once the hub is gone.
    while (hub.running() && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    asio::post(rt.executor(), [ep] { ep->close(); });
    return done.get();
  }

  // Sends `request` (or a QUIC upload of `quic_size` bytes) to a hub that kills itself after the
  // booking; what was booked then.
  std::string killed_at_booking(const std::string& request, std::uint64_t quic_size = 0) {
    HubChild hub({"-addr", "127.0.0.1:0"}, hub_env(true, false));
    const auto port = start(hub);
    if (!port) return "no hub";
    if (quic_size > 0)
      EXPECT_TRUE(quic_upload(hub, *port, "quic.bin", quic_size));
    else
      (void)http_request(*port, request);
    const HubRun ended = hub.wait(std::chrono::seconds(60));
    EXPECT_EQ(ended.status, -1) << "the hub did not die at the booking: " << ended.err;
    return booked();
  }

  JwksServer jwks;
  std::unique_ptr<quarn::testing::S3rver> s3;
};

template <class F>
bool within_two_minutes(F&& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A begin, a one-request body and a body on the QUIC lane, each on a hub killed right after its booking: the bookings stay
// in the database with nothing in the store until the next run's sweeper gives both back. That
// run's own uploads then hand their bookings over to their records and leave no row.
TEST_F(BookingKill, BookingsOfHubsKilledBeforeTheirRecordsAreGivenBackByTheNextRunsSweeper) {
  EXPECT_EQ(killed_at_booking(begin_request("big.bin", BEGIN_BYTES)), fmt::format("{0}|1|{0}", BEGIN_BYTES));
  EXPECT_EQ(killed_at_booking(put_request("body.bin", BODY_BYTES)),
            fmt::format("{0}|2|{0}", BEGIN_BYTES + BODY_BYTES));
  EXPECT_EQ(killed_at_booking({}, BODY_BYTES), fmt::format("{0}|3|{0}", BEGIN_BYTES + 2 * BODY_BYTES));
  EXPECT_EQ(pending_rows(), 3);
  EXPECT_EQ(stored_objects(), 0);

  HubChild hub({"-addr", "127.0.0.1:0"}, hub_env(false, true));
  const auto port = start(hub);
  ASSERT_TRUE(port);
  EXPECT_TRUE(within_two_minutes([&] { return pending_rows() == 0 && booked() == "0|0|0"; }))
      << booked() << ", rows " << pending_rows();
  EXPECT_EQ(stored_objects(), 0);

  const std::string put = http_request(*port, put_request("kept.bin", 5));
  EXPECT_NE(put.find(" 200 "), std::string::npos) << put << hub.wait_for_err("\n", std::chrono::seconds(0));
  const std::string begun = http_request(*port, begin_request("later.bin", BEGIN_BYTES));
  EXPECT_NE(begun.find(" 200 "), std::string::npos) << begun;
  EXPECT_EQ(booked(), fmt::format("{}|2|{}", 5 + BEGIN_BYTES, 5 + BEGIN_BYTES));
  EXPECT_EQ(pending_rows(), 0);
}

// A keyed begin whose hub died after the booking, sent again to the next run before any sweep:
// the earlier booking is given back in the new one's transaction, so the file is booked once.
TEST_F(BookingKill, AKeyedBeginSentAgainAfterItsHubDiedAtTheBookingBooksOnce) {
  const std::string request = begin_request("keyed.bin", BEGIN_BYTES, "retry-key-1");
  EXPECT_EQ(killed_at_booking(request), fmt::format("{0}|1|{0}", BEGIN_BYTES));
  HubChild hub({"-addr", "127.0.0.1:0"}, hub_env(false, false));
  const auto port = start(hub);
  ASSERT_TRUE(port);
  const std::string first = http_request(*port, request);
  ASSERT_NE(first.find(" 200 "), std::string::npos) << first << hub.wait_for_err("\n", std::chrono::seconds(0));
  EXPECT_EQ(booked(), fmt::format("{0}|1|{0}", BEGIN_BYTES));
  EXPECT_EQ(pending_rows(), 0);
  // Once more: the record answers, and nothing more is booked.
  const std::string again = http_request(*port, request);
  EXPECT_NE(again.find(" 200 "), std::string::npos) << again;
  EXPECT_EQ(first.substr(first.find("\r\n\r\n")), again.substr(again.find("\r\n\r\n")));
  EXPECT_EQ(booked(), fmt::format("{0}|1|{0}", BEGIN_BYTES));
}

}  // namespace
}  // namespace quarn::hub::testing
