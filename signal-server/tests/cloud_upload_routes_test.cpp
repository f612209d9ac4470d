// The multipart upload routes on the real hub over loopback: decoding refusals before the cloud
// check, where an upload goes (own storage or one of the caller's sends), parts only for their
// owner, and a whole upload through the HTTP client with a cut part resumed (real PostgreSQL,
// local folder).
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/http_stream.hpp"
#include "core/integrity.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_upload_target.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using testing::CloudHubFixture;
using testing::CloudHubOptions;
using testing::Answer;

constexpr std::uint64_t MIB = std::uint64_t(1) << 20;
// Compared as a whole body, so the wording and the dash have to match the hub's answer byte for
// byte.
const std::string FREE_TEXT =
    R"({"error":"qCloud storage is not included in the Free plan — upgrade to store files in the cloud"})";

// Gives null for a value that is not an object, so callers may pass whatever they parsed. The
// pointer leads into `v`, which has to outlive it.
const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* o = v.as_object();
  return o ? o->find(key) : nullptr;
}

testing::ServedRows upload_routes() { return {cloud_upload_routes()}; }

// Runs the hub with just the upload routes and looks behind HTTP: the tests compare what a route
// answered with what the upload registry and the store hold afterwards.
class CloudUploadRoutes : public CloudHubFixture {
 protected:
  // With `counted`, the store counts the calls made of it (`faults`).
  void start(bool cloud = true, bool counted = false) {
    // The options have to be complete before `start_hub` takes them. Without a cloud, `prepare`
    // drops the object store from the hub's state, and well-formed upload requests then get 503.
    CloudHubOptions options;
    options.routes = upload_routes();
    options.faulty_store = counted;
    if (!cloud) options.prepare = [](HubState& s) { s.cloud_store.reset(); };
    start_hub(std::move(options));
    if (cloud) {
      // The parameter `cloud` hides the fixture's method, hence `this->`. The database is asked
      // for here because `open_send` writes to `cloud_sends` right after `start`. A failed
      // assertion leaves just this helper; the test body goes on.
      ASSERT_TRUE(on_hub(cloud_db(this->cloud())));
    }
  }
  // An open send of `owner`, valid for an hour.
  std::string open_send(const std::string& owner, char fill) {
    // 32 times one character. The fills in use, 'a' and 'c', pass the route's id check, while the
    // same length with a capital letter does not.
    const std::string id(32, fill);
    const auto now = static_cast<std::int64_t>(unix_now());
    sql(fmt::format("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) VALUES ('{}', '{}', {}, {})", id,
                    owner, now, now + 3600));
    return id;
  }
  // Copies the path out under the registry's lock, since the hub's own threads change the map. An
  // upload that was aborted or never registered gives `nullopt`, which lets a test check that it
  // is gone.
  std::optional<std::string> registered_path(const std::string& upload_id) {
    std::lock_guard lock(cloud().uploads->mutex);
    auto it = cloud().uploads->uploads.find(upload_id);
    if (it == cloud().uploads->uploads.end()) return std::nullopt;
    return it->second.path;
  }
  // The hub's record of an upload as it stands.
  PendingUpload held(const std::string& upload_id) {
    // `at` throws for an unknown id, so call this only while the upload is open. The copy is a
    // snapshot: take a new one after each request whose effect is to be checked.
    std::lock_guard lock(cloud().uploads->mutex);
    return cloud().uploads->uploads.at(upload_id);
  }
  // Gives an empty id when the body does not parse or carries no string `uploadId`. Only the parse
  // failure is reported here; the other shows when the caller uses the id.
  std::string upload_id_of(const Answer& a) {
    auto v = json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    if (!v) return {};
    const auto* id = member(*v, "uploadId");
    return id && id->is_string() ? *id->as_string() : std::string();
  }
};

