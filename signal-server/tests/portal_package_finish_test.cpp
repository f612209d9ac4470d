// The endings of a portal package on the hub in-process against PostgreSQL and the folder store:
// one multipart upload given up, the whole package given up, and the package completed with its
// manifest, each with the daily allowance it leaves and what the tables and the store hold.
#include "signal-server/portal/portal_package_finish.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/cloud_upload_locks.hpp"
#include "signal-server/tests/portal_package_fixture.hpp"

namespace quarn::hub::testing {
namespace {

// The body expected with a 410: the message plus a short reason, in this key order. Refusals with
// 400, 404 or 409 are compared with error_json instead, which is given no reason.
std::string gone(std::string_view message, std::string_view reason) {
  return R"({"error":)" + json::quote(message) + R"(,"reason":)" + json::quote(reason) + "}";
}

// Adds the requests that end an upload or a package, and direct access to what they act on. The
// hub works on the upload table while a test runs, so every helper that reads or changes that
// table holds its mutex.
class PackageFinish : public PortalUpload {
 protected:
  Answer upload_abort(const std::string& token, const Package& p, const std::string& id) {
    return request("POST", "/storage/p/" + token + "/upload/abort",
                   fmt::format(R"({{"pkg":"{}","grant":"{}","uploadId":"{}"}})", p.id, p.grant, id));
  }
  // Both endings take the same request; what is the last part of the path, "abort" or "complete".
  Answer finish(const std::string& token, const Package& p, std::string_view what, const std::string& grant = {}) {
    return request("POST", fmt::format("/storage/p/{}/package/{}/{}", token, p.id, what),
                   fmt::format(R"({{"grant":"{}"}})", grant.empty() ? p.grant : grant));
  }
  // Stores a whole file with one request, without a multipart upload. The path goes into the query
  // unescaped, so it must not hold characters such as & or a space.
  Answer file(const std::string& token, const Package& p, const std::string& path, const std::string& bytes) {
    return request("PUT", fmt::format("/storage/p/{}/file?pkg={}&grant={}&path={}", token, p.id, p.grant, path),
                   bytes);
  }
  bool object_exists(const std::string& key) { return on_hub(cloud().object_store->head(key)).has_value(); }
  // An upload leaves the table when it is aborted, but also as soon as a completion takes it, so
  // false does not tell which of the two happened.
  bool open_upload(const std::string& id) {
    std::lock_guard lock(cloud().uploads->mutex);
    return cloud().uploads->uploads.contains(id);
  }
  // Plants the byte counts a refund is worked out from, which spares a test sending tens of MiB.
  // The upload must still be open, or at() throws.
  void set_counters(const std::string& id, std::uint64_t received, std::uint64_t wasted) {
    std::lock_guard lock(cloud().uploads->mutex);
    PendingUpload& u = cloud().uploads->uploads.at(id);
    u.received = received;
    u.wasted = wasted;
  }
  void set_dest(const std::string& id, const std::string& path) {
    std::lock_guard lock(cloud().uploads->mutex);
    cloud().uploads->uploads.at(id).path = path;
  }
  // Sums up a package as status|error|files|bytes, such as "uploading|-|0|0". The coalesce is
  // needed because concat_ws leaves nulls out, which would shift the later fields.
  std::string row(const Package& p) {
    return sql("SELECT concat_ws('|', status, coalesce(error, '-'), files, bytes) FROM cloud_packages WHERE id = '" +
               p.id + "'")[0][0]
        .as<std::string>();
  }
  // Reads the first row without a check, so the owner must already have a usage row, as after an
  // upload has begun.
  std::int64_t usage_bytes() {
    return sql(std::string("SELECT bytes FROM cloud_usage WHERE user_sub = '") + OWNER + "'")[0][0].as<std::int64_t>();
  }
  // An upload of the owner's own storage, outside any portal.
  std::string account_upload() {
    // The upload has the same owner as the portal but belongs to no package, so the tests can show
    // that ending a package's uploads leaves it alone.
    auto begun = on_hub(begin_cloud_upload(std::shared_ptr<const CloudConfig>(state->cloud_store),
                                           UploadCaller{UploadCaller::Account{OWNER}}, Plan::Basic, "mine.bin",
                                           5 * MIB, std::nullopt));
    EXPECT_TRUE(begun);
    return begun ? *begun->as_object()->find("uploadId")->as_string() : std::string();
  }
  // Makes PostgreSQL refuse the package updates that match when, a condition on the row such as
  // NEW.status = 'complete'. Other updates still pass, so the steps before the refused one run as
  // usual. This lasts until allow_package_updates is called.
  void fail_package_updates(const std::string& when) {
    sql("CREATE OR REPLACE FUNCTION refuse_package() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by test'; "
        "END $$ LANGUAGE plpgsql");
    sql("CREATE TRIGGER refuse_package BEFORE UPDATE ON cloud_packages FOR EACH ROW WHEN (" + when +
        ") EXECUTE FUNCTION refuse_package()");
  }
  // Dropping the trigger is enough: the function stays behind but nothing calls it any more.
  void allow_package_updates() { sql("DROP TRIGGER refuse_package ON cloud_packages"); }
};

TEST_F(PackageFinish, UploadAbortGivesTheDayBackWhatNeverArrivedOnlyForThePackagesOwnUpload) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"a.bin", 12 * MIB}, {"b.bin", 5 * MIB}});
  const Package other = create(token, {{"c.bin", 5 * MIB}});
  const std::string id = upload_id(init(token, p, "a.bin", 12 * MIB));
  ASSERT_EQ(part(token, p, id, "0", pattern(4 * MIB, 'a')).status, 200);
  const std::string elsewhere = upload_id(init(token, other, "c.bin", 5 * MIB));
  const std::string mine = account_upload();
  // The day is charged the full size when an upload begins: 12 MiB for a.bin and 5 MiB for c.bin.
  // b.bin is only declared, and the owner's own upload lies outside the portal, so neither counts.
  ASSERT_EQ(day_bytes(token), static_cast<std::int64_t>(17 * MIB));

  struct Refused {
    std::string what;
    std::string id;
  };
  // Both ids name real open uploads of the same owner. They get the answer of an unknown upload,
  // stay open and give nothing back to the day.
  for (const Refused& r : std::vector<Refused>{{"another package's", elsewhere}, {"the owner's own", mine}}) {
    const Answer a = upload_abort(token, p, r.id);
    EXPECT_EQ(a.status, 404) << r.what;
    EXPECT_EQ(a.body, error_json("no such upload")) << r.what;
    EXPECT_TRUE(no_store_headers(a)) << r.what;
    EXPECT_TRUE(open_upload(r.id)) << r.what;
  }
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(17 * MIB));

  // Worked out while the upload is open, to check that the abort also removes the part already in
  // the store.
  const std::string staged = staged_part_key(OWNER, id, 0);
  ASSERT_TRUE(object_exists(staged));
  // The owner's storage usage and the portal's day are settled differently: usage gets back all 12
  // MiB of the upload, the day only the part that never arrived.
  const std::int64_t reserved = usage_bytes();
  const Answer a = upload_abort(token, p, id);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_TRUE(no_store_headers(a));
  EXPECT_FALSE(open_upload(id));
  EXPECT_FALSE(object_exists(staged));
  EXPECT_EQ(usage_bytes(), reserved - static_cast<std::int64_t>(12 * MIB));
  // The 4 MiB that arrived stay charged; the other 8 MiB of the booking come back.
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(9 * MIB));

  // The upload is no longer in the table, yet the repeat succeeds and does not refund the 8 MiB
  // again.
  const Answer again = upload_abort(token, p, id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(9 * MIB));
  EXPECT_EQ(row(p), "uploading|-|0|0");
  // The file stays declared and not uploaded, so it can be booked again.
  EXPECT_FALSE(upload_id(init(token, p, "a.bin", 12 * MIB)).empty());

  // The status is set straight in the table while the upload is still open, so the 410 comes from
  // the package's state and not from a missing upload.
  sql("UPDATE cloud_packages SET status = 'complete' WHERE id = '" + other.id + "'");
  const Answer closed = upload_abort(token, other, elsewhere);
  EXPECT_EQ(closed.status, 410);
  EXPECT_EQ(closed.body, gone("this package is closed", "closed"));
}

