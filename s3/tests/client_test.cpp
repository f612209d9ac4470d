// Lane clients, the signed request builder against the recording server, and lane progress.

#include "s3/client.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Runs coroutines against a local server that answers 204 to every request and records it. Members
// are destroyed in reverse order, so the runtime stops before the server it talks to goes.
class SignedRequests : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // get() blocks the test's thread while the runtime's threads drive the task, and rethrows an
    // exception that leaves it. The blocking also keeps references passed into the task valid
    // until it ends.
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // Path style puts the bucket in the path, so the host stays the plain loopback address. The
  // region keeps its default, which the first test sees as us-east-1 in the credential scope.
  Profile profile_for(std::uint16_t port) {
    Profile p;
    p.endpoint = fmt::format("http://127.0.0.1:{}", port);
    p.allow_http = true;
    p.path_style = true;
    p.bucket = "bk";
    p.access_key = "AKID";
    return p;
  }

  // The profile and client are held by reference across suspensions, which works because run()
  // does not return before this coroutine has ended.
  asio::awaitable<Result<unsigned>> status_of(const Profile& p, const http::StreamClient& client, ObjectRequest r,
                                              SigningClock clock = &std::chrono::system_clock::now) {
    std::string secret = "the-secret";  // named: g++ 12 destroys temporaries in co_await twice
    auto res = co_await send_signed_request(p, client, std::move(secret), std::move(r), clock);
    if (!res) co_return std::unexpected(res.error());
    // The body is read to its end before the status counts, so a reply that breaks off midway
    // fails the test too.
    auto body = co_await res->read_all();
    if (!body) co_return std::unexpected(body.error());
    co_return res->status;
  }

  RecordingServer server_{[](const RecordedRequest&) { return RecordedReply{204}; }};
  Runtime rt_{2};
};

using Field = std::pair<std::string, std::string>;

// 2024-12-31 23:59:59.900 UTC: tm_year counts from 1900 (124 here) and tm_mon from 0, so 11 is
// December. The 900 ms must be cut off, not rounded, or the signed date would be the next year's.
std::chrono::system_clock::time_point just_before_midnight() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(900);
}