// The hub runs without an object store, so a request that reaches the cloud check gets 503. A 400,
// 415 or 422 therefore proves that decoding refused the request earlier.
TEST_F(CloudUploadRoutes, DecodingRefusalsComeBeforeTheCloudCheck) {
  start(false);
  const std::string alice = bearer("alice");
  struct Case {
    std::string method, target, body, content_type;
    int status;
    // A prefix, because the refusal may go on with details about the field at fault. The 503 cases
    // give the whole JSON body.
    std::string body_start;
  };
  const std::string json = "application/json";
  const std::string deser = "Failed to deserialize the JSON body into the target type";
  const std::string query = "Failed to deserialize query string";
  const std::string off = R"({"error":"cloud storage is not configured on this server"})";
  // The content type counts before the content: good JSON sent as text/plain is a 415. 4294967296
  // is 2^32, one more than 32 bits hold, so it fails like -1 does. `%2B3` decodes to "+3", which
  // is taken as a number, and a `+json` content type passes as JSON.
  const std::vector<Case> cases = {
      {"POST", "/storage/upload/init", R"({"path":"a","size":1})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/storage/upload/init", R"({"path":"a","size":-1})", json, 422, deser},
      {"POST", "/storage/upload/init", R"({"path":"a","size":1.5})", json, 422, deser},
      {"POST", "/storage/upload/init", R"({"path":"a"})", json, 422, deser},
      {"POST", "/storage/upload/complete", R"({"uploadId":5})", json, 422, deser},
      {"POST", "/storage/upload/complete", "{}", json, 422, deser},
      {"POST", "/storage/upload/complete", "[]", json, 422, deser},
      {"POST", "/storage/upload/abort", R"({"uploadId":5})", json, 422, deser},
      {"POST", "/storage/upload/abort", "{}", json, 422, deser},
      {"POST", "/storage/upload/abort", "[]", json, 422, deser},
      {"PUT", "/storage/upload/part?id=u&n=-1", "x", json, 400, query},
      {"PUT", "/storage/upload/part?id=u&n=4294967296", "x", json, 400, query},
      {"PUT", "/storage/upload/part?id=u", "x", json, 400, query + ": missing field `n`"},
      {"PUT", "/storage/upload/part?n=1", "x", json, 400, query},
      {"GET", "/storage/upload/status?id=a&id=b", "", json, 400, query + ": duplicate field `id`"},
      {"GET", "/storage/upload/status", "", json, 400, query},
      // Well formed: the cloud check answers.
      {"POST", "/storage/upload/init", R"({"path":"a","size":1,"maxPartSize":null})", json, 503, off},
      {"PUT", "/storage/upload/part?id=u&n=%2B3", "x", json, 503, off},
      {"GET", "/storage/upload/status?id=u", "", json, 503, off},
      {"POST", "/storage/upload/complete", R"({"uploadId":"u"})", json, 503, off},
      {"POST", "/storage/upload/abort", R"({"uploadId":"u"})", "application/problem+json", 503, off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Answer a = send(c.method, c.target, alice, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.body.starts_with(c.body_start)) << a.body;
    // Decoding refusals are plain text, while the cloud check answers in JSON, so the form is
    // checked just for the former.
    if (c.status != 503) {
      EXPECT_TRUE(a.plain_text()) << a.head;
    }
  }
}

TEST_F(CloudUploadRoutes, TheTargetIsTheCallersStorageOrOneOfItsOpenSends) {
  start();
  // Each of the two callers owns one open send. Carol's shows that a Free account may upload into
  // a send although its own storage is closed to it.
  const std::string send_id = open_send("alice", 'a');
  const std::string free_send = open_send("carol", 'c');
  const std::string alice = bearer("alice"), carol = bearer("carol", "free");
  // Right length, wrong case: this has to fail as an invalid id, whereas 32 times 'b' is a valid
  // id that no send has and gives 404.
  const std::string upper = std::string(31, 'a') + "A";
  struct Case {
    std::string who, path;
    std::uint64_t size;
    int status;
    std::string want;  // the registered path, or the refusal's body
  };
  // Blanks and slashes around a path are cut off before it is registered. The prefix is
  // case-sensitive: ".Send/…" is a plain folder in the caller's storage and keeps its spelling.
  // Carol's empty path gets the plan refusal and not "empty path", so the plan is checked first.
  // 524'288'000 is 500 x 2^20, the largest file her plan takes; one byte more is a 413.
  const std::vector<Case> cases = {
      {alice, " /.send/" + send_id + "/a.txt/ ", 10, 200, ".send/" + send_id + "/a.txt"},
      {alice, ".send", 10, 400, R"({"error":"invalid send path"})"},
      {alice, ".send/" + send_id, 10, 400, R"({"error":"invalid send path"})"},
      {alice, ".send//a.txt", 10, 400, R"({"error":"invalid send id"})"},
      {alice, ".send/" + upper + "/a.txt", 10, 400, R"({"error":"invalid send id"})"},
      {alice, ".send/" + std::string(32, 'b') + "/a.txt", 10, 404, R"({"error":"no such send"})"},
      {alice, ".send/" + send_id + "/../x", 10, 400, R"({"error":"invalid path component"})"},
      {alice, ".Send/" + send_id + "/a.txt", 10, 200, ".Send/" + send_id + "/a.txt"},
      {alice, "docs/a.txt", 10, 200, "docs/a.txt"},
      {alice, "", 10, 400, R"({"error":"empty path"})"},
      {carol, "docs/a.txt", 10, 403, FREE_TEXT},
      {carol, "", 10, 403, FREE_TEXT},
      {carol, ".send/" + free_send + "/big.bin", 524'288'000, 200, ".send/" + free_send + "/big.bin"},
      {carol, ".send/" + free_send + "/bigger.bin", 524'288'001, 413,
       R"x({"error":"this file is larger than your plan allows per file (500 MB)"})x"},
      {"", "docs/a.txt", 10, 401, R"({"error":"missing bearer token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // `json::quote` escapes the path, so blanks and slashes reach the route as written in the
    // table.
    const Answer a = send("POST", "/storage/upload/init", c.who,
                          fmt::format(R"({{"path":{},"size":{}}})", json::quote(c.path), c.size));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      // Compares what the hub registered rather than what was sent, which is how the trimming of
      // the first case shows.
      EXPECT_EQ(registered_path(upload_id_of(a)), c.want);
    } else {
      EXPECT_EQ(a.body, c.want);
    }
  }
  // No wish, a null wish and an unknown member give the same plan.
  std::vector<std::string> plans;
  // 104857600 bytes are 100 MiB. An eighth of that is 12.5 MiB, which leads to parts of 16 MiB;
  // 100 / 16 rounds up to 7 parts, the last one holding 4 MiB.
  for (const std::string extra : {"", R"(,"maxPartSize":null)", R"(,"name":"x")"}) {
    const Answer a = send("POST", "/storage/upload/init", alice, R"({"path":"p.bin","size":104857600)" + extra + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = json::parse(a.body);
    // Joins part size and count into one string per request, so a single comparison covers the
    // three answers.
    plans.push_back(fmt::format("{}/{}", json::to_string(*member(*v, "partSize")), json::to_string(*member(*v, "partCount"))));
  }
  EXPECT_EQ(plans, std::vector<std::string>(3, "16777216/7"));
}

TEST_F(CloudUploadRoutes, PartsAreStagedOnlyForTheirOwner) {
  start();
  const std::string alice = bearer("alice"), bob = bearer("bob");
  // 16 MiB and one byte: five parts of 4 MiB at most, the last a single byte. Parts 1 and 3, used
  // below, are full ones.
  const Answer init = send("POST", "/storage/upload/init", alice, R"({"path":"p.bin","size":16777217})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = upload_id_of(init);
  const std::string part(4 * MIB, 'p');
  // "+" in a query is a blank: the sign travels escaped.
  Answer a = send("PUT", "/storage/upload/part?id=" + id + "&n=%2B3", alice, part, "application/octet-stream");
  EXPECT_EQ(a.status, 200) << a.body;
  // Bob sends a well-formed part for a free index, so ownership is the one reason left to refuse
  // it. The status below lists 3 alone, which shows that nothing of his was stored.
  a = send("PUT", "/storage/upload/part?id=" + id + "&n=1", bob, part, "application/octet-stream");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"not your upload"})");
  a = send("GET", "/storage/upload/status?id=" + id, alice);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("have":[3])"), std::string::npos) << a.body;
  a = send("GET", "/storage/upload/status?id=" + id, bob);
  EXPECT_EQ(a.status, 403);
  // The `id` field is present, so the query decodes and the lookup answers with 404. Leaving the
  // field out is a 400 instead.
  a = send("GET", "/storage/upload/status?id=", alice);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"no such upload"})");
  // Bob's attempt comes first: if it ended the upload, Alice's own abort after it would no longer
  // get 200.
  a = send("POST", "/storage/upload/abort", bob, R"({"uploadId":")" + id + R"("})");
  EXPECT_EQ(a.status, 403);
  a = send("POST", "/storage/upload/abort", alice, R"({"uploadId":")" + id + R"("})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_EQ(registered_path(id), std::nullopt);
}