// Holds a completion at the point where it has taken the upload but not yet stored the file, and
// sends an abort into that gap. All 5 bytes arrived and end up stored, so the day must stay
// charged with them.
TEST_F(PackageFinish, UploadAbortAfterACompletionTookTheUploadRefundsNothing) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"a.bin", 5}});
  const std::string id = upload_id(init(token, p, "a.bin", 5));
  ASSERT_EQ(part(token, p, id, "0", "12345").status, 200);
  std::string dest;
  {
    std::lock_guard lock(cloud().uploads->mutex);
    // Has to be read before the completion starts, since that takes the entry out of the table and
    // at() would then throw.
    dest = cloud().uploads->uploads.at(id).path;
  }
  // The completion waits for the file's key after it took the upload out of the table.
  auto held = on_hub([](KeyLocks& locks, std::string key) -> boost::asio::awaitable<std::unique_ptr<KeyLock>> {
    // The locks and the key come in as parameters because those live in the coroutine's own frame,
    // while captures would live in the temporary lambda. The lock sits behind a pointer so that
    // the test can let it go at a chosen moment.
    co_return std::make_unique<KeyLock>(co_await locks.lock(std::move(key)));
  }(*cloud().key_locks, cloud_object_key(OWNER, dest)));
  Answer completed;
  // Runs on its own thread because the request cannot finish while the test holds the key. The
  // loop below waits until the upload has left the table; an abort sent earlier could end the
  // upload itself.
  std::thread completion([&] { completed = complete(token, p, id); });
  while (open_upload(id)) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const Answer aborted = upload_abort(token, p, id);
  // Must come after the abort, to keep the gap open for it, and before the join, which would
  // otherwise wait for a completion that is stuck on this lock.
  held.reset();
  completion.join();
  EXPECT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(day_bytes(token), 5);
  EXPECT_EQ(stored_bytes(dest), "12345");
}

