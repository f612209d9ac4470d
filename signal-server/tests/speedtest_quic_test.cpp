// Cloud QUIC streams: the framed header, speed tests on the shared protocol and the upload
// refusals, against the real endpoint and a pinned QUIC client over loopback.

#include <future>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/planes/speedtest.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using namespace quarn::hub::testing;

// One identity serves all tests of the process: the endpoint presents it and dial() pins its
// certificate hash, so both sides have to take it from here.
const DataPlaneIdentity& identity() {
  static const DataPlaneIdentity id = *make_data_plane_identity();
  return id;
}

// Runs `task` on the runtime; a task that does not end within a minute fails the run loudly.
void run_bounded(Runtime& rt, asio::awaitable<void> task) {
  std::promise<void> done;
  asio::co_spawn(rt.executor(), std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  auto f = done.get_future();
  // The task refers to locals of its caller. Returning after a timeout would leave it running on
  // dead variables, so the process is aborted instead.
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not end";
    std::abort();
  }
  // Rethrows in the test's thread whatever exception ended the task.
  f.get();
}

// Puts the length in front as four bytes, highest first: the 13 bytes of {"op":"ping"} give 00 00
// 00 0d. A given length replaces the true one, for headers that lie about their size.
std::string frame(std::string_view json, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(json.size()));
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(json);
}

class SpeedtestQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    auto auth = make_auth_state(AuthConfig{true, ISSUER, jwks_.url(), AUDIENCE}, AuthOptions{JWKS_FETCH_TIMEOUT, &clock_});
    // The state gets an empty database handle, which is why an upload with a valid token ends in
    // 503 below.
    state_ = std::make_shared<HubState>(HubConfig{}, std::move(*auth), nullptr, DbHandle{}, default_budget_limits());
    // Shortens the second used by the speed tests to 20 ms, so that a test of one second is over
    // almost at once.
    state_->speedtest_limits->timings.second = milliseconds(20);
    state_->speedtest_limits->timings.up_grace = milliseconds(100);
    EnvLookup env = [](const std::string& n) -> std::optional<std::string> {
      // Port 0 lets the system pick a free port, so parallel runs do not collide. The number
      // chosen is read back below from behind the last colon of the advertised address.
      if (n == "QUARN_CLOUD_QUIC_ADDR") return "127.0.0.1:0";
      return std::nullopt;
    };
    Console quiet{[](std::string_view) {}, [](std::string_view) {}};
    endpoint_ = start_cloud_quic_endpoint(rt_.executor(), identity(), state_, env, quiet);
    ASSERT_TRUE(endpoint_);
    const auto& adv = state_->cloud_quic_info.get()->advertise;
    to_ = *SocketAddress::parse("127.0.0.1", static_cast<std::uint16_t>(std::stoi(adv.substr(adv.rfind(':') + 1))));
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed at an assertion, and a test need not have dialled, so
    // either endpoint may be null.
    if (endpoint_) endpoint_->close();
    if (client_ep_) client_ep_->close();
  }
  asio::awaitable<std::shared_ptr<QuicConnection>> dial() {
    client_ep_ = make_quic_endpoint_on(rt_.executor(), quarn::testing::loopback_socket(rt_));
    auto me = make_self_signed_cert();
    auto cfg = quic_client_config(*me, identity().cert_sha256, build_crypto_provider(CipherPolicy{}));
    (*cfg)->alpn = std::string(CLOUD_QUIC_ALPN);
    auto conn = co_await client_ep_->connect(to_, *cfg);
    EXPECT_TRUE(conn);
    co_return conn ? *conn : nullptr;
  }
  // Sends `request` on a fresh stream, finishes it and reads the whole reply.
  std::string exchange(std::string request, bool finish = true) {
    std::string reply;
    // The lambda is a temporary that lives until run_bounded returns, and run_bounded waits for
    // the task, so the references it captures stay valid throughout.
    run_bounded(rt_, [&]() -> asio::awaitable<void> {
      auto conn = co_await dial();
      CO_ASSERT_TRUE(conn);
      auto bi = co_await conn->open_bi();
      CO_ASSERT_TRUE(bi);
      CO_ASSERT_TRUE(co_await quarn::testing::send_all(*bi->send, quarn::testing::bytes(request)));
      if (finish) (void)co_await bi->send->finish();
      auto got = co_await quarn::testing::read_all(*bi->recv);
      reply.assign(got.begin(), got.end());
    }());
    return reply;
  }
  // Valid for ten minutes on the manual clock, the same clock the hub's token check was given.
  std::string token() {
    return jwks_.k1.token(header("RS256", "k1"), fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"u1"}})",
                                                            ISSUER, AUDIENCE, clock_.unix_now() + 600));
  }

  ManualClock clock_;
  JwksServer jwks_;
  Runtime rt_{4};
  std::shared_ptr<HubState> state_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicEndpoint> client_ep_;
  SocketAddress to_;
};

std::string json_error(unsigned status, std::string_view message) { return speedtest_error_object(status, message); }

// Lengths 0 and 65537 are refused with bare JSON, without the status byte that speed test replies
// start with. The padded header is exactly 65536 bytes long, 13 of JSON and 65523 blanks, and is
// still accepted.
TEST_F(SpeedtestQuic, HeaderLengths) {
  EXPECT_EQ(exchange(frame("{}", 0)), json_error(400, "bad header length"));
  EXPECT_EQ(exchange(frame("{}", 65537)), json_error(400, "bad header length"));
  const std::string padded = R"({"op":"ping"})" + std::string(65536 - 13, ' ');
  EXPECT_EQ(exchange(frame(padded)), "\x01");
  EXPECT_EQ(exchange("\x00\x00"), "");  // ends inside the length: nothing is written
}

