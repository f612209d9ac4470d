// DELETE /storage/file, GET /storage/list and POST /storage/mkdir on the hub in-process, over a local
// folder or an s3rver bucket: what each leaves in the store and in the account's stored totals.
#include "signal-server/cloud/detail/cloud_files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/percent_encode.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_list.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Op = quarn::testing::FaultyObjectStore::Op;

// Sends delete, list, mkdir and upload requests to a hub in this process and compares the reply,
// the objects in the store and the user's cloud_usage row. A test calls start first, which picks
// the store behind the hub and serves the file routes; the other helpers need that hub. The store
// and seed_usage helpers write past the routes, so seeded totals need not match the seeded
// objects, and only the change a request makes to them matters. Two free functions further down
// write raw PUT requests, for cases that need exact headers or a connection cut off midway.
class CloudFiles : public CloudHubFixture {
 protected:
  void start(CloudHubOptions options = {}) {
    options.routes = ServedRows{cloud_files_routes()};
    start_hub(std::move(options));
    // Starting the hub may skip the test, and a skip returns only from the function it is in.
    // Tests that ask for a bucket therefore check IsSkipped again after start.
    if (IsSkipped()) return;
    // A hub started without a database has no cloud store, so there are no tables to open.
    if (state && state->cloud_store) {
      ASSERT_TRUE(on_hub(cloud_db(cloud())));
    }
  }
  void store(const std::string& sub, const std::string& path, const std::string& bytes) {
    // Writes to the object store directly, so nothing is booked in cloud_usage.
    ASSERT_TRUE(on_hub(cloud().object_store->put(cloud_object_key(sub, path), bytes)));
  }
  bool stored(const std::string& sub, const std::string& path) {
    // A head that fails for whatever reason reads as not stored, so an armed Head fault would be
    // used up here and answer false.
    return on_hub(cloud().object_store->head(cloud_object_key(sub, path))).has_value();
  }
  std::size_t objects_below(const std::string& sub) {
    auto pages = cloud().object_store->list_all(storage_root(sub) + "/");
    std::size_t n = 0;
    for (;;) {
      auto page = on_hub(pages->next());
      if (!page || !*page) return n;
      n += (*page)->size();
    }
  }
  void seed_usage(const std::string& sub, std::int64_t bytes, std::int64_t objects) {
    sql(fmt::format("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('{}', 'premium', {}, {})", sub,
                    bytes, objects));
  }
  // Stored bytes and objects; -1 each without a row.
  static std::pair<std::int64_t, std::int64_t> totals(std::int64_t bytes, std::int64_t objects) {
    return {bytes, objects};
  }
  std::pair<std::int64_t, std::int64_t> usage(const std::string& sub) {
    auto rows = sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = '" + sub + "'");
    if (rows.empty()) return {-1, -1};
    return {rows[0][0].as<std::int64_t>(), rows[0][1].as<std::int64_t>()};
  }
  Answer remove(const std::string& sub, const std::string& query) {
    // The query is sent as given, so callers escape it themselves, as in %2B for a plus sign.
    return send("DELETE", "/storage/file?" + query, bearer(sub));
  }
  Answer list(const std::string& sub, const std::string& query, const std::string& plan = "premium") {
    return send("GET", "/storage/list" + query, bearer(sub, plan));
  }
  // The entries of a listing as "d name" and "f name size", in the reply's order.
  static std::vector<std::string> entries_of(const Answer& a) {
    std::vector<std::string> out;
    auto v = json::parse(a.body);
    // A reply that is not a listing becomes a single text holding the body, so a failed comparison
    // prints what the hub really sent.
    if (!v || !v->as_object()) return {"<not a listing: " + a.body + ">"};
    const auto* entries = v->as_object()->find("entries");
    if (!entries || !entries->as_array()) return {"<no entries: " + a.body + ">"};
    for (const auto& e : *entries->as_array()) {
      const auto& o = *e.as_object();
      const std::string name = *o.find("name")->as_string();
      if (*o.find("isDir")->as_bool()) {
        // Folders carry no time. One that did would read "d docs modified?" and fail every
        // comparison with "d docs".
        out.push_back("d " + name + (o.contains("modified") ? " modified?" : ""));
      } else {
        out.push_back("f " + name + " " + std::to_string(*o.find("size")->as_uint()));
      }
    }
    return out;
  }
  Answer mkdir(const std::string& sub, const std::string& body, const std::string& plan = "premium") {
    return send("POST", "/storage/mkdir", bearer(sub, plan), body);
  }
};