TEST_F(SignedRequests, SendsTheSignedTargetAndHeadersInOrder) {
  ASSERT_TRUE(server_.ok());
  auto clients = build_lane_clients({});
  ASSERT_TRUE(clients);
  const Profile p = profile_for(server_.port());
  ObjectRequest r;
  r.method = "GET";
  // Dot segments and the empty segment between the slashes must reach the server untouched, since
  // an S3 key is not a path: tidying "a/../b" to "b" would name another object. The space and the
  // plus must arrive as %20 and %2B.
  r.key = "a/../b/./c//d e+f";
  // Given in reverse on purpose: the target has to list partNumber before uploadId, the sorted
  // order a SigV4 signature is computed over. A slash in a value becomes %2F, unlike the slashes
  // of the key.
  r.query = {{"uploadId", "u/1"}, {"partNumber", "2"}};
  r.range = ByteRange{5, 9};
  // Signed once, sent after midnight: the request keeps the date it was signed with.
  auto got = run(status_of(p, clients->front(), r, [] { return just_before_midnight(); }));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 204u);
  const auto seen = server_.requests().back();
  EXPECT_EQ(seen.target, "/bk/a/../b/./c//d%20e%2Bf?partNumber=2&uploadId=u%2F1");
  // An exact count, so that an extra header would be noticed. The range header comes fifth, after
  // the authorization, and is not among the SignedHeaders.
  ASSERT_EQ(seen.fields.size(), 5u);
  EXPECT_EQ(seen.fields[0], Field("Host", fmt::format("127.0.0.1:{}", server_.port())));
  EXPECT_EQ(seen.fields[1], Field("x-amz-date", "20241231T235959Z"));
  EXPECT_EQ(seen.fields[2].first, "x-amz-content-sha256");
  EXPECT_EQ(seen.fields[2].second, EMPTY_PAYLOAD_SHA256);
  EXPECT_EQ(seen.fields[3].first, "authorization");
  // The scope's date, 20241231, has to agree with x-amz-date above; two separate clock readings
  // could straddle midnight and make the signature invalid.
  EXPECT_TRUE(seen.fields[3].second.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20241231/us-east-1/s3/aws4_request, "
                                                "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="));
  EXPECT_EQ(seen.fields[4], Field("range", "bytes=5-9"));

  ObjectRequest put;
  put.method = "PUT";
  put.key = "k";
  put.payload_hash = std::string(UNSIGNED_PAYLOAD);
  put.body = "twelve bytes";
  ASSERT_TRUE(run(status_of(p, clients->front(), put)));
  const auto put_seen = server_.requests().back();
  // The text is 12 characters long, and the length header has to come last, behind the signed
  // ones.
  EXPECT_EQ(put_seen.fields.back(), Field("Content-Length", "12"));
  EXPECT_EQ(put_seen.body, "twelve bytes");

  // An empty access key is signed like any other, unless the request asks to go unsigned then.
  Profile keyless = p;
  keyless.access_key = "";
  // Gives empty text when the header is absent, which is what the unsigned pass of the loop below
  // expects.
  const auto authorization_of = [](const RecordedRequest& seen) {
    for (const auto& [name, value] : seen.fields)
      if (name == "authorization") return value;
    return std::string();
  };
  for (const bool unsigned_without_key : {false, true}) {
    ObjectRequest get;
    get.key = "k";
    get.unsigned_without_key = unsigned_without_key;
    ASSERT_TRUE(run(status_of(keyless, clients->front(), get)));
    const std::string authorization = authorization_of(server_.requests().back());
    // With an empty key nothing stands between "Credential=" and the slash of the scope, so this
    // prefix proves the request was signed with that key.
    EXPECT_EQ(authorization.starts_with("AWS4-HMAC-SHA256 Credential=/"), !unsigned_without_key) << authorization;
    EXPECT_EQ(authorization.empty(), unsigned_without_key) << authorization;
  }
}

TEST_F(SignedRequests, RefusalsSendNothingAndFailuresNameTheKeyOnly) {
  ASSERT_TRUE(server_.ok());
  auto clients = build_lane_clients({});
  ASSERT_TRUE(clients);
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::string error;
  };
  const Case cases[] = {
      {fmt::format("HTTP://127.0.0.1:{}", server_.port()), "bk",
       "endpoint uses http:// but allow_http is not enabled for this profile"},
      {fmt::format("localhost:{}", server_.port()), "bk", "endpoint has no host"},
      {fmt::format("127.0.0.1:{}", server_.port()), "bk", "bad endpoint URL: mismatch"},
      {fmt::format("https://127.0.0.1:{}", server_.port()), "b/k", "bad bucket name: b/k"},
      {fmt::format("https://127.0.0.1:{}", server_.port()), "", "bad bucket name: "},
  };
  for (const auto& c : cases) {
    Profile p = profile_for(server_.port());
    p.endpoint = c.endpoint;
    p.allow_http = false;
    p.bucket = c.bucket;
    auto got = run(status_of(p, clients->front(), ObjectRequest{"GET", "k"}));
    ASSERT_FALSE(got) << c.endpoint;
    EXPECT_EQ(got.error().message, c.error);
  }
  // The server was listening on the port each endpoint names, so an empty record means that the
  // refusals came before any request went out.
  EXPECT_TRUE(server_.requests().empty());

  // Nothing listens on the port of a server that has gone.
  std::uint16_t closed_port = 0;
  {
    // The server's destructor at the end of this block frees the port; its number is kept for the
    // request that has to fail.
    RecordingServer gone([](const RecordedRequest&) { return RecordedReply{}; });
    closed_port = gone.port();
  }
  auto refused = run(status_of(profile_for(closed_port), clients->front(), ObjectRequest{"GET", "dir/the key"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unreachable);
  // The text names the key and the address, and the comparison stops before the port, which
  // differs from run to run.
  EXPECT_TRUE(refused.error().message.starts_with("request dir/the key: connect 127.0.0.1:")) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("the-secret"), std::string::npos);
  EXPECT_EQ(refused.error().message.find("Signature"), std::string::npos);
}