// Aborting a package ends the uploads that belong to it, while files already stored stay in its
// folder and in its counts.
TEST_F(PackageFinish, PackageAbortEndsItsOwnUploadsGivesBackTheRestAndKeepsStoredFiles) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"big.bin", 100 * MIB}, {"over.bin", 10 * MIB}, {"kept.txt", 5}});
  const Package other = create(token, {{"c.bin", 5 * MIB}});
  ASSERT_EQ(file(token, p, "kept.txt", "hello").status, 200);
  const std::string big = upload_id(init(token, p, "big.bin", 100 * MIB));
  const std::string over = upload_id(init(token, p, "over.bin", 10 * MIB));
  const std::string elsewhere = upload_id(init(token, other, "c.bin", 5 * MIB));
  const std::string mine = account_upload();
  // 40 MiB staged and 8 MiB in failed parts; above the size for the other file.
  set_counters(big, 40 * MIB, 8 * MIB);
  set_counters(over, 8 * MIB, 4 * MIB);
  const std::int64_t before = day_bytes(token);
  const std::string folder = folder_of(p);

  const Answer a = finish(token, p, "abort");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_TRUE(no_store_headers(a));
  // big.bin gives back 100 - 40 - 8 = 52 MiB, as bytes from failed parts stay charged too.
  // over.bin took in 8 + 4 = 12 MiB against 10 booked, so its share is zero and must not go below
  // that. The 5 bytes of kept.txt stay charged.
  EXPECT_EQ(day_bytes(token), before - static_cast<std::int64_t>(52 * MIB));
  EXPECT_FALSE(open_upload(big));
  EXPECT_FALSE(open_upload(over));
  EXPECT_TRUE(open_upload(elsewhere));
  EXPECT_TRUE(open_upload(mine));
  EXPECT_EQ(row(p), "abandoned|cancelled by the sender|1|5");
  EXPECT_EQ(folder_of(p), folder);
  EXPECT_EQ(stored_bytes(folder + "/kept.txt"), "hello");
  // The log carries a hash of the owner and only the first eight characters of the portal token
  // and the package id.
  EXPECT_TRUE(log.has(R"("event":"cloud_package_abort","user":")" + short_hash_hex(OWNER) + R"(","portal":")" +
                      token.substr(0, 8) + R"(","package":")" + p.id.substr(0, 8) + R"(")"))
      << log.text();
  // Looking for nine characters shows that no longer piece of the token was logged anywhere.
  EXPECT_FALSE(log.has(token.substr(0, 9)));

  struct Refusal {
    std::string what;
    Package package;
    int status;
    std::string body;
  };
  // Puts the expiry far in the past while the package itself is still uploading, so the expired
  // case cannot be mistaken for a closed one.
  sql("UPDATE cloud_packages SET grant_expires_at = 1 WHERE id = '" + other.id + "'");
  // The second case uses the closed package p with a grant that is not its own and gets 404, not
  // 410, so a wrong grant does not learn the package's state.
  const std::vector<Refusal> refusals = {
      {"a second abort", p, 410, gone("this package is closed", "closed")},
      {"another package's grant", Package{p.id, other.grant}, 404, error_json("no such package")},
      {"an expired grant", other, 410, gone("this upload link has expired", "expired")},
  };
  for (const Refusal& r : refusals) {
    const Answer got = finish(token, r.package, "abort");
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.body, r.body) << r.what;
    EXPECT_TRUE(no_store_headers(got)) << r.what;
  }
  EXPECT_TRUE(open_upload(elsewhere));
}