TEST_F(CloudFiles, DeletingAFileFreesItsSizeOnce) {
  start();
  seed_usage("alice", 100, 5);
  store("alice", "docs/a.txt", "abcd");
  const auto first = remove("alice", "path=docs/a.txt");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"deleted":1,"freed":4,"ok":true})");
  EXPECT_FALSE(stored("alice", "docs/a.txt"));
  // 100 - 4 = 96 bytes and 5 - 1 = 4 objects. The second, refused deletion releases nothing, since
  // the count checked further down falls from 4 to 3 for the marker alone.
  EXPECT_EQ(usage("alice"), totals(96, 4));
  const auto again = remove("alice", "path=docs/a.txt");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"no such file"})");

  // A folder's path without `dir` 1 names the object of exactly that key, which is not there.
  store("alice", "docs/b.txt", "b");
  // Only the value 1 asks for a folder: 0, 2 and a missing `dir` all mean a file. The last query
  // decodes to +0, which is read as zero and not refused as malformed.
  for (const char* query : {"path=docs", "path=docs&dir=0", "path=docs&dir=2", "path=docs&dir=%2B0"}) {
    EXPECT_EQ(remove("alice", query).status, 404) << query;
  }
  EXPECT_TRUE(stored("alice", "docs/b.txt"));

  // The marker goes as a file like any other, and as one object.
  store("alice", "docs/.keep", "");
  EXPECT_EQ(remove("alice", "path=docs/.keep").body, R"({"deleted":1,"freed":0,"ok":true})");
  EXPECT_EQ(usage("alice"), totals(96, 3));
  EXPECT_EQ(usage("nobody"), totals(-1, -1));
}

TEST_F(CloudFiles, TwoDeletionsOfOneFileAtOnceReleaseItOnce) {
  start();
  seed_usage("alice", 100, 5);
  // Which request wins is up to timing, so the race is run several times.
  for (int round = 0; round < 5; ++round) {
    store("alice", "race.bin", std::string(10, 'r'));
    Answer a, b;
    std::thread other([&] { b = remove("alice", "path=race.bin"); });
    a = remove("alice", "path=race.bin");
    // The other thread writes b, so it has to be joined before b is read.
    other.join();
    std::vector<int> statuses{a.status, b.status};
    std::sort(statuses.begin(), statuses.end());
    // Sorting makes the outcome independent of the winner: one request deletes the file, the other
    // finds none.
    EXPECT_THAT(statuses, ElementsAre(200, 404)) << round;
    // Storing the file books nothing, so each round only subtracts 10 bytes and one object: 90 and
    // 4 after the first round, 50 and 0 after the fifth. A double release would show at once.
    EXPECT_EQ(usage("alice"), totals(90 - 10 * round, 4 - round)) << round;
  }
}

TEST_F(CloudFiles, DeletingAFolderRemovesEverythingStrictlyBelowIt) {
  // A bucket can hold an object named docs next to keys below docs/. In a local folder one name
  // cannot be both a file and a directory.
  start({.s3_backend = true});
  if (IsSkipped()) return;
  seed_usage("alice", 100, 10);
  store("alice", "docs/a.txt", std::string(10, 'a'));
  store("alice", "docs/sub/b.txt", std::string(5, 'b'));
  store("alice", "docs/sub/.keep", "");
  // These two neighbours share the folder's letters but not its slash, so a prefix match on "docs"
  // alone would delete them too.
  store("alice", "docs2/x.txt", "x");
  store("alice", "docs", "a file beside the folder");
  const auto gone = remove("alice", "path=docs&dir=1");
  EXPECT_EQ(gone.status, 200);
  // The 10 and 5 byte files and the empty marker: three objects, 15 bytes, so the stored bytes
  // fall from 100 to 85.
  EXPECT_EQ(gone.body, R"({"deleted":3,"freed":15,"ok":true})");
  EXPECT_EQ(usage("alice"), totals(85, 8));
  EXPECT_FALSE(stored("alice", "docs/a.txt"));
  EXPECT_FALSE(stored("alice", "docs/sub/.keep"));
  EXPECT_TRUE(stored("alice", "docs2/x.txt"));
  EXPECT_TRUE(stored("alice", "docs"));

  // A folder with nothing below it is a success with zero counts, unlike a missing file, which
  // answers 404.
  EXPECT_EQ(remove("alice", "path=nothing/here&dir=1").body, R"({"deleted":0,"freed":0,"ok":true})");
  EXPECT_EQ(usage("alice"), totals(85, 8));
  // No reserved name: the speed test's folder goes like any other.
  store("alice", ".quarn-speedtest/single", "12");
  EXPECT_EQ(remove("alice", "path=.quarn-speedtest&dir=1").body, R"({"deleted":1,"freed":2,"ok":true})");
}

