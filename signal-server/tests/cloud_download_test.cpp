// Downloads of stored files on the hub in-process: the reply's headers and bytes, the egress each
// download books (only what was handed over, in the month it began), the allowance, and the
// store's failures; GET /storage/file on top of it.
#include "signal-server/cloud/cloud_download.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/percent_encode.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_files.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

// Hands the stored bytes on in chunks of at most `chunk` bytes, so a test sees many chunks.
class SmallChunkStream : public s3::ChunkStream {
 public:
  // Takes over the inner stream. The chunk size must be above 0: with 0, next() would return empty
  // strings forever and never use up what it holds.
  SmallChunkStream(std::unique_ptr<s3::ChunkStream> inner, std::size_t chunk) : inner_(std::move(inner)), chunk_(chunk) {}
  // Asks the inner stream for more only when nothing is held, and passes its errors and its empty
  // chunk on unchanged. Ten held bytes with a chunk size of 3 come out as 3, 3, 3 and 1.
  boost::asio::awaitable<Result<std::string>> next() override {
    if (held_.empty()) {
      auto more = co_await inner_->next();
      if (!more || more->empty()) co_return more;
      held_ = std::move(*more);
    }
    std::string out = held_.substr(0, chunk_);
    // Erases what was really taken, since the last piece can be shorter than chunk_.
    held_.erase(0, out.size());
    co_return out;
  }

 private:
  std::unique_ptr<s3::ChunkStream> inner_;
  std::size_t chunk_;
  // Bytes already read from the inner stream but not yet handed on.
  std::string held_;
};

// Changes only how get() delivers its bytes; the other calls go to the wrapped store through
// FaultyObjectStore.
class SmallChunkStore : public quarn::testing::FaultyObjectStore {
 public:
  SmallChunkStore(std::shared_ptr<s3::ObjectStore> inner, std::size_t chunk)
      : FaultyObjectStore(std::move(inner)), chunk_(chunk) {}
  boost::asio::awaitable<Result<std::unique_ptr<s3::ChunkStream>>> get(std::string key,
                                                                      std::optional<s3::GetRange> range) override {
    // Calls the base class and not the inner store directly, so failures planned there still
    // apply. An error is handed on before any stream is wrapped.
    auto inner = co_await FaultyObjectStore::get(std::move(key), range);
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    co_return std::make_unique<SmallChunkStream>(std::move(*inner), chunk_);
  }

 private:
  std::size_t chunk_;
};

