// A hub out of reach for a while, as while it restarts behind its TLS front: which attempts wait
// for it, and a real hub killed and started again behind nghttpx while a request waits.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/request.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

// Builds rows of request and outcome for the retry decision, checks the delay formula, then runs
// both against a live hub that is killed and started again. The table test feeds hub_unavailable
// hand-made attempts, so no network is involved. The restart test sends its requests through a TLS
// front that stays up, so an outage shows as a gateway status and not as a refused connection.
// There the order matters: one good answer, the kill, a begin that fails, two waiting requests,
// the notice, the restart, then the repeated begin and the booked totals.
http::StreamRequest request_of(std::string method, bool streamed = false, bool again = false) {
  http::StreamRequest r;
  r.method = std::move(method);
  r.url = "https://hub.example/storage/status";
  if (streamed) r.source = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string(); };
  if (again) r.source_again = [] { return http::BodySource(); };
  return r;
}

Result<http::StreamResponse> answer(unsigned status, std::vector<http::Header> headers = {}) {
  http::StreamResponse r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(HubUnavailable, GatewayAnswersAndLostConnectionsWaitOnlyWhereTheRequestMayGoAgain) {
  const http::Header json{"Content-Type", "application/json"};
  const http::Header html{"Content-Type", "text/html"};
  struct Row {
    const char* what;
    http::StreamRequest request;
    // Holds either a response with a status or the error of a connection that gave none, so both
    // kinds of outage go through the same check.
    Result<http::StreamResponse> attempt;
    // Whether this client has had an answer from the hub earlier. It decides the refused rows:
    // refused with true waits, refused with false fails at once.
    bool answered_before;
    bool wait;
  };
  std::vector<Row> rows;
  rows.push_back({"GET 502", request_of("GET"), answer(502, {html}), true, true});
  rows.push_back({"GET 504", request_of("GET"), answer(504), false, true});
  rows.push_back({"PUT 503 from the front", request_of("PUT"), answer(503, {html}), true, true});
  // A 503 needs a type that marks it as the front's page. Without one it counts as an answer,
  // unlike the 504 above, which waits with no headers at all.
  rows.push_back({"DELETE 503 without a type", request_of("DELETE"), answer(503), true, false});
  rows.push_back({"the hub's own 503", request_of("GET"), answer(503, {{"content-type", "Application/JSON; charset=utf-8"}}), true, false});
  // The busy header outranks the HTML type: with it the 503 is not treated as an outage.
  rows.push_back({"a busy 503", request_of("PUT"), answer(503, {{"x-quarn-busy", "1"}, html}), true, false});
  rows.push_back({"POST 502", request_of("POST"), answer(502, {html}), true, false});
  http::StreamRequest keyed = request_of("POST");
  // The key is what lets a POST go twice. The same 502 is final for the bare POST above and waits
  // for this one.
  keyed.headers.push_back({"idempotency-key", new_begin_key()});
  rows.push_back({"POST 502 under its key", keyed, answer(502, {html}), true, true});
  rows.push_back({"POST 503 page under its key", keyed, answer(503, {html}), true, true});
  // A 500 is an answer and not an outage, so even a request that may be repeated does not wait on
  // it.
  rows.push_back({"POST 500 under its key", keyed, answer(500, {json}), true, false});
  rows.push_back({"GET 500", request_of("GET"), answer(500, {json}), true, false});
  rows.push_back({"GET 404", request_of("GET"), answer(404, {json}), true, false});
  // A streamed body is used up by the first attempt. Only a request with source_again can produce
  // it afresh, which is the one difference between this row and the next.
  rows.push_back({"a part that starts over", request_of("PUT", true, true), answer(502), true, true});
  rows.push_back({"a body that cannot", request_of("PUT", true, false), answer(502), true, false});
  // A refused connection carried nothing to the hub, so even a POST without a key may go again.
  rows.push_back({"refused after answers", request_of("POST"), fail(ErrorKind::Unreachable, "connect: refused"), true, true});
  rows.push_back({"refused from the start", request_of("GET"), fail(ErrorKind::Unreachable, "connect: refused"), false, false});
  // A timeout is not taken for an outage, even for a GET to a hub that has answered before.
  rows.push_back({"timed out", request_of("GET"), fail(ErrorKind::Timeout, "read: timed out"), true, false});
  for (const auto& row : rows)
    EXPECT_EQ(hub_unavailable(row.request, row.attempt, row.answered_before), row.wait) << row.what;
}

TEST(HubUnavailable, TheWaitDoublesFromAQuarterSecondToFiveWithJitter) {
  using std::chrono::milliseconds;
  EXPECT_EQ(unavailable_delay(1, 0), milliseconds(250));
  EXPECT_EQ(unavailable_delay(2, 0), milliseconds(500));
  EXPECT_EQ(unavailable_delay(5, 0), milliseconds(4000));
  // Doubling again from 4000 would give 8000, so this is the first attempt held by the cap.
  EXPECT_EQ(unavailable_delay(6, 0), milliseconds(5000));
  // A huge attempt number must stay at the cap; a plain shift or repeated doubling by that count
  // would overflow.
  EXPECT_EQ(unavailable_delay(4'000'000'000u, 0), milliseconds(5000));
  // The second argument adds a percentage of the delay, rounded down: 49% of 250 is 122.5, so 122
  // ms are added.
  EXPECT_EQ(unavailable_delay(1, 49), milliseconds(250 + 122));
  // 149 wraps to 49, and the share is taken of the capped delay: 49% of 5000 is 2450. The jitter
  // may therefore carry a wait past five seconds.
  EXPECT_EQ(unavailable_delay(6, 149), milliseconds(5000 + 2450));
}

class HubRestartTest : public test::CloudHubTest {};

// A read and a begin under its key wait out a hub killed behind its front; a begin without a key
// fails at once. The keyed begin, sent once more as if its answer had been lost, gets the same
// upload, and the account has booked the file once.
TEST_F(HubRestartTest, AReadAndAKeyedInitWaitOutAHubKilledBehindItsFrontAndAnInitWithoutAKeyFailsAtOnce) {
  quarn::testing::ScopedEnv window("QUARN_CLOUD_BUSY_RETRY_SECS", "300");
  test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  quarn::testing::Nghttpx front(*hub.port);
  if (!front.ok()) GTEST_SKIP() << front.error();
  CloudClient c = hub.client();
  c.base_url = front.base_url() + "/storage";
  c.lane_options.extra_root_pems = {front.ca_pem()};
  // The lane client is built from the options, so the front's certificate has to be among the
  // roots before this call.
  c.http = build_lane_client(CloudHttpMode::Http1, c.lane_options);
  // Shared ownership, because the notice travels with copies of the client into coroutines on the
  // runtime's threads. The mutex guards the list against those threads.
  auto told = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  c.notice = [told, mutex](std::string_view text) {
    std::lock_guard lock(*mutex);
    told->emplace_back(text);
  };
  const auto told_count = [&] {
    std::lock_guard lock(*mutex);
    return told->size();
  };
  // Captures nothing and takes the client by value, so the coroutine frame holds all it needs when
  // it is spawned and the caller moves on.
  const auto status = [](CloudClient client) -> boost::asio::awaitable<CloudResult<json::Value>> {
    http::StreamRequest r;
    r.url = client.base_url + "/status";
    co_return co_await cloud_request(client, std::move(r));
  };
  // Shows that front, hub and sign-in work before the kill, so the failures below come from the
  // outage.
  ASSERT_TRUE(run(status(c)));

  hub.kill();
  // An init may have booked before its answer was lost: it is not sent twice.
  auto init = run(cloud_request(c, json_hub_request(c, "POST", "/upload/init", R"({"path":"a.bin","size":5})")));
  ASSERT_FALSE(init);
  // The front may report its dead backend with either status; both count as the hub being away.
  const auto init_status = cloud_error_status(init.error());
  EXPECT_TRUE(init_status == 502u || init_status == 503u) << init.error().display();
  // A notice here would mean that the begin without a key had started to wait.
  EXPECT_EQ(told_count(), 0u);

  auto waiting = boost::asio::co_spawn(rt_.executor(), status(c), boost::asio::use_future);
  http::StreamRequest keyed = json_hub_request(c, "POST", "/upload/init", R"({"path":"k.bin","size":7})");
  keyed.headers.push_back({std::string(BEGIN_KEY_HEADER), new_begin_key()});
  auto beginning = boost::asio::co_spawn(rt_.executor(), cloud_request(c, keyed), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // The hub stays down until a notice arrives. Restarted sooner, it could answer both requests
  // without either having met the outage.
  while (told_count() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two requests are waiting, yet the client is told once.
  ASSERT_EQ(told_count(), 1u);
  // The front was given its backend port when it was built, so the hub has to come back on that
  // port for the answers below to get through.
  hub.start_again();
  ASSERT_TRUE(hub.port) << hub.err;
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  auto answered = waiting.get();
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_TRUE(answered->is_object());
  ASSERT_EQ(beginning.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  auto begun = beginning.get();
  ASSERT_TRUE(begun) << begun.error().display();
  // Sends the same request with the same key, as a client would after losing the answer.
  auto again = run(cloud_request(c, keyed));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(json::to_string(*again), json::to_string(*begun));
  const auto booked = quarn::testing::run_command(
      {"psql", url(), "-qAt", "-c", "SELECT bytes, objects FROM cloud_usage WHERE user_sub = 'upload-user'"}, {},
      std::chrono::seconds(240));
  // Only the 7 bytes of k.bin are booked. A second booking under the key would give 14|2, and a
  // booked a.bin would give 12|2.
  EXPECT_EQ(booked.output, "7|1\n");
  std::lock_guard lock(*mutex);
  // Checked again at the end, since the restart and the repeated begin must not add a notice.
  EXPECT_EQ(*told, (std::vector<std::string>{"hub unavailable, retrying"}));
}

}  // namespace
}  // namespace quarn::cloud