// Declaring files books nothing, so aborting a package without open uploads leaves the day as it
// was. The second half lets the update to 'abandoned' fail and then repeats the abort.
TEST_F(PackageFinish, PackageAbortWithNothingInFlightAndAFailedUpdateThatARepeatMends) {
  start();
  const std::string token = add_portal();
  const Package quiet = create(token, {{"a.txt", 5}});
  const Package p = create(token, {{"b.bin", 5 * MIB}});
  const std::int64_t before = day_bytes(token);
  const Answer a = finish(token, quiet, "abort");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(row(quiet), "abandoned|cancelled by the sender|0|0");
  EXPECT_EQ(day_bytes(token), before);

  const std::string id = upload_id(init(token, p, "b.bin", 5 * MIB));
  fail_package_updates("NEW.status = 'abandoned'");
  const Answer failed = finish(token, p, "abort");
  EXPECT_EQ(failed.status, 500) << failed.body;
  // The upload has ended although the package row could not be changed. The row still says
  // uploading, which is what lets the repeat through instead of answering that the package is
  // closed.
  EXPECT_FALSE(open_upload(id));
  EXPECT_EQ(row(p), "uploading|-|0|0");
  allow_package_updates();
  EXPECT_EQ(finish(token, p, "abort").status, 200);
  EXPECT_EQ(row(p), "abandoned|cancelled by the sender|0|0");
}