TEST_F(SpeedtestQuic, OpMakesASpeedTestWhateverElseIsThere) {
  EXPECT_EQ(exchange(frame(R"({"op":"ping","token":"t","path":"/a","size":5})")), "\x01");
  // An empty op still selects a speed test. The leading zero byte marks the failure; it is built
  // by count because a "\0" literal would convert to an empty string.
  EXPECT_EQ(exchange(frame(R"({"op":""})")), std::string(1, '\0') + json_error(400, "unknown speedtest op ''"));
  EXPECT_EQ(exchange(frame(R"({"op":"PING"})")), std::string(1, '\0') + json_error(400, "unknown speedtest op 'PING'"));
}

// A null op counts as absent and leads to the upload path. Missing fields are reported first, even
// with a bad token, then the token, then the storage. Key names are case-sensitive, so Token is a
// missing token.
TEST_F(SpeedtestQuic, UploadsAreRefusedInOrder) {
  const auto invalid = exchange(frame(R"({"op":null,"token":"abc","path":"/a","size":5})"));
  EXPECT_TRUE(invalid.starts_with(R"({"error":"invalid token: )")) << invalid;
  EXPECT_TRUE(invalid.ends_with(R"(","ok":false,"status":401})")) << invalid;
  const auto valid = fmt::format(R"({{"token":"{}","path":"/a","size":5}})", token());
  EXPECT_EQ(exchange(frame(valid)), json_error(503, "cloud storage is not configured"));
  EXPECT_EQ(exchange(frame(R"({"token":"t","size":5})")), json_error(400, "missing token/path/size"));
  EXPECT_EQ(exchange(frame(R"({"Token":"t","path":"/a","size":5})")), json_error(400, "missing token/path/size"));
}

// A header that does not decode ends the stream without a byte, unlike one that decodes but lacks
// fields, which gets a 400. The cases include a wrong type, a number one above the 64-bit range, a
// repeated key, an array with too many elements and text after the object.
TEST_F(SpeedtestQuic, UndecodableHeadersGetNoReply) {
  for (const char* h : {R"({"size":"5"})", R"({"size":-1})", R"({"size":1.5})", R"({"size":18446744073709551616})",
                        R"({"secs":3,"secs":3})", R"(["down",5,null,null,null,null])", R"({"op":"ping"}x)", "5"}) {
    EXPECT_EQ(exchange(frame(h)), "") << h;
  }
}

TEST(StreamHeader, Decoding) {
  // Blanks around the object and unknown keys, nested ones too, are accepted.
  auto h = decode_stream_header(R"( {"op":"ping","token":"t","path":"/p","size":5,"x":[{"a":1}]} )");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->op, "ping");
  EXPECT_EQ(h->token, "t");
  EXPECT_EQ(h->path, "/p");
  EXPECT_EQ(h->size, 5u);
  EXPECT_FALSE(h->secs);
  // An array fills the fields by position, op first and secs second; it may be shorter than the
  // field list, even empty.
  auto arr = decode_stream_header(R"(["down",5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->op, "down");
  EXPECT_EQ(arr->secs, 5u);
  EXPECT_FALSE(arr->token);
  EXPECT_TRUE(decode_stream_header("[]"));
  EXPECT_FALSE(decode_stream_header(R"({"token":null,"path":"/p"})")->token);
  const auto bad = decode_stream_header(R"({"size":"5"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("header json: ")) << bad.error().message;
  EXPECT_EQ(json_error(400, "").size(), 36u);
  // Quotes and the newline are escaped, while the UTF-8 bytes pass through unchanged.
  EXPECT_EQ(json_error(400, "a \"q\"\n \xe2\x80\x94"), "{\"error\":\"a \\\"q\\\"\\n \xe2\x80\x94\",\"ok\":false,\"status\":400}");
}

// Reads eight bytes, highest first; the caller must make sure that they exist. The cast keeps a
// byte from 0x80 up from being sign-extended over the higher bits.
std::uint64_t be64(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST_F(SpeedtestQuic, UpReportsAndDownStreams) {
  // With a second this long, the 20 seconds asked for cannot run out during the upload; the end of
  // the client's stream finishes it.
  state_->speedtest_limits->timings.second = milliseconds(60'000);
  const std::string up = exchange(frame(R"({"op":"up","secs":20})") + std::string(500'000, 'u'));
  ASSERT_GE(up.size(), 9u);
  EXPECT_EQ(up[0], '\x01');
  // Behind the status byte come whole 8-byte reports. The last one holds the total, which counts
  // the payload without the framed header.
  ASSERT_EQ((up.size() - 1) % 8, 0u);
  EXPECT_EQ(be64(up, up.size() - 8), 500'000u);
  state_->speedtest_limits->timings.second = milliseconds(20);
  const std::string down = exchange(frame(R"({"op":"down","secs":1})"));
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down[0], '\x01');
  // Data goes out in whole blocks of 256 KiB, so the end of the test time never cuts one short.
  EXPECT_EQ((down.size() - 1) % (256 * 1024), 0u);
  // The reply can end just before the stream task lets go of its slot (bounded wait).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto empty = [&] {
    // The stream task runs on the runtime's threads, so the map is read under its mutex.
    std::lock_guard lock(state_->speedtest_limits->slots_mutex);
    return state_->speedtest_limits->slots.empty();
  };
  while (!empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_TRUE(empty());
}

}  // namespace
}  // namespace quarn::hub