// Each refusal of a part over HTTP, and what the hub counts of it: a wrong declared length and a
// number past the plan cost nothing, a body of the wrong length counts as malformed with what
// arrived of it wasted, and a second copy of a stored part is refused without a store write.
TEST_F(CloudUploadRoutes, PartRefusalsAndWhatTheHubCountsOfThem) {
  // The counting store is needed here, since the test tells a refusal before the store from one
  // after it by the number of Put calls.
  start(true, true);
  const std::string alice = bearer("alice");
  // Two parts: index 0 has 4 MiB and index 1 the remaining 10 bytes. The cases work on index 1,
  // which keeps their bodies tiny.
  const Answer init = send("POST", "/storage/upload/init", alice, fmt::format(R"({{"path":"p.bin","size":{}}})", 4 * MIB + 10));
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_NE(init.body.find(R"("partCount":2,"partSize":4194304)"), std::string::npos) << init.body;
  const std::string id = upload_id_of(init);
  // Beginning an upload writes to the store as well, so the parts are counted from this mark on.
  const std::size_t puts_at_init = faults->calls(quarn::testing::FaultyObjectStore::Op::Put);
  // The two ways differ in what the hub knows beforehand. `send` declares the length, so a wrong
  // one can be refused before the body; a chunked body declares none, and its length shows only as
  // the bytes arrive.
  const auto put = [&](int n, const std::string& bytes, bool chunked) {
    const std::string head = fmt::format("PUT /storage/upload/part?id={}&n={} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n"
                                         "Authorization: {}\r\nContent-Type: application/octet-stream\r\n",
                                         id, n, alice);
    if (!chunked) return send("PUT", fmt::format("/storage/upload/part?id={}&n={}", id, n), alice, bytes, "application/octet-stream");
    // The whole body goes as one chunk with its size in hex, for example "a" for 10 bytes, then
    // the zero chunk that ends it.
    return testing::parse_answer(testing::http_request(
        port, head + "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", bytes.size()) + bytes + "\r\n0\r\n\r\n"));
  };
  // `wasted` and `rejected` are the upload's totals after the case, not what the case adds. The
  // cases build on each other, so their order matters.
  struct Case {
    const char* what;
    int n;
    std::string bytes;
    bool chunked;
    int status;
    std::string body;
    std::uint64_t wasted;
    std::uint32_t rejected;
  };
  // The first two leave the totals at 0. The short body adds 9 bytes and one rejection, the long
  // one 11 bytes and another: 20 and 2. The exact part then succeeds, which shows that the
  // refusals before it gave the index back. The last case sends other bytes to the same index and
  // changes no total.
  const std::vector<Case> cases = {
      {"declared one byte long", 1, std::string(11, 'b'), false, 400,
       R"({"error":"part 1 declares 11 bytes, expected 10"})", 0, 0},
      {"past the plan", 2, std::string(10, 'b'), false, 400, R"({"error":"part index out of range"})", 0, 0},
      {"one byte short", 1, std::string(9, 'b'), true, 400, R"({"error":"part 1 is 9 bytes, expected 10"})", 9, 1},
      {"one byte long", 1, std::string(11, 'b'), true, 413, R"({"error":"part exceeds the part size"})", 20, 2},
      {"exact", 1, std::string(10, 'b'), true, 200, R"({"ok":true})", 20, 2},
      {"stored already", 1, std::string(10, 'c'), false, 409, R"({"error":"that part is already staged"})", 20, 2},
  };
  for (const auto& c : cases) {
    const Answer a = put(c.n, c.bytes, c.chunked);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    // Read anew after each answer, because `held` returns a copy.
    const PendingUpload upload = held(id);
    EXPECT_EQ(upload.wasted, c.wasted) << c.what;
    EXPECT_EQ(upload.rejected, c.rejected) << c.what;
  }
  const PendingUpload upload = held(id);
  // Ten bytes from the exact case alone; what the refused bodies brought stands under `wasted`.
  EXPECT_EQ(upload.received, 10u);
  EXPECT_EQ(upload.staged, std::set<std::uint32_t>{1});
  // One Put for six requests: neither the two malformed bodies nor the second copy reached the
  // store.
  EXPECT_EQ(faults->calls(quarn::testing::FaultyObjectStore::Op::Put) - puts_at_init, 1u);
  const Answer status = send("GET", "/storage/upload/status?id=" + id, alice);
  EXPECT_NE(status.body.find(R"("have":[1])"), std::string::npos) << status.body;
}