TEST_F(CloudFiles, ADeletionRefusesBadQueriesAndPathsBeforeTouchingTheStore) {
  start({.faulty_store = true});
  store("alice", ".send/s/a.txt", "a");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The first five fail while the query is decoded and answer in plain text; the others fail the
  // path check and answer in JSON. `dir` is an unsigned 8-bit number, so 256 is one too many and
  // the minus sign of -1 is an invalid digit. Giving it twice is refused even when both values
  // agree.
  const Case cases[] = {
      {"path=a&dir=true", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"path=a&dir=256", 400, "Failed to deserialize query string: number too large to fit in target type"},
      {"path=a&dir=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"path=a&dir=", 400, "Failed to deserialize query string: cannot parse integer from empty string"},
      {"path=a&dir=1&dir=1", 400, "Failed to deserialize query string: duplicate field `dir`"},
      {"", 400, R"({"error":"empty path"})"},
      {"path=.send&dir=1", 400, R"({"error":"'.send' is a reserved name"})"},
      {"path=.branding/logo", 400, R"({"error":"'.branding' is a reserved name"})"},
  };
  const std::size_t heads = faults->calls(Op::Head);
  for (const auto& c : cases) {
    const auto a = remove("alice", c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
  // The counters are compared before stored is called below, because stored sends a head of its
  // own.
  EXPECT_EQ(faults->calls(Op::Head), heads);
  EXPECT_EQ(faults->calls(Op::ListAll), 0u);
  EXPECT_EQ(faults->calls(Op::Remove), 0u);
  EXPECT_TRUE(stored("alice", ".send/s/a.txt"));
  EXPECT_EQ(send("DELETE", "/storage/file?path=a").status, 401);
}

TEST_F(CloudFiles, AFolderDeletionFailingPartWayReleasesWhatItRemoved) {
  start({.faulty_store = true});
  seed_usage("alice", 100, 10);
  store("alice", "f/1", "1");
  store("alice", "f/2", "22");
  store("alice", "f/3", "333");
  // f/1 is removed, f/2 fails and f/3 is never tried. Only the one byte and one object that went
  // are released: 100 and 10 become 99 and 9.
  faults->fail_nth(Op::Remove, 2);
  const auto failed = remove("alice", "path=f&dir=1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"storage backend error"})");
  // The key and the cause go to the log, while the reply above carries only a general text.
  EXPECT_TRUE(log.has("delete " + cloud_object_key("alice", "f/2") + ": injected fault"));
  EXPECT_EQ(usage("alice"), totals(99, 9));
  EXPECT_FALSE(stored("alice", "f/1"));
  EXPECT_TRUE(stored("alice", "f/2"));
  EXPECT_TRUE(stored("alice", "f/3"));

  struct Case {
    Op op;
    std::string query, reason;
  };
  const Case cases[] = {
      {Op::ListAll, "path=f&dir=1", "list: injected fault"},
      {Op::Head, "path=f/2", "head: injected fault"},
      {Op::Remove, "path=f/2", "delete: injected fault"},
  };
  for (const auto& c : cases) {
    // The count starts when the fault is armed, so 1 means the next call of that kind, however
    // many came before it.
    faults->fail_nth(c.op, 1);
    EXPECT_EQ(remove("alice", c.query).status, 500) << c.reason;
    EXPECT_TRUE(log.has(c.reason)) << c.reason;
  }
  // None of the three failures removed an object, so none may change the totals. In the last case
  // the head had already found the file and its size, yet nothing is released until the delete
  // succeeds.
  EXPECT_EQ(usage("alice"), totals(99, 9));
  EXPECT_TRUE(stored("alice", "f/2"));
}

TEST_F(CloudFiles, AListingShowsOneLevelFoldersFirstWithoutMarkersOrServiceFolders) {
  start();
  // The names under docs/ look like service folders but lie below the root, where they are listed
  // as usual. The folder holding only a marker must still show up as a folder.
  for (const char* path : {".send/s/a", ".uploads/u/0", ".branding/logo", ".quarn-speedtest/single", "docs/a.txt",
                           "docs/.keep", "docs/.send/x", "docs/.branding.txt", "docs/sub/deep.txt", "a.txt",
                           "only-marker/.keep"}) {
    store("alice", path, "abc");
  }
  // Spaces and slashes around a path are stripped, so all four queries name the root and the reply
  // gives its path as empty.
  for (const char* query : {"", "?path=", "?path=/", "?path=%20//%20"}) {
    const auto root = list("alice", query);
    EXPECT_EQ(root.status, 200) << query;
    EXPECT_THAT(root.body, HasSubstr(R"(],"path":""})")) << query;
    EXPECT_THAT(entries_of(root), ElementsAre("d docs", "d only-marker", "f a.txt 3")) << query;
  }
  // The root hides the service folders, not a file of such a name.
  ASSERT_TRUE(on_hub(cloud().object_store->remove(cloud_object_key("alice", ".uploads/u/0"))));
  // Removing the object can leave its directories on disk, and a file cannot be created where a
  // directory of that name stands.
  std::filesystem::remove_all(folder.path() + "/" + storage_root("alice") + "/.uploads");
  store("alice", ".uploads", "u");
  EXPECT_THAT(entries_of(list("alice", "")), ElementsAre("d docs", "d only-marker", "f .uploads 1", "f a.txt 3"));

  // Listing works on the free plan too, unlike mkdir, which answers 403 there.
  const auto docs = list("alice", "?path=%20/docs/%20", "free");
  EXPECT_THAT(docs.body, HasSubstr(R"(],"path":"docs"})"));
  EXPECT_THAT(entries_of(docs), ElementsAre("d .send", "d sub", "f .branding.txt 3", "f a.txt 3"));
  // Hidden in the root listing, but not reserved: asked for by its path, this folder lists its
  // contents.
  EXPECT_THAT(entries_of(list("alice", "?path=.quarn-speedtest")), ElementsAre("f single 3"));
  // A folder with only a marker, a path that does not exist and the path of a file all give an
  // empty listing with 200, so a client cannot tell them apart by status.
  for (const char* empty : {"?path=only-marker", "?path=missing", "?path=docs/a.txt"}) {
    const auto a = list("alice", empty);
    EXPECT_EQ(a.status, 200) << empty;
    EXPECT_THAT(a.body, HasSubstr(R"({"entries":[],"path":")")) << empty;
  }
  // The folders hidden at the root are refused when named as the first segment, so their contents
  // cannot be listed through this route.
  for (const char* reserved : {".send", ".uploads/u", ".branding"}) {
    const auto a = list("alice", std::string("?path=") + reserved);
    EXPECT_EQ(a.status, 400) << reserved;
    EXPECT_THAT(a.body, HasSubstr("is a reserved name")) << reserved;
  }
  EXPECT_EQ(send("GET", "/storage/list").status, 401);
  EXPECT_EQ(send("GET", "/storage/list?path=a&path=b", bearer("alice")).status, 400);
}

TEST_F(CloudFiles, AListedFileCarriesItsSizeAndWholeSecondsOfItsTime) {
  start();
  store("alice", "when.txt", "12345");
  // 2024-01-01 00:00:00.900 UTC.
  const struct timespec times[2] = {{1704067200, 900'000'000}, {1704067200, 900'000'000}};
  // Finds the file on disk below the store's root folder, which works only because start was given
  // no other backend.
  const std::string file = folder.path() + "/" + storage_root("alice") + "/when.txt";
  // Sets the modification time to 0.9 seconds past the full second. The listing must cut the
  // fraction off: rounding would give 1704067201.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto entries = on_hub(list_cloud_dir(cloud(), "alice", ""));
  ASSERT_TRUE(entries);
  EXPECT_EQ(json::to_string(json::Value(std::move(*entries))),
            R"([{"isDir":false,"modified":1704067200,"name":"when.txt","size":5}])");
  // The route wraps the very array that list_cloud_dir returns and adds the path.
  EXPECT_EQ(list("alice", "").body,
            R"({"entries":[{"isDir":false,"modified":1704067200,"name":"when.txt","size":5}],"path":""})");
}

TEST_F(CloudFiles, MakingAFolderStoresOneEmptyMarkerAndBooksNothing) {
  // A bucket: a folder can have a file's name there, unlike in a local folder.
  start({.s3_backend = true});
  if (IsSkipped()) return;
  seed_usage("alice", 7, 1);
  store("alice", "report", "file");
  struct Case {
    std::string body, marker;
  };
  // The marker goes into the named folder, with spaces and outer slashes stripped and unknown
  // members ignored. A one-element array is accepted as well, its element taken as the path.
  const Case cases[] = {
      {R"({"path":"a/b/c"})", "a/b/c/.keep"},
      {R"({"path":" /photos/ ","other":1})", "photos/.keep"},
      {R"({"path":"photos"})", "photos/.keep"},  // again: the same marker, rewritten
      {R"(["report"])", "report/.keep"},            // beside a file of that name
  };
  for (const auto& c : cases) {
    const auto a = mkdir("alice", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, R"({"ok":true})") << c.body;
    auto info = on_hub(cloud().object_store->head(cloud_object_key("alice", c.marker)));
    ASSERT_TRUE(info) << c.marker;
    EXPECT_EQ(info->size, 0u);
  }
  EXPECT_EQ(objects_below("alice"), 4u);  // the file and three markers
  // Only the deepest folder gets a marker; a and a/b exist just as prefixes of its key.
  EXPECT_FALSE(stored("alice", "a/.keep"));
  // Still the seeded 7 bytes and 1 object: markers are not booked when a folder is made.
  EXPECT_EQ(usage("alice"), totals(7, 1));

  struct Refused {
    std::string body, plan;
    int status;
    std::string reply;
  };
  // A free plan gets 403, a bad path 400, and a body of the wrong shape 422. An empty reply here
  // means that the body is not compared.
  const Refused refused[] = {
      {R"({"path":"x"})", "free", 403, ""},
      {R"({"path":""})", "premium", 400, R"({"error":"empty path"})"},
      {R"({"path":".send/x"})", "premium", 400, R"({"error":"'.send' is a reserved name"})"},
      {R"({"path":"a/../b"})", "premium", 400, R"({"error":"invalid path component"})"},
      {R"({"nopath":"x"})", "premium", 422, ""},
      {R"({"path":5})", "premium", 422, ""},
  };
  for (const auto& r : refused) {
    const auto a = mkdir("alice", r.body, r.plan);
    EXPECT_EQ(a.status, r.status) << r.body;
    if (!r.reply.empty()) {
      EXPECT_EQ(a.body, r.reply) << r.body;
    }
  }
  EXPECT_EQ(objects_below("alice"), 4u);
}

// A PUT of `body` with the given header lines; chunked when no line names a Content-Length.
std::string put_request(const std::string& target, const std::string& authorization, const std::string& headers,
                        const std::string& body) {
  std::string req = "PUT " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  req += headers;
  // With a Content-Length the body follows as it is, even when its length differs from the
  // declared one. The name is matched by exact case and does not occur in X-Quarn-Size, so that
  // header alone leads to a chunked body.
  if (headers.find("Content-Length") != std::string::npos) return req + "\r\n" + body;
  req += "Transfer-Encoding: chunked\r\n\r\n";
  // One chunk with its size in hexadecimal, so 1000 bytes are announced as 3e8. An empty body must
  // write no chunk here, because a chunk of size zero ends the body.
  if (!body.empty()) req += fmt::format("{:x}\r\n{}\r\n", body.size(), body);
  return req + "0\r\n\r\n";
}

TEST_F(CloudFiles, APutDeclaresItsSizeByItsOwnHeaderOrByContentLength) {
  start();
  struct Case {
    std::string headers;
    std::size_t sent;
    int status;
    std::string reply;
  };
  const std::string required = R"({"error":"Content-Length or X-Quarn-Size is required"})";
  // X-Quarn-Size wins when it parses, with spaces around it or a leading plus allowed, so 3 beats
  // a Content-Length of 9 and the body is then too long. A value that does not parse falls back to
  // Content-Length: 18446744073709551616 is 2^64, one more than 64 bits can hold, so 7 is used.
  // With neither usable the answer is 411.
  const Case cases[] = {
      {"X-Quarn-Size: 1000\r\n", 1000, 200, R"({"ok":true,"size":1000})"},
      {"X-Quarn-Size:  1000 \r\n", 1000, 200, R"({"ok":true,"size":1000})"},
      {"X-Quarn-Size: +5\r\n", 5, 200, R"({"ok":true,"size":5})"},
      {"X-Quarn-Size: abc\r\nContent-Length: 1000\r\n", 1000, 200, R"({"ok":true,"size":1000})"},
      {"X-Quarn-Size: 18446744073709551616\r\nContent-Length: 7\r\n", 7, 200, R"({"ok":true,"size":7})"},
      {"X-Quarn-Size: 3\r\nContent-Length: 9\r\n", 9, 400, R"({"error":"body exceeds the declared size"})"},
      {"X-Quarn-Size: +\r\n", 4, 411, required},
      {"X-Quarn-Size: -\r\n", 4, 411, required},
      {"X-Quarn-Size: -5\r\n", 5, 411, required},
      {"", 4, 411, required},
  };
  for (const auto& c : cases) {
    const auto a = parse_answer(
        http_request(port, put_request("/storage/file?path=up/f.bin", bearer("alice"), c.headers, std::string(c.sent, 'z'))));
    EXPECT_EQ(a.status, c.status) << c.headers;
    EXPECT_EQ(a.body, c.reply) << c.headers;
    if (c.status == 200) {
      auto info = on_hub(cloud().object_store->head(cloud_object_key("alice", "up/f.bin")));
      ASSERT_TRUE(info) << c.headers;
      EXPECT_EQ(info->size, c.sent) << c.headers;
    }
  }
  // `dir` means nothing to an upload.
  const auto with_dir =
      parse_answer(http_request(port, put_request("/storage/file?path=d&dir=1", bearer("alice"), "", "")));
  // The request gets as far as the size check, so `dir` was decoded and then ignored.
  EXPECT_EQ(with_dir.status, 411);
  EXPECT_EQ(parse_answer(http_request(port, put_request("/storage/file?path=d&dir=1", bearer("alice"),
                                                        "Content-Length: 2\r\n", "ab")))
                .body,
            R"({"ok":true,"size":2})");
  EXPECT_TRUE(stored("alice", "d"));
}

// Sends `head` and `body`, then ends the connection: a half-close the hub reads as the body's end,
// or a reset. The hub's answer, empty after a reset.
std::string cut_off_request(std::uint16_t port, const std::string& head, const std::string& body, bool reset) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  const std::string out = head + body;
  // A single write may take only part of a large body, so this goes on until all is sent or the
  // hub stops taking it.
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  if (reset) {
    // Lingering switched on with a time of zero makes the close below send a reset and drop unsent
    // data, in place of an orderly end.
    const linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  } else {
    // Ends only the sending direction. The hub sees the end of the body, while its answer can
    // still be read until it closes.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(got));
  }
  close(fd);
  return answer;
}

// A body cut off on its way, on either kind of store and on both of the hub's writers (one put up
// to 8 MiB, the multipart writer above), never replaces the file it was sent over: the file keeps
// its bytes and its listed size and tag, and the account its totals. A whole body then replaces it.
TEST_F(CloudFiles, ACutOffPutLeavesTheFileItWouldReplaceWhole) {
  constexpr std::size_t MIB = std::size_t(1) << 20;
  for (const bool s3 : {false, true}) {
    SCOPED_TRACE(s3 ? "s3" : "folder");
    start({.s3_backend = s3});
    if (IsSkipped()) return;
    // Each store gets its own user, so what the folder pass booked does not mix with the bucket
    // pass.
    const std::string sub = s3 ? "cut-s3" : "cut";
    const std::string target = "/storage/file?path=keep.bin";
    const std::string old(4000, 'o');
    // Uploaded through the route and not with store, so that its 4000 bytes are booked and the
    // totals taken below include them.
    ASSERT_EQ(parse_answer(http_request(port, put_request(target, bearer(sub), "Content-Length: 4000\r\n", old))).status,
              200);
    const auto old_info = on_hub(cloud().object_store->head(cloud_object_key(sub, "keep.bin")));
    ASSERT_TRUE(old_info);
    const auto before = usage(sub);
    // Reads the whole object piece by piece; an empty piece marks its end. A failed read returns
    // what came so far, which then differs from the expected bytes.
    const auto content = [&] {
      auto stream = on_hub(cloud().object_store->get(cloud_object_key(sub, "keep.bin"), std::nullopt));
      std::string out;
      if (!stream) return out;
      for (;;) {
        auto piece = on_hub((*stream)->next());
        if (!piece || piece->empty()) return out;
        out += *piece;
      }
    };
    // Counts the booking objects below the user's .uploads/ folder. The comparison adds 1 for a
    // key with that ending and 0 for others.
    const auto bookings = [&] {
      std::size_t n = 0;
      auto pages = cloud().object_store->list_all(storage_root(sub) + "/.uploads/");
      for (;;) {
        auto page = on_hub(pages->next());
        if (!page || !*page) return n;
        for (const auto& object : **page) n += object.key.ends_with("/booking");
      }
    };
    struct Case {
      std::string name;
      std::string size_line;  // the declared size
      std::size_t sent;
      bool reset;
      bool chunked = false;   // the body ends with its last chunk, short of the declared size
      std::string reply = {}; // the hub's answer, when the connection is still there to carry it
    };
    const std::string partial = R"({"error":"body read: request body: partial message"})";
    const std::string shorter = R"({"error":"body shorter than the declared size"})";
    // The declared size picks the writer: 4096 bytes go as one put, while 10485760 bytes are 10
    // MiB and above the 8 MiB limit. Each writer is tried with a half-close, a reset, and a
    // chunked body that ends properly but too early. The last gives a different error, since the
    // HTTP message itself is complete.
    const Case cases[] = {
        {"one put, half-closed", "Content-Length: 4096\r\n", 1000, false, false, partial},
        {"one put, reset", "Content-Length: 4096\r\n", 1000, true},
        {"one put, short chunks", "X-Quarn-Size: 4096\r\n", 1000, false, true, shorter},
        {"writer, half-closed", "X-Quarn-Size: 10485760\r\nContent-Length: 10485760\r\n", 5 * MIB + 7, false, false,
         partial},
        {"writer, reset", "Content-Length: 10485760\r\n", 5 * MIB + 7, true},
        {"writer, short chunks", "X-Quarn-Size: 10485760\r\n", 9 * MIB, false, true, shorter},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string body(c.sent, 'n');
      std::string answer;
      if (c.chunked) {
        answer = http_request(port, put_request(target, bearer(sub), c.size_line, body));
      } else {
        const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: hub\r\nAuthorization: " + bearer(sub) + "\r\n" +
                                 c.size_line + "\r\n";
        answer = cut_off_request(port, head, body, c.reset);
      }
      // After a reset no answer was read, so there is none to check.
      if (!c.reset) {
        EXPECT_EQ(parse_answer(answer).status, 400);
        EXPECT_EQ(parse_answer(answer).body, c.reply);
      }
      // The hub settles on its own time after a reset: wait for it, never for a time.
      EXPECT_TRUE(quarn::testing::eventually([&] { return bookings() == 0 && usage(sub) == before; }))
          << usage(sub).first << " " << bookings();
      const auto info = on_hub(cloud().object_store->head(cloud_object_key(sub, "keep.bin")));
      ASSERT_TRUE(info);
      EXPECT_EQ(info->size, 4000u);
      // A matching size could hide a rewrite with other data, so the tag and then the bytes are
      // compared as well.
      EXPECT_EQ(info->etag, old_info->etag);
      EXPECT_EQ(content(), old);
    }
    const std::string whole(10 * MIB, 'w');
    EXPECT_EQ(parse_answer(http_request(port, put_request(target, bearer(sub), "Content-Length: 10485760\r\n", whole))).body,
              R"({"ok":true,"size":10485760})");
    EXPECT_EQ(content(), whole);
    // Replacing a file books the difference and no new object: 4000 bytes in 1 object become
    // 10485760 bytes, still in 1 object.
    EXPECT_EQ(usage(sub), totals(before.first - 4000 + static_cast<std::int64_t>(10 * MIB), before.second));
  }
}

TEST_F(CloudFiles, APutChecksTheCallerAndTheTargetBeforeTheSize) {
  start();
  // A send id is 32 lower-case hexadecimal digits; the cases below show capitals and an empty id
  // being refused.
  const std::string send_id = "0123456789abcdef0123456789abcdef";
  // The send belongs to fred and expires far in the future, so uploads into it pass on the free
  // plan.
  sql(fmt::format("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) VALUES ('{}', 'fred', 0, {})",
                  send_id, 4'000'000'000LL));
  struct Case {
    std::string path, plan, headers, body;
    int status;
    std::string reply;
  };
  const std::string free_text =
      R"({"error":"qCloud storage is not included in the Free plan — upgrade to store files in the cloud"})";
  // For a user's own storage the order is sign-in, plan, path, size: on the free plan even an
  // empty path gets 403, not 400. A path starting with .send/ skips the plan check and has its
  // shape, id and file name checked first, then the send is looked up. The limit of 500 MB is 500
  // * 1024 * 1024 = 524288000 bytes, so 524288001 is refused by its declared size alone.
  const Case cases[] = {
      // The caller comes first: no size is needed to be refused.
      {"docs/a.txt", "", "", "", 401, ""},
      {"docs/a.txt", "free", "Content-Length: 1\r\n", "a", 403, free_text},
      {"", "free", "", "", 403, free_text},
      {"", "premium", "", "", 400, R"({"error":"empty path"})"},
      {".send/" + send_id, "free", "", "", 400, R"({"error":"invalid send path"})"},
      {".send", "free", "", "", 400, R"({"error":"invalid send path"})"},
      {".send//a.txt", "free", "", "", 400, R"({"error":"invalid send id"})"},
      {".send/0123456789ABCDEF0123456789abcdef/a.txt", "free", "", "", 400, R"({"error":"invalid send id"})"},
      {".send/" + send_id + "/..", "free", "", "", 400, R"({"error":"invalid path component"})"},
      // The first segment is compared byte for byte: this is the own storage.
      {".Send/" + send_id + "/a.txt", "free", "", "", 403, free_text},
      {".send/ffffffffffffffffffffffffffffffff/a.txt", "free", "Content-Length: 1\r\n", "a", 404,
       R"({"error":"no such send"})"},
      {".send/" + send_id + "/big.bin", "free", "X-Quarn-Size: 524288001\r\n", "", 413,
       R"x({"error":"this file is larger than your plan allows per file (500 MB)"})x"},
      {" /.send/" + send_id + "/a.txt/ ", "free", "Content-Length: 3\r\n", "abc", 200, R"({"ok":true,"size":3})"},
  };
  for (const auto& c : cases) {
    // An empty plan stands for a caller who is not signed in: no Authorization header is sent.
    const std::string auth = c.plan.empty() ? std::string() : bearer("fred", c.plan);
    const auto a = parse_answer(
        http_request(port, put_request("/storage/file?path=" + percent_encode_path(c.path), auth, c.headers, c.body)));
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.plan;
    if (!c.reply.empty()) {
      EXPECT_EQ(a.body, c.reply) << c.path << " " << c.plan;
    }
  }
  // The path was sent with spaces and slashes around it and is stored under its stripped form.
  EXPECT_TRUE(stored("fred", ".send/" + send_id + "/a.txt"));
  // The uploads refused by sign-in or plan left nothing behind.
  EXPECT_FALSE(stored("fred", "docs/a.txt"));
}

TEST_F(CloudFiles, WithoutCloudStorageTheRoutesRefuseAfterDecoding) {
  start({.with_database = false});
  const std::string off = R"({"error":"cloud storage is not configured on this server"})";
  // No request here carries a token, yet the answer is not 401, so missing cloud storage is
  // reported before the caller is checked.
  EXPECT_EQ(send("DELETE", "/storage/file?path=a&dir=1").body, off);
  EXPECT_EQ(send("GET", "/storage/list").body, off);
  EXPECT_EQ(send("POST", "/storage/mkdir", "", R"({"path":"a"})").body, off);
  EXPECT_EQ(send("PUT", "/storage/file?path=a", "", "x").body, off);
  // Malformed queries and bodies keep their own 400 or 422, because decoding comes before the
  // check for cloud storage.
  EXPECT_EQ(send("DELETE", "/storage/file?dir=1&dir=2").status, 400);
  EXPECT_EQ(send("PUT", "/storage/file?dir=1&dir=2", "", "x").status, 400);
  EXPECT_EQ(send("GET", "/storage/list?path=a&path=b").status, 400);
  EXPECT_EQ(send("POST", "/storage/mkdir", "", R"({"path":1})").status, 422);
}

}  // namespace
}  // namespace quarn::hub::testing