TEST_F(SignedRequests, LanesLeaveFromTheirAddresses) {
  ASSERT_TRUE(server_.ok());
  const std::vector<asio::ip::address> lanes{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
  auto clients = build_lane_clients(lanes);
  ASSERT_TRUE(clients) << clients.error().message;
  ASSERT_EQ(clients->size(), 2u);
  const Profile p = profile_for(server_.port());
  for (std::size_t part = 0; part < 4; ++part) {
    // Parts 0 and 2 go out through the first client and parts 1 and 3 through the second; the
    // server's view of the peer address shows which one was used.
    ASSERT_TRUE(run(status_of(p, (*clients)[part % clients->size()], ObjectRequest{"GET", fmt::format("p{}", part)})));
    EXPECT_EQ(server_.requests().back().peer_address, lanes[part % lanes.size()].to_string());
  }
  // No addresses still give one client, which the other tests rely on when they take
  // clients->front().
  auto one = build_lane_clients({});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  const auto before = server_.requests().size();
  auto missing = build_lane_clients({asio::ip::make_address("127.0.0.1"), asio::ip::make_address("192.0.2.1")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("build client bound to 192.0.2.1: ")) << missing.error().message;
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(LaneProgress, SnapshotsFollowTheLatestRegistration) {
  using std::chrono::seconds;
  LaneSlot slot;
  EXPECT_TRUE(lane_snapshot(slot).empty());
  // The test passes its own time points instead of reading the clock, which makes the rates below
  // exact.
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(100);
  // An empty address list yields no counters, and the snapshot after it stays empty as well.
  EXPECT_TRUE(begin_lane_progress(slot, {}, t0).empty());
  EXPECT_TRUE(lane_snapshot(slot, t0 + seconds(1)).empty());

  const auto v6 = asio::ip::make_address("::1");
  const auto v4 = asio::ip::make_address("127.0.0.2");
  auto first = begin_lane_progress(slot, {v6, v4}, t0);
  ASSERT_EQ(first.size(), 2u);
  auto fresh = lane_snapshot(slot, t0);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].addr, v6);
  EXPECT_EQ(fresh[1].addr, v4);
  EXPECT_EQ(fresh[0].bytes, 0u);
  // No time has passed since the registration, so the rate must be 0 and not the outcome of 0
  // divided by 0.
  EXPECT_EQ(fresh[0].rate, 0.0);

  *first[0] += 3000;
  *first[1] += 1000;
  // Two seconds after the start, 3000 bytes give 1500 per second and 1000 bytes give 500: the rate
  // is an average since the registration.
  auto later = lane_snapshot(slot, t0 + seconds(2));
  EXPECT_EQ(later[0].bytes, 3000u);
  EXPECT_EQ(later[0].rate, 1500.0);
  EXPECT_EQ(later[1].bytes, 1000u);
  EXPECT_EQ(later[1].rate, 500.0);

  // Registering again replaces what the slot shows, yet the counters in `first` live on because
  // their holders share ownership.
  auto second = begin_lane_progress(slot, {v4}, t0 + seconds(3));
  *first[0] += 1;  // the first transfer's counters still count for their holders
  EXPECT_EQ(first[0]->load(), 3001u);
  auto replaced = lane_snapshot(slot, t0 + seconds(3));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].addr, v4);
  EXPECT_EQ(replaced[0].bytes, 0u);
  // `replaced` is still alive here, so a count of 2 also shows that a snapshot copies the numbers
  // and holds no counter.
  EXPECT_EQ(second[0].use_count(), 2);  // the record and the transfer
}

}  // namespace
}  // namespace quarn::s3