// The bytes of part `index`: a pattern that differs from part to part.
std::string part_bytes(std::uint64_t index, std::uint64_t size) {
  // The pattern repeats after 251 bytes, which divides neither the piece size nor the part size,
  // so shifted pieces show up. Part 5 starts with 35, 66, 97. For indices 0 to 15 the start value
  // is at most 105, so no two parts begin alike.
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + index * 7) % 251);
  return out;
}

// Comparing hashes keeps a failure readable: the test fails with two short values instead of two
// strings of 64 MiB.
Hash32 hash_of(std::string_view bytes) {
  return blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// One part PUT; with `cut_after`, the body fails after that many bytes, so the request never ends.
asio::awaitable<Result<unsigned>> put_part(const quarn::http::StreamClient& client, std::string url,
                                           std::string auth, std::string bytes,
                                           std::optional<std::size_t> cut_after) {
  // The length has to be read before `bytes` is moved away. The strings come by value because the
  // coroutine outlives the statement that spawns it; `client` is a reference and has to stay alive
  // until the request is done.
  const std::uint64_t length = bytes.size();
  // Data and position sit behind shared pointers, so copies of the source read on from the same
  // place and the bytes live as long as a copy does.
  auto shared = std::make_shared<std::string>(std::move(bytes));
  auto offset = std::make_shared<std::size_t>(0);
  quarn::http::StreamRequest req;
  req.method = "PUT";
  req.url = std::move(url);
  req.headers = {{"Authorization", std::move(auth)}, {"Content-Type", "application/octet-stream"}};
  // The full length is declared even for a cut body, so the hub cannot take the first half for a
  // complete part.
  req.source_length = length;
  req.source = [shared, offset, cut_after]() -> asio::awaitable<Result<std::string>> {
    // An error, not an empty piece: an empty piece would mean a regular end. With a cut at 2 MiB,
    // eight pieces of 256 KiB go out first.
    if (cut_after && *offset >= *cut_after) co_return fail(ErrorKind::Io, "cut by the test");
    // Once everything is sent this is 0, and the empty piece that follows ends the body.
    const std::size_t n = std::min<std::size_t>(256 * 1024, shared->size() - *offset);
    std::string piece = shared->substr(*offset, n);
    *offset += n;
    co_return piece;
  };
  auto res = co_await client.send(std::move(req));
  // A connection that fails comes back as an error, apart from any HTTP status, and the caller
  // treats the two differently.
  if (!res) co_return std::unexpected(std::move(res.error()));
  (void)co_await res->read_all();
  co_return res->status;
}

TEST_F(CloudUploadRoutes, AWholeUploadWithACutPartResumesFromItsStatus) {
  start(true, true);
  const std::string alice = bearer("alice");
  // Fifteen full parts of 4 MiB and a last one that is 5 bytes shorter, so the uneven end is
  // covered too.
  const std::uint64_t size = 64 * MIB - 5;
  const Answer init = send("POST", "/storage/upload/init", alice,
                           fmt::format(R"({{"path":"big/file.bin","size":{},"maxPartSize":{}}})", size, 4 * MIB));
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_NE(init.body.find(R"("partCount":16)"), std::string::npos) << init.body;
  const std::string id = upload_id_of(init);
  const std::size_t puts_at_init = faults->calls(quarn::testing::FaultyObjectStore::Op::Put);
  // Put calls since the upload began, without those that `init` made itself.
  const auto parts_stored = [&] { return faults->calls(quarn::testing::FaultyObjectStore::Op::Put) - puts_at_init; };
  std::string whole;
  std::vector<std::string> parts;
  for (std::uint64_t i = 0; i < 16; ++i) {
    // Part 15 gets what the first fifteen leave: 64 MiB - 5 - 60 MiB = 4194299 bytes.
    parts.push_back(part_bytes(i, i == 15 ? size - 15 * 4 * MIB : 4 * MIB));
    whole += parts.back();
  }
  // The client runs apart from the hub's runtime, so the test can wait on its requests; its
  // pooled connections go before that runtime.
  Runtime client_rt{2};
  auto client = quarn::http::StreamClient::create();
  ASSERT_TRUE(client);
  const std::string base = fmt::format("http://127.0.0.1:{}/storage/upload/part?id={}&n=", port, id);
  // Sixteen at once; part 5 is cut half-way. A busy answer is tried again.
  auto send_parts = [&](std::vector<std::uint64_t> indices, std::optional<std::uint64_t> cut) -> std::vector<std::uint64_t> {
    // All requests are started before the first result is awaited, which is what puts them in
    // flight together.
    std::vector<std::future<Result<unsigned>>> sent;
    for (const auto i : indices)
      sent.push_back(asio::co_spawn(client_rt.executor(), put_part(*client, base + std::to_string(i), alice, parts[i],
                                                            i == cut ? std::optional<std::size_t>(2 * MIB) : std::nullopt),
                                    asio::use_future));
    std::vector<std::uint64_t> busy;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      auto got = sent[k].get();
      // Comparing with an empty optional is false for any index, so a call without a cut holds all
      // its parts to the strict branch.
      if (indices[k] == cut) {
        // Whether the client sees a broken connection or gets some refusal depends on timing. Just
        // a 200 would be wrong.
        EXPECT_FALSE(got && *got == 200);
      } else {
        // The message after `<<` is evaluated only if the check fails, so `error()` is not called
        // on a result that holds a value.
        EXPECT_TRUE(got) << got.error().message;
        if (!got) continue;
        // 429 is the limit on parts in flight for one account. Sixteen at once may touch it, so it
        // means "send again" and not a failure.
        if (*got == 429) busy.push_back(indices[k]);
        else EXPECT_EQ(*got, 200u) << indices[k];
      }
    }
    return busy;
  };
  std::vector<std::uint64_t> all(16);
  for (std::uint64_t i = 0; i < 16; ++i) all[i] = i;
  // The cut part is not among the indices returned, so the retries leave it open for the resume
  // below.
  auto again = send_parts(all, 5);
  while (!again.empty()) again = send_parts(again, std::nullopt);
  // The client gives up on the cut part before the hub has seen its connection end: the hub lets
  // its index go once it does.
  for (int i = 0; i < 1000 && held(id).staged.contains(5); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Counted at the hub: every part but the cut one stored once and its bytes received; what
  // arrived of the cut part is counted as wasted and its index is free again.
  PendingUpload upload = held(id);
  // Exactly 15, so the cut body caused no Put: a part is handed to the store only when it is
  // whole.
  EXPECT_EQ(parts_stored(), 15u);
  EXPECT_EQ(upload.staged.size(), 15u);
  EXPECT_FALSE(upload.staged.contains(5));
  // 64 MiB - 5 less the 4 MiB of part 5, which is 62914555 bytes.
  EXPECT_EQ(upload.received, size - parts[5].size());
  // How much of the first half reached the hub before the break varies from run to run, so only
  // the upper bound is fixed.
  EXPECT_LE(upload.wasted, 2 * MIB);
  // A lost connection is not a malformed part, and an unstable line does not bring the upload
  // closer to being dropped.
  EXPECT_EQ(upload.rejected, 0u);
  const std::uint64_t wasted = upload.wasted;

  Answer status = send("GET", "/storage/upload/status?id=" + id, alice);
  ASSERT_EQ(status.status, 200);
  auto v = json::parse(status.body);
  ASSERT_TRUE(v);
  // Works as a resuming client would: the full list less what the status reports, with no use of
  // what the test itself knows.
  std::vector<std::uint64_t> missing = all;
  for (const auto& have : *member(*v, "have")->as_array()) std::erase(missing, *have.as_uint());
  EXPECT_EQ(missing, std::vector<std::uint64_t>{5});
  again = send_parts(missing, std::nullopt);
  while (!again.empty()) again = send_parts(again, std::nullopt);
  // The resume sent the one missing part and nothing else.
  upload = held(id);
  EXPECT_EQ(parts_stored(), 16u);
  EXPECT_EQ(upload.staged.size(), 16u);
  EXPECT_EQ(upload.received, size);
  // The second, whole copy of part 5 adds to `received` and leaves the waste of the first attempt
  // as it was.
  EXPECT_EQ(upload.wasted, wasted);

  const Answer done = send("POST", "/storage/upload/complete", alice, R"({"uploadId":")" + id + R"("})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, fmt::format(R"({{"ok":true,"size":{}}})", size));
  std::string stored;
  // Reads the finished object straight from the store under its final key, so the check does not
  // depend on a download route.
  auto stream = on_hub(cloud().object_store->get(cloud_object_key("alice", "big/file.bin"), std::nullopt));
  ASSERT_TRUE(stream);
  for (;;) {
    auto piece = on_hub((*stream)->next());
    ASSERT_TRUE(piece);
    // An empty piece marks the end of the object; an error would have failed the assertion above.
    if (piece->empty()) break;
    stored += *piece;
  }
  EXPECT_EQ(hash_of(stored), hash_of(whole));
}

}  // namespace
}  // namespace quarn::hub