TEST_F(PackageFinish, CompletionWaitsForFilesAndForUploadsThatCanStillAddOne) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"a.txt", 5}, {"b.bin", 5 * MIB}, {"c.txt", 3}});
  const Answer none = finish(token, p, "complete");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, error_json("no files were uploaded"));
  EXPECT_TRUE(no_store_headers(none));
  const std::string b = upload_id(init(token, p, "b.bin", 5 * MIB));
  // With an upload open but no file stored, the missing files are reported first, not the upload
  // in progress.
  EXPECT_EQ(finish(token, p, "complete").body, error_json("no files were uploaded"));

  ASSERT_EQ(file(token, p, "a.txt", "hello").status, 200);
  const std::string folder = folder_of(p);
  struct Case {
    std::string what;
    std::string dest;
    int status;
  };
  // The open upload holds up the completion while it heads for a declared file that is not yet
  // recorded, and also when its destination lies outside the package's folder.
  const std::vector<Case> cases = {
      {"a declared file still on its way", folder + "/b.bin", 409},
      {"onto a file already recorded", folder + "/a.txt", 0},
      {"its destination moved out of the folder", "Elsewhere/b.bin", 409},
  };
  for (const Case& c : cases) {
    set_dest(b, c.dest);
    if (c.status == 0) continue;
    const Answer got = finish(token, p, "complete");
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.body, error_json("uploads are still in progress")) << c.what;
    EXPECT_TRUE(no_store_headers(got)) << c.what;
  }
  // Once the open upload ends, nothing holds the package.
  ASSERT_EQ(upload_abort(token, p, b).status, 200);
  ASSERT_EQ(file(token, p, "c.txt", "xyz").status, 200);
  const Answer done = finish(token, p, "complete");
  EXPECT_EQ(done.status, 200) << done.body;
  // b.bin never arrived, and the package completes all the same with a.txt and c.txt, 5 + 3 = 8
  // bytes. The manifest is in neither figure.
  EXPECT_EQ(done.body, R"({"bytes":8,"files":2,"manifest":true,"ok":true})");
  EXPECT_TRUE(no_store_headers(done));
  EXPECT_EQ(row(p), "complete|-|2|8");
  const auto manifest = json::parse(stored_bytes(folder + "/quarn-package.json"));
  ASSERT_TRUE(manifest);
  const json::Object& m = *manifest->as_object();
  // The manifest keeps what was announced, three files with 5 MiB + 8 bytes, next to a list of the
  // two that came.
  EXPECT_EQ(json::to_string(*m.find("declared")), fmt::format(R"({{"bytes":{},"files":3}})", 5 * MIB + 8));
  EXPECT_EQ(m.find("files")->as_array()->size(), 2u);
}

// Compares the whole manifest as text, so indentation, key order, escaping and the missing final
// newline all matter. Files are listed by path, although d/a.txt was sent first.
TEST_F(PackageFinish, TheManifestByteForByteCountedInTheOwnersUsage) {
  start();
  const std::string token = add_portal({.name = "Invoices", .require_email = true});
  // The literal is split because \x escapes are not read inside a raw string. The quotes in the
  // sender's name must come back escaped, while < and the non-ASCII bytes are kept as they are.
  const Package p = create(token, {{"d/a.txt", 5}, {"b.txt", 2}},
                           R"(,"senderName":"Ann \"<b>\")" "\xe2\x80\xa8" R"(x","email":"ann@example.org","packageName":"Q1")");
  // The portal asks for an email, so the package is created with one and it is cleared afterwards.
  // The manifest must then show null and not leave the key out.
  sql("UPDATE cloud_packages SET sender_email = NULL WHERE id = '" + p.id + "'");
  ASSERT_EQ(file(token, p, "d/a.txt", "hello").status, 200);
  ASSERT_EQ(file(token, p, "b.txt", "hi").status, 200);
  const std::int64_t created = sql("SELECT created_at FROM cloud_packages WHERE id = '" + p.id + "'")[0][0].as<std::int64_t>();
  // One time stands for both files in the expected text, so both uploads have to fall on the same
  // clock value. Likewise now() is read after the completion and must still match its completedAt.
  const std::int64_t uploaded = sql("SELECT min(uploaded_at) FROM cloud_package_files WHERE package_id = '" + p.id + "'")[0][0].as<std::int64_t>();
  const std::int64_t usage = usage_bytes();
  const Answer done = finish(token, p, "complete");
  ASSERT_EQ(done.status, 200) << done.body;
  // Doubled braces are literal ones for fmt, and the numbered places let {2} serve both files.
  const std::string expect = fmt::format(R"({{
  "completedAt": {0},
  "createdAt": {1},
  "declared": {{
    "bytes": 7,
    "files": 2
  }},
  "files": [
    {{
      "path": "b.txt",
      "size": 2,
      "uploadedAt": {2}
    }},
    {{
      "path": "d/a.txt",
      "size": 5,
      "uploadedAt": {2}
    }}
  ],
  "format": "quarn-package/1",
  "name": "Q1",
  "packageId": "{3}",
  "portal": {{
    "name": "Invoices",
    "token": "{4}"
  }},
  "sender": {{
    "email": null,
    "emailVerified": false,
    "name": "Ann \"<b>\")" "\xe2\x80\xa8" R"(x"
  }}
}})",
                                         now(), created, uploaded, p.id, token);
  const std::string manifest = stored_bytes(folder_of(p) + "/quarn-package.json");
  EXPECT_EQ(manifest, expect);
  // The owner is charged for the manifest by its exact length, although the package's own byte
  // count leaves it out.
  EXPECT_EQ(usage_bytes(), usage + static_cast<std::int64_t>(expect.size()));
}