TEST(AttachmentName, BothFormsOfTheName) {
  struct Case {
    std::string name, ascii, encoded;
  };
  // In the plain form a whole UTF-8 character becomes one "_", as do spaces, quotes and control
  // bytes: the two-byte e-acute, the space and the quote in the first name give "___". The encoded
  // form keeps the exact bytes, so "+" and "(" stay as they are in one and become %2B and %28 in
  // the other.
  const Case cases[] = {
      {"R\xc3\xa9sum\xc3\xa9 \"final\".pdf", "R_sum___final_.pdf", "R%C3%A9sum%C3%A9%20%22final%22.pdf"},
      {"report.pdf", "report.pdf", "report.pdf"},
      {"a-b_c~d.e", "a-b_c~d.e", "a-b_c~d.e"},
      {"x\ty\x7f", "x_y_", "x%09y%7F"},
      {"\xf0\x9f\x98\x80.txt", "_.txt", "%F0%9F%98%80.txt"},  // four bytes, one character
      {"bad\xff\xfe", "bad__", "bad%FF%FE"},                   // no valid sequence: one "_" a byte
      {"a+b(1)&=,;", "a+b(1)&=,;", "a%2Bb%281%29%26%3D%2C%3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_file_name(c.name), c.ascii) << c.name;
    EXPECT_EQ(percent_encode_filename(c.name), c.encoded) << c.name;
    EXPECT_EQ(attachment_disposition(c.name),
              "attachment; filename=\"" + c.ascii + "\"; filename*=UTF-8''" + c.encoded);
  }
}

// Runs a hub that serves only the file routes. Tests put objects straight into its store, then
// fetch them over HTTP with get(), or call stream_stored_file() to hold the body themselves, and
// read the booked bytes back from cloud_traffic.
class CloudDownload : public CloudHubFixture {
 protected:
  void start(CloudHubOptions options = {}) {
    options.routes = ServedRows{cloud_files_routes()};
    start_hub(std::move(options));
    if (IsSkipped()) return;
    if (state && state->cloud_store) {
      // The first lease creates the tables, so a test can use cloud_traffic with sql() before any
      // request was made. A hub started without a database has no cloud store and skips this.
      ASSERT_TRUE(on_hub(cloud_db(cloud())));
    }
  }
  // Writes to the object store directly, past the upload routes, so the setup needs no request of
  // its own.
  void store(const std::string& sub, const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(on_hub(cloud().object_store->put(cloud_object_key(sub, path), bytes)));
  }
  // The request is written by hand so that tests can add headers or send HEAD. Each extra header
  // must end with its own \r\n, because the \r\n after them closes the head.
  Answer get(const std::string& sub, const std::string& path, const std::string& plan = "premium",
             const std::string& extra_headers = {}, const std::string& method = "GET") {
    const std::string req = method + " /storage/file?path=" + percent_encode_path(path) +
                            " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nAuthorization: " + bearer(sub, plan) +
                            "\r\n" + extra_headers + "\r\n";
    return parse_answer(http_request(port, req));
  }
  // Returns nullopt when the month has no row at all, which the tests tell apart from a booked
  // number.
  std::optional<std::int64_t> egress(const std::string& sub, const std::string& month) {
    auto rows = sql("SELECT egress FROM cloud_traffic WHERE user_sub = '" + sub + "' AND ym = '" + month + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0][0].as<std::int64_t>();
  }
};

TEST_F(CloudDownload, SendsTheWholeObjectAsAnAttachmentAndBooksItsBytes) {
  start();
  const std::string month = traffic_month();
  const std::string name = "R\xc3\xa9sum\xc3\xa9 \"final\".pdf";
  store("alice", "docs/" + name, "0123456789");
  store("alice", "docs/report.pdf", "pdf");
  store("alice", "empty", "");

  const auto whole = get("alice", "docs/" + name);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  // The head is compared in lower case, so even the file name and the hex digits differ in case
  // from what attachment_disposition() returns.
  EXPECT_THAT(whole.head, HasSubstr("content-length: 10\r\ncontent-type: application/octet-stream\r\n"
                                    "content-disposition: attachment; filename=\"r_sum___final_.pdf\"; "
                                    "filename*=utf-8''r%c3%a9sum%c3%a9%20%22final%22.pdf"));
  // The booking follows the body, so the client can have the whole reply before the row is there.
  // That is why the figure is polled for.
  EXPECT_TRUE(eventually([&] { return egress("alice", month) == 10; }));

  // The disposition is just a piece of text expected in the head; the HEAD case uses it for the
  // length.
  struct Case {
    std::string path, plan, headers, method;
    std::string body, disposition;
  };
  const Case cases[] = {
      // A range is not served: the whole object comes with 200.
      {"docs/report.pdf", "premium", "Range: bytes=1-1\r\n", "GET", "pdf", "filename=\"report.pdf\""},
      // The plan does not matter for one's own files.
      {"docs/report.pdf", "free", "", "GET", "pdf", "filename=\"report.pdf\""},
      {"empty", "premium", "", "GET", "", "filename=\"empty\""},
      // The head only, with the length; nothing was sent, so nothing is booked.
      {"docs/report.pdf", "premium", "", "HEAD", "", "content-length: 3"},
  };
  for (const auto& c : cases) {
    const auto a = get("alice", c.path, c.plan, c.headers, c.method);
    EXPECT_EQ(a.status, 200) << c.path << " " << c.method;
    EXPECT_EQ(a.body, c.body) << c.path << " " << c.method;
    EXPECT_THAT(a.head, HasSubstr(c.disposition)) << c.path << " " << c.method;
  }
  // 10 + 3 + 3: the empty object and the head books nothing.
  EXPECT_TRUE(eventually([&] { return egress("alice", month) == 16; }));
  EXPECT_THAT(get("alice", "empty").head, HasSubstr("content-length: 0"));

  // "docs" is only the front part of stored paths and no object itself, so it is as missing as a
  // wrong name.
  for (const char* path : {"docs", "docs/missing.pdf"}) {
    const auto missing = get("alice", path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, R"({"error":"no such file"})") << path;
  }
  // Another account's storage is another root: the same path is not there.
  EXPECT_EQ(get("bob", "docs/report.pdf").status, 404);
}

TEST_F(CloudDownload, StreamsAnS3ObjectChunkByChunk) {
  start({.s3_backend = true});
  if (IsSkipped()) return;
  // The odd 17 bytes keep the size off any round chunk border, so the last chunk is a short one.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 4096 makes neighbouring blocks differ: byte 0
  // is 0 but byte 4096 is 1, so a block sent twice or left out shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  store("alice", "big.bin", bytes);
  const auto a = get("alice", "big.bin");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.head, HasSubstr("content-length: " + std::to_string(bytes.size())));
  // Compared as a bool, so a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(a.body == bytes);
  EXPECT_TRUE(eventually([&] { return egress("alice", traffic_month()) == std::int64_t(bytes.size()); }));
}

