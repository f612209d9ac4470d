// The cloud on a running hub: the sign-in and plan gates over HTTP, subjects and paths kept byte
// for byte in the tables and the object store, and the store that fails on cue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/tests/cloud_fixture.hpp"

namespace quarn::hub {
namespace {

using ::testing::ElementsAre;
using Op = quarn::testing::FaultyObjectStore::Op;

namespace asio = boost::asio;

// The caller as JSON, or the gate's refusal.
template <auto Gate>
asio::awaitable<void> echo_caller(HubRequest& req) {
  // The gate is a template argument, so one body serves both routes and a test sees nothing but
  // the difference between the gates.
  auto user = co_await Gate(*req.state, req.ex);
  if (!user) {
    auto refusal = error_reply(user.error());
    co_await req.ex.respond(std::move(refusal));
    co_return;
  }
  std::string body;
  // The tests compare the whole body as text, so the order of the keys matters: plan first, then
  // sub.
  json::Writer(body).begin_object().key("plan").string(plan_name(user->plan)).key("sub").string(user->sub).end_object();
  StringResponse res;
  res.result(200);
  res.body() = std::move(body);
  co_await req.ex.respond(std::move(res));
}

// Passed to start_hub as `handlers`, and picks by pattern: the status route gets the sign-in gate
// alone, the list route the one that also wants a paid plan. An empty result substitutes nothing
// for that row.
std::optional<RouteHandler> gate_routes(const Route& row) {
  if (row.pattern == "/storage/status") return RouteHandler(echo_caller<cloud_bearer_user>);
  if (row.pattern == "/storage/list") return RouteHandler(echo_caller<cloud_plan_gate>);
  return std::nullopt;
}

// Quoted by the same JSON code as the rest of the hub, so messages with a dash or quotes compare
// byte for byte.
std::string error_body(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

class CloudHub : public testing::CloudHubFixture {};

TEST_F(CloudHub, WithoutRequiredSignInEveryCallerGets503) {
  start_hub({.auth_required = false, .handlers = gate_routes});
  // The store is configured and announced even though sign-in is off. The 503 below is therefore
  // the gate's answer and not the sign of a missing store.
  EXPECT_THAT(console_lines,
              ElementsAre("quarn-signal: cloud storage ENABLED (share links at https://hub.quarn.app/storage/s/…)"));
  for (const char* route : {"/storage/status", "/storage/list"}) {
    // bearer() signs a valid token with the premium plan by default, so neither the token nor the
    // plan can be the cause of the refusal.
    const auto a = send("GET", route, bearer("u1"));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, error_body("cloud storage requires the hub to run with auth (QUARN_REQUIRE_AUTH)"));
  }
}

TEST_F(CloudHub, GatesReadTheSchemeSubjectAndPlan) {
  start_hub({.handlers = gate_routes});
  const std::string free_text = "qCloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud";
  struct Case {
    std::string route;
    std::string authorization;
    int status;
    std::string body;
  };
  // The bare token, without the seven characters of "Bearer ", so that each row can put its own
  // scheme in front. The blanks and the capital in the plan must be gone in the reply, which says
  // "premium".
  const std::string token = bearer("u1", " Premium ").substr(7);
  // The same u2 token without a plan shows where the gates part: 200 with "free" on the status
  // route, 403 on the list route. A header with a wrong scheme, with no token or with nothing at
  // all gets one and the same 401.
  const Case cases[] = {
      {"/storage/status", "Bearer " + token, 200, R"({"plan":"premium","sub":"u1"})"},
      {"/storage/status", "bearer " + token, 200, R"({"plan":"premium","sub":"u1"})"},
      {"/storage/status", "BEARER " + token, 401, error_body("missing bearer token")},
      {"/storage/status", "Bearer", 401, error_body("missing bearer token")},
      {"/storage/status", "", 401, error_body("missing bearer token")},
      {"/storage/status", bearer(""), 401, error_body("token has no subject")},
      {"/storage/status", bearer("u2", std::nullopt), 200, R"({"plan":"free","sub":"u2"})"},
      {"/storage/list", bearer("u2", std::nullopt), 403, error_body(free_text)},
      {"/storage/list", bearer("u2", "gold"), 403, error_body(free_text)},
      {"/storage/list", "Bearer " + token, 200, R"({"plan":"premium","sub":"u1"})"},
      {"/storage/list", bearer("u3", "max"), 200, R"({"plan":"max","sub":"u3"})"},
  };
  for (const auto& c : cases) {
    const auto a = send("GET", c.route, c.authorization);
    // Twelve characters of the header are enough to tell the scheme and keep the long token out of
    // the failure message.
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.authorization.substr(0, 12);
    EXPECT_EQ(a.body, c.body) << c.route << " " << c.authorization.substr(0, 12);
  }
  // Only the start of the body is compared, as the rest is the token parser's own wording.
  const auto bad = send("GET", "/storage/status", "Bearer not-a-token");
  EXPECT_EQ(bad.status, 401);
  EXPECT_THAT(bad.body, ::testing::StartsWith(R"({"error":"invalid token: )"));
}

// The parameter goes straight into `s3_backend`: false runs the test on the folder, true on the
// s3rver bucket.
class CloudHubBackends : public testing::CloudHubFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(CloudHubBackends, SubjectsAndPathsAreKeptByteForByte) {
  start_hub({.s3_backend = GetParam(), .handlers = gate_routes});
  // A skip inside start_hub leaves only that function. Without this return the test would go on
  // with no server and a null state.
  if (IsSkipped()) return;
  const std::string sub = "o'q\"u\\o%t_e;$1";
  const std::string near = "o'q\"u\\oXtXe;$1";  // what a pattern match of the first would also take
  const std::string path = "d \"q\"/50%_off;$1 'x'.txt";
  // The path must already be in its normal form; otherwise a difference further down could come
  // from the clean-up and not from the store.
  ASSERT_EQ(validate_cloud_path(path, false).value(), path);

  const auto a = send("GET", "/storage/status", bearer(sub));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"plan":"premium","sub":)" + json::quote(sub) + "}");