// Two completions race for the same package. Either may win, so the statuses are sorted before the
// comparison and the loser is picked by its 410.
TEST_F(PackageFinish, CompletionsAtOnceCloseThePackageOnceAndCountItInThePortal) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"a.txt", 5}});
  ASSERT_EQ(file(token, p, "a.txt", "hello").status, 200);
  Answer first, second;
  std::thread one([&] { first = finish(token, p, "complete"); });
  std::thread two([&] { second = finish(token, p, "complete"); });
  one.join();
  two.join();
  std::vector<int> statuses = {first.status, second.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 410}));
  const Answer& lost = first.status == 410 ? first : second;
  EXPECT_EQ(lost.body, gone("this package is closed", "closed"));
  // Had both been counted, this would read 2|10.
  EXPECT_EQ(sql("SELECT concat_ws('|', packages, bytes) FROM cloud_portals WHERE token = '" + token + "'")[0][0]
                .as<std::string>(),
            "1|5");
  EXPECT_TRUE(log.has(R"("event":"cloud_package_complete","user":")" + short_hash_hex(OWNER) + R"(","portal":")" +
                      token.substr(0, 8) + R"(","package":")" + p.id.substr(0, 8) +
                      R"(","files":1,"bytes":5,"manifest":true)"))
      << log.text();
}

// The manifest is written before the row is changed, so a refused update leaves it in the store
// with the package still uploading. The repeat must cope with a manifest that is already there.
TEST_F(PackageFinish, AFailedUpdateKeepsTheManifestAndTheRepeatCompletes) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"a.txt", 5}});
  ASSERT_EQ(file(token, p, "a.txt", "hello").status, 200);
  fail_package_updates("NEW.status = 'complete'");
  const Answer failed = finish(token, p, "complete");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(row(p), "uploading|-|1|5");
  // A manifest begins with a brace. A leading < is what stored_bytes gives in the full-storage
  // case below, where no manifest was written.
  EXPECT_NE(stored_bytes(folder_of(p) + "/quarn-package.json").substr(0, 1), "<");
  allow_package_updates();
  const Answer done = finish(token, p, "complete");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(row(p), "complete|-|1|5");
}

TEST_F(PackageFinish, AFullStorageCompletesWithoutTheManifestAndSaysWhy) {
  CloudHubOptions options;
  // The storage limit equals the size of the one file, so a.txt just fits and no byte is left for
  // the manifest.
  options.env["QUARN_CLOUD_LIMITS"] = R"({"basic":{"storageBytes":5,"ingressBytes":0,"egressBytes":0}})";
  start(std::move(options));
  const std::string token = add_portal();
  const Package p = create(token, {{"a.txt", 5}});
  ASSERT_EQ(file(token, p, "a.txt", "hello").status, 200);
  const Answer done = finish(token, p, "complete");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"bytes":5,"files":1,"manifest":false,"ok":true})");
  // The package counts as complete all the same, and the error column, otherwise empty for a
  // complete package, holds the reason the manifest is missing.
  EXPECT_EQ(row(p), "complete|manifest not written (507 Insufficient Storage)|1|5");
  EXPECT_EQ(stored_bytes(folder_of(p) + "/quarn-package.json").substr(0, 1), "<");
}

// A status without a standard phrase, such as 299, still gives a full text, with a placeholder in
// the phrase's position.
TEST(ManifestErrorText, TheStatusWithItsStandardPhrase) {
  EXPECT_EQ(manifest_error_text(507), "manifest not written (507 Insufficient Storage)");
  EXPECT_EQ(manifest_error_text(500), "manifest not written (500 Internal Server Error)");
  EXPECT_EQ(manifest_error_text(299), "manifest not written (299 <unknown status code>)");
}

}  // namespace
}  // namespace quarn::hub::testing