TEST_F(CloudDownload, TheRouteChecksItsQueryTheCloudTheCallerAndThePathInThatOrder) {
  // Each request here breaks more than one rule, and the answer shows which check comes first.
  // Without a cloud, the doubled parameter still gets its 400, and a request without a token hears
  // that the cloud is missing, not 401.
  start({.with_database = false});
  const auto twice = send("GET", "/storage/file?path=a&path=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.plain_text());
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `path`");
  EXPECT_EQ(send("GET", "/storage/file?path=a").body, R"({"error":"cloud storage is not configured on this server"})");

  // With the cloud in place the missing token is the next thing to be refused. Only the requests
  // below carry one and get as far as the path.
  start();
  EXPECT_EQ(send("GET", "/storage/file?path=a").status, 401);
  struct Case {
    std::string query, body;
  };
  // A missing path counts as an empty one, and so does " // ", which has nothing but blanks
  // between its slashes. The reserved names are refused alone and as the first folder of a path.
  const Case cases[] = {
      {"", R"({"error":"empty path"})"},
      {"path=%20//%20", R"({"error":"empty path"})"},
      {"path=.send/x", R"({"error":"'.send' is a reserved name"})"},
      {"path=.uploads", R"({"error":"'.uploads' is a reserved name"})"},
  };
  for (const auto& c : cases) {
    const auto a = send("GET", "/storage/file?" + c.query, bearer("alice"));
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
}

TEST_F(CloudDownload, AtTheEgressLimitTheOwnerSeesItsFiguresAndOthersDoNot) {
  start({.env = {{"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":0,"ingressBytes":0,"egressBytes":5}})"}}});
  const std::string month = traffic_month();
  store("alice", "one", "x");
  // The month starts with 5 of 5 bytes used, so even the one-byte file does not fit.
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('alice', '" + month + "', 0, 5)");
  const auto own = get("alice", "one");
  EXPECT_EQ(own.status, 429);
  EXPECT_EQ(own.body, R"({"error":"monthly egress limit exceeded","kind":"egress","limit":5,"used":5})");

  // Without a plan the stored plan word decides; someone else's download shows no figures.
  auto shared = on_hub(stream_stored_file(state->cloud_store, "alice", std::nullopt, cloud_object_key("alice", "one"),
                                          "one"));
  ASSERT_FALSE(shared);
  // The error is turned into a reply by hand, since this download did not come through a route.
  // The text must not reveal the owner's limit or use.
  const StringResponse refused = cloud_error_reply(shared.error());
  EXPECT_EQ(refused.result_int(), 429);
  EXPECT_EQ(refused.body(), R"({"error":"the recipient cannot accept more files right now"})");
  // A refused download books nothing: the figure is still the 5 inserted above.
  EXPECT_EQ(egress("alice", month), 5);
}

TEST_F(CloudDownload, StoreFailuresAreLoggedServerErrors) {
  start({.faulty_store = true});
  store("alice", "a.txt", "abc");
  const std::string key = cloud_object_key("alice", "a.txt");
  struct Case {
    quarn::testing::FaultyObjectStore::Op op;
    Error error;
    std::string reason;
  };
  // The reason starts with the step that failed. It goes to the log only, while the client gets
  // the same general text in both cases.
  const Case cases[] = {
      {quarn::testing::FaultyObjectStore::Op::Head, Error(ErrorKind::Io, "disk on fire"), "head: disk on fire"},
      // Deleted between the head and the get: no 404 any more.
      {quarn::testing::FaultyObjectStore::Op::Get, Error(ErrorKind::NotFound, "gone"), "get: gone"},
  };
  for (const auto& c : cases) {
    // Set anew in each round, so that the first call of this kind in the coming download fails.
    faults->fail_nth(c.op, 1, c.error);
    const auto a = get("alice", "a.txt");
    EXPECT_EQ(a.status, 500) << c.reason;
    EXPECT_EQ(a.body, R"({"error":"storage backend error"})") << c.reason;
    EXPECT_TRUE(log.has("cloud_error")) << c.reason;
    EXPECT_THAT(log.text(), HasSubstr(c.reason));
  }
  // Neither download handed over a byte, so there is not even a row for the month.
  EXPECT_EQ(egress("alice", traffic_month()), std::nullopt);
}

TEST_F(CloudDownload, ABodyDroppedEarlyBooksWhatItHandedOverInTheMonthItBegan) {
  start();
  // 2030-03-31 23:59:59 UTC.
  ManualClock month_end;
  // The clock starts at 1900000000, so advancing by the difference, 1231999 seconds, lands on the
  // last second of March.
  month_end.advance(std::chrono::seconds(1901231999 - 1900000000));
  set_app_clock(&month_end);
  // The application clock is a global pointer to a local object. This guard is declared after
  // month_end and so is destroyed before it, also when an assertion leaves the test early.
  struct RestoreClock {
    ~RestoreClock() { set_app_clock(nullptr); }
  } restore;
  // Wraps the store the hub already has, so the put below and the downloads reach the same
  // objects.
  cloud().object_store = std::make_shared<SmallChunkStore>(cloud().object_store, 3);
  store("alice", "ten", "abcdefghijklmnopqrstuvwxyz0123");  // ten chunks of 3

  // Dropped before the first chunk: nothing to book.
  auto untouched = on_hub(stream_stored_file(state->cloud_store, "alice", Plan::Premium,
                                             cloud_object_key("alice", "ten"), "ten"));
  ASSERT_TRUE(untouched);
  // Destroying the body is what ends a download. Had this one booked its full 30 bytes, the 12
  // expected below would not come out.
  untouched->body.reset();

  auto cut = on_hub(stream_stored_file(state->cloud_store, "alice", Plan::Premium, cloud_object_key("alice", "ten"),
                                       "ten"));
  ASSERT_TRUE(cut);
  EXPECT_THAT(cut->head[http::field::content_length], "30");
  std::string sent;
  // Four steps of 3 bytes give 12 of the 30; the announced length stays 30.
  for (int i = 0; i < 4; ++i) {
    auto chunk = on_hub(cut->body->next());
    ASSERT_TRUE(chunk);
    sent += *chunk;
  }
  EXPECT_EQ(sent, "abcdefghijkl");
  EXPECT_EQ(cut->body->total(), 12u);
  // Moves the clock to one second past midnight, 1 April, while the download is still open. A
  // month taken at the end would now be the wrong one.
  month_end.advance(std::chrono::seconds(2));
  cut->body.reset();
  // The booking is still on its way when reset() returns, so it is polled for. April is checked
  // only after March has its 12 bytes, because an earlier look could miss a late row.
  EXPECT_TRUE(eventually([&] { return egress("alice", "2030-03") == 12; }));
  EXPECT_EQ(egress("alice", "2030-04"), std::nullopt);
}

}  // namespace
}  // namespace quarn::hub::testing