  // The values come in as parameters, not captures: a coroutine copies its parameters into its own
  // frame, while captures live in the lambda object and end with it.
  auto stored = on_hub([](std::shared_ptr<CloudConfig> c, std::string sub, std::string near) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto lease = co_await cloud_db(*c);
    if (!lease) co_return fail(ErrorKind::Other, std::get<CloudError::Internal>(lease.error().detail).error.message);
    // Shared between this frame and the closure, so the connection stays leased for as long as the
    // work may still use it.
    auto held = std::make_shared<ConnectionPool::Lease>(std::move(*lease));
    auto work = [held, sub, near]() -> Result<std::vector<std::string>> {
      pqxx::work tx(**held);
      // Both subjects go in as bound parameters, so the quotes and the "$1" inside them stay data
      // and are not read as SQL.
      for (const auto& s : {sub, near}) tx.exec_params("INSERT INTO cloud_usage (user_sub, bytes) VALUES ($1, $2)", s, 7);
      std::vector<std::string> out;
      // Runs in the transaction that made the inserts, so it sees both rows before the commit;
      // only the exact subject may come back.
      for (const auto& row : tx.exec_params("SELECT user_sub FROM cloud_usage WHERE user_sub = $1", sub))
        out.push_back(row[0].as<std::string>());
      tx.commit();
      return out;
    };
    // pqxx blocks its thread while it waits for the server, so the transaction runs on a blocking
    // thread and the coroutine merely awaits it.
    co_return co_await spawn_blocking(std::move(work));
  }(state->cloud_store, sub, near));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_THAT(*stored, ElementsAre(sub));

  const std::string key = cloud_object_key(sub, path);
  // This subject has characters outside the plain set, so all its bytes are written in hex after
  // an "x": o' is 6f27, q" is 7122, and so on to $1 as 2431, 14 bytes in 28 digits. The path
  // follows as it is.
  EXPECT_EQ(key, "users/x" "6f27" "7122" "755c" "6f25" "745f" "653b" "2431/" + path);
  ASSERT_TRUE(on_hub(cloud().object_store->put(key, "bytes")));
  auto listed = on_hub(cloud().object_store->list(storage_root(sub) + "/d \"q\"/"));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->objects.size(), 1u);
  // Both backends must give back the key that was put, with no trace of any escaping they use for
  // quotes, blanks or "%".
  EXPECT_EQ(listed->objects[0].key, key);
  EXPECT_EQ(listed->objects[0].size, 5u);
}

INSTANTIATE_TEST_SUITE_P(LocalAndS3, CloudHubBackends, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "S3" : "LocalFolder"; });

TEST_F(CloudHub, FaultyStoreFailsOnCueAndCountsCalls) {
  start_hub({.faulty_store = true});
  ASSERT_TRUE(faults);
  // start_hub has put the faulty store in place of the configured one, so calls through this
  // reference pass the faults first and then reach the folder.
  auto& store = *cloud().object_store;
  faults->fail_nth(Op::Put, 2, Error(ErrorKind::Unreachable, "link down"));
  faults->fail_key("users/u1/locked");
  EXPECT_TRUE(on_hub(store.put("users/u1/a", "1")));
  const auto second = on_hub(store.put("users/u1/b", "2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Unreachable);
  EXPECT_TRUE(on_hub(store.put("users/u1/b", "2")));  // the n-th call only, once
  // Unlike the n-th call fault, a fault on a key stays until it is cleared, so the second try
  // fails as well.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(on_hub(store.put("users/u1/locked", "x")));
  // The source exists by now; it is the destination that carries the fault.
  EXPECT_FALSE(on_hub(store.copy("users/u1/a", "users/u1/locked")));
  EXPECT_FALSE(on_hub(store.head("users/u1/locked")));
  // A key without a fault gets the real store's answer, here NotFound.
  EXPECT_EQ(on_hub(store.head("users/u1/missing")).error().kind, ErrorKind::NotFound);
  // Failed calls count too: a, b, b again and locked twice make five. The two heads are locked and
  // missing.
  EXPECT_EQ(faults->calls(Op::Put), 5u);
  EXPECT_EQ(faults->calls(Op::Copy), 1u);
  EXPECT_EQ(faults->calls(Op::Head), 2u);
  EXPECT_EQ(faults->calls(Op::Remove), 0u);
  // Making the pager reports nothing; the fault shows when the first page is asked for.
  auto pages = store.list_all("users/u1/locked");
  EXPECT_FALSE(on_hub(pages->next()));
  faults->clear_faults();
  EXPECT_TRUE(on_hub(store.put("users/u1/locked", "x")));
  // Read from the disk, past the wrapper, which proves that the put reached the real store once
  // the faults were cleared.
  EXPECT_EQ(quarn::testing::read_file_text(folder.path() + "/users/u1/locked"), "x");
}

TEST_F(CloudHub, WithoutADatabaseCloudStaysOff) {
  start_hub({.with_database = false});
  // The folder is configured as usual, but the pool is null. The hub still starts; only its cloud
  // store stays empty.
  EXPECT_FALSE(state->cloud_store);
  EXPECT_THAT(console_lines, ElementsAre("quarn-signal: cloud: backend configured but QUARN_PG is not \u2014 "
                                         "accounting is required, cloud storage DISABLED"));
}

}  // namespace
}  // namespace quarn::hub
