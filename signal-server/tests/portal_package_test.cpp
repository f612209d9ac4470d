// A portal package from its creation on: the declared-file checks, the gate of later package
// requests, the daily allowance's refund, what is known of uploads in flight, the owner's package
// JSON and the manifest, and the creation route on the hub in-process against PostgreSQL with the
// folder store, the fixture's clock and captured log.
#include "signal-server/portal/portal_package.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/httpd/status.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/portal/portal_package_create.hpp"
#include "signal-server/tests/portal_uploader_fixture.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
// Several different refusals share this one text, so the sender does not learn whether the owner's
// plan, storage, traffic or the portal's daily allowance was the cause.
const std::string RECIPIENT = error_json("the recipient cannot accept more files right now");

std::string body_of(const StringResponse& r) { return r.body(); }

// ---------------------------------------------------------------------------------------------------
// Declared files

TEST(PackageFiles, PathsKeepToThePackageFolderAndLeaveTheManifestNameFree) {
  struct Case {
    std::string path;
    std::string expect;  // the normal form, or the refusal after "!"
  };
  const std::vector<Case> cases = {
      {" /a/b/ ", "a/b"},
      {"%2e%2e/x", "%2e%2e/x"},  // nothing is percent-decoded
      {"Quarn-Package.json", "Quarn-Package.json"},
      {"quarn-package.json.txt", "quarn-package.json.txt"},
      {"docs/report.pdf", "docs/report.pdf"},
      {".DS_Store", "!names starting with '.' are reserved"},
      {"x/.git/y", "!names starting with '.' are reserved"},
      {"quarn-package.json", "!'quarn-package.json' is a reserved name"},
      {"sub/quarn-package.json", "!'quarn-package.json' is a reserved name"},
  };
  for (const Case& c : cases) {
    const auto got = package_file_path(c.path);
    // Folds both outcomes into one string. The "!" marks a refusal, so an accepted path cannot
    // pass for an error text.
    EXPECT_EQ(got ? *got : "!" + got.error().message, c.expect) << c.path;
    if (!got) {
      EXPECT_EQ(got.error().kind, quarn::ErrorKind::Invalid) << c.path;
    }
  }
  // The cloud path rules speak for themselves, with their own texts.
  const std::vector<std::string> refused = {"../x", "a//b", "a\\b", std::string("a\0b", 3), "a\xc2\x85" "b"};
  // The explicit length 3 keeps the NUL byte inside its string, where a plain literal would end at
  // it. The last literal is split because the hex escape would otherwise take the following b as
  // another digit.
  for (const std::string& bad : refused) {
    const auto rule = validate_cloud_path(bad, false);
    ASSERT_FALSE(rule) << bad;
    const auto got = package_file_path(bad);
    ASSERT_FALSE(got) << bad;
    // Comparing with the rule's own message instead of a fixed text keeps this test valid when the
    // wording of the path rules changes, and fails if the package check rewords them.
    EXPECT_EQ(got.error().message, rule.error().message) << bad;
  }
}

// Checks both ends of the allowed count, one step past the upper end, and sums at the edge of 64
// bits. The list is tested as plain values, without a hub.
TEST(PackageFiles, ListsHoldOneToFiveHundredDistinctSizedFiles) {
  // The names are distinct, so the duplicate check stays out of the way, and each size is 1, so
  // the total equals the count.
  const auto files_of = [](std::size_t n) {
    std::vector<DeclaredFile> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i), 1});
    return out;
  };
  for (const std::size_t n : {std::size_t(1), std::size_t(500)}) {
    const auto files = files_of(n);
    const auto ok = validate_package_files(files);
    ASSERT_TRUE(ok) << n;
    EXPECT_EQ(ok->files.size(), n);
    EXPECT_EQ(ok->total, n);
  }
  struct Case {
    const char* what;
    std::vector<DeclaredFile> files;
    std::string error;
  };
  // Some rows carry two defects or sit on an edge. An empty path with size 0 must report the path,
  // which fixes the order of the checks. " /a/b/ " collides with "a/b" only after normalization.
  // The last total is 2 * (2^63 - 1) + 2 = 2^64, one more than an unsigned 64-bit value can hold,
  // so a plain sum would wrap to 0.
  const std::vector<Case> cases = {
      {"none", {}, "a package holds 1 to 500 files"},
      {"501", files_of(501), "a package holds 1 to 500 files"},
      {"empty file", {{"a", 5}, {"b", 0}}, "file sizes must be > 0"},
      {"negative", {{"a", -1}}, "file size is out of range"},
      {"the path before the size", {{"", 0}}, "empty path"},
      {"normalized twice", {{"a/b", 1}, {" /a/b/ ", 2}}, "duplicate file path: a/b"},
      {"total past 64 bits", {{"a", I64_MAX}, {"b", I64_MAX}, {"c", 2}}, "package size is out of range"},
  };
  for (const Case& c : cases) {
    const auto got = validate_package_files(c.files);
    ASSERT_FALSE(got) << c.what;
    // The error kind has to map to 400, so the refusal is checked in the form the route would
    // send.
    EXPECT_EQ(httpd::error_reply(got.error()).result_int(), 400u) << c.what;
    EXPECT_EQ(body_of(httpd::error_reply(got.error())), error_json(c.error)) << c.what;
  }
  // Exactly 2^64 - 1 still fits.
  const std::vector<DeclaredFile> full = {{"a", I64_MAX}, {"b", I64_MAX}, {"c", 1}};
  // 2 * (2^63 - 1) + 1 = 2^64 - 1, so the overflow check must compare before adding and may not
  // refuse the largest value.
  const auto ok = validate_package_files(full);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->total, std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------------------------------------------
// Uploads in flight

TEST(PackageUploads, OnlyTheGrantsOwnPackageIsSeenAndRecordedFilesNoLongerCount) {
  // The registry is filled by hand, so the lookup is tested without a hub or a running upload.
  UploadRegistry uploads;
  const auto entry = [](std::string owner, std::optional<std::string> package, std::uint64_t received,
                        std::uint64_t wasted) {
    PendingUpload u;
    u.owner = std::move(owner);
    u.package = std::move(package);
    u.size = 100;
    u.path = "Inbox/pkg/a.txt";
    u.received = received;
    u.wasted = wasted;
    return u;
  };
  uploads.uploads["mine"] = entry(OWNER, "p1", 30, 5);
  // Adding the wasted 5 to 2^64 - 2 would wrap to 3; the lookup has to stop at the largest value
  // instead, or an upload far past its size would look nearly empty.
  uploads.uploads["full"] = entry(OWNER, "p1", std::numeric_limits<std::uint64_t>::max() - 1, 5);
  // This entry and the next two each differ from the grant in one respect: another package, no
  // package at all, and another owner with the same package id. Owner and package must both match.
  uploads.uploads["other-package"] = entry(OWNER, "p2", 0, 0);
  uploads.uploads["account"] = entry(OWNER, std::nullopt, 0, 0);
  uploads.uploads["other-owner"] = entry("someone", "p1", 0, 0);
  PackageGrant grant;
  grant.owner_sub = OWNER;
  grant.id = "p1";

  const auto mine = portal_upload_info(uploads, "mine", grant);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->declared, 100u);
  EXPECT_EQ(mine->path, "Inbox/pkg/a.txt");
  // 30 received plus 5 wasted: bytes that were sent in vain count as received too.
  EXPECT_EQ(mine->received, 35u);
  EXPECT_EQ(portal_upload_info(uploads, "full", grant)->received, std::numeric_limits<std::uint64_t>::max());
  // An upload that exists but belongs elsewhere gives the same empty result as an id that is not
  // there.
  for (const char* id : {"other-package", "account", "other-owner", "unknown"})
    EXPECT_FALSE(portal_upload_info(uploads, id, grant)) << id;

  // These paths are relative to the package folder, while the destinations below include it, so
  // the function has to strip the folder before it looks a file up.
  const std::set<std::string, std::less<>> uploaded = {"a.txt", "sub/b.txt"};
  struct Case {
    const char* dest;
    bool open;
  };
  // "Invoices2/a.txt" shares the leading letters but not the folder, so a bare prefix comparison
  // would wrongly close it. "Invoices" alone names no file below the folder. Both count as open.
  for (const Case& c : {Case{"Invoices/a.txt", false}, Case{"Invoices/sub/b.txt", false},
                        Case{"Invoices/c.txt", true}, Case{"Invoices2/a.txt", true}, Case{"Other/a.txt", true},
                        Case{"Invoices", true}})
    EXPECT_EQ(upload_still_open("Invoices", c.dest, uploaded), c.open) << c.dest;
}

TEST(PackageManifest, NamesThePackageItsSenderUnverifiedAndTheStoredFiles) {
  PackageGrant g;
  g.id = "pkg1";
  g.token = "tok1";
  g.name = "Invoices";
  g.sender_name = "Ann \"A\"";
  // An absent name must appear as null and not vanish from the manifest. The sender's e-mail is
  // left unset for the same reason.
  g.package_name = std::nullopt;
  g.created_at = 100;
  // Two stored files against three declared ones show that the manifest gives both figures
  // separately. The list is out of alphabetical order on purpose of the check: files must keep the
  // order they are passed in.
  const std::vector<StoredPackageFile> files = {{"b.txt", 2, 150}, {"a.txt", 1, 140}};
  // Compares the whole text, so an added, renamed or reordered key fails here. The quotes in the
  // sender's name must come out escaped.
  EXPECT_EQ(json::to_string(package_manifest_json(g, 200, 3, 9, files)),
            R"({"completedAt":200,"createdAt":100,"declared":{"bytes":9,"files":3},)"
            R"("files":[{"path":"b.txt","size":2,"uploadedAt":150},{"path":"a.txt","size":1,"uploadedAt":140}],)"
            R"("format":"quarn-package/1","name":null,"packageId":"pkg1","portal":{"name":"Invoices","token":"tok1"},)"
            R"("sender":{"email":null,"emailVerified":false,"name":"Ann \"A\""}})");
}

// ---------------------------------------------------------------------------------------------------
// On the hub

class PortalPackage : public PortalUploaderFixture {
 protected:
  // A package row under `token`; its grant is stored as the digest unless `stored` says otherwise.
  std::string add_package(const std::string& token, const std::string& grant, const std::string& status = "uploading",
                          std::optional<std::int64_t> grant_expires_at = std::nullopt,
                          std::optional<std::string> stored = std::nullopt) {
    // Writes the row straight into the table, bypassing the creation route, so a test can set
    // states the route would not produce, such as an expired grant. The fixed values, 1 file, 5
    // bytes and creation at 7, are what the owner JSON test expects to read back.
    const std::string id = random_hex_id();
    sql(fmt::format("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, status, "
                    "folder, sender_name, declared_files, declared_bytes, created_at) "
                    "VALUES ('{}', '{}', '{}', {}, {}, {}, 'Inbox/2030 Ann', 'Ann', 1, 5, 7)",
                    id, token, OWNER, literal(stored.value_or(grant_digest_hex(grant))),
                    grant_expires_at.value_or(now() + 100), literal(status)));
    return id;
  }
  // Runs the loader on the hub without a route and turns its error into the reply, so tests can
  // check status and body.
  std::expected<PackageGrant, StringResponse> gate(const std::string& token, const std::string& id,
                                                   const std::string& grant) {
    auto loaded = on_hub(load_package_grant(cloud(), token, id, grant));
    if (!loaded) return std::unexpected(cloud_error_reply(loaded.error()));
    return std::move(*loaded);
  }
  Answer create(const std::string& token, const std::string& body, const std::string& headers = {},
                const std::string& network = NET_A) {
    return request("POST", "/storage/p/" + token + "/package", body, headers, network);
  }
  // Names run f0, f1 and so on, and every file gets the same size; n = 0 gives an empty array.
  static std::string files_json(std::size_t n, std::uint64_t size = 1) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format(R"({{"path":"f{}","size":{}}})", i, size);
    return out + "]";
  }
  // rest goes in behind the file list and starts with a comma unless it is empty.
  static std::string body(const std::string& files = R"([{"path":"a.txt","size":5}])", const std::string& rest = {}) {
    return R"({"files":)" + files + rest + "}";
  }
  // Reads as day_bytes|day_start|packages|bytes, so one comparison covers all the counters a
  // request might have touched.
  std::string portal_counters(const std::string& token) {
    return sql("SELECT concat_ws('|', day_bytes, day_start, packages, bytes) FROM cloud_portals WHERE token = '" +
               token + "'")[0][0]
        .as<std::string>();
  }
};

// Pins down two groups of answers: whatever does not match a package gets one 404, and a matching
// package that can take no more gets a 410 with its reason.
TEST_F(PortalPackage, TheGateTellsAMissingPackageFromAClosedOneInItsOrder) {
  start();
  const std::string token = add_portal();
  const std::string other = add_portal();
  const std::string grant = random_hex_id();
  const std::string id = add_package(token, grant);
  // Holds the same grant as the first package, so only the portal it belongs to can make the
  // lookup fail.
  const std::string foreign = add_package(other, grant);
  // The grant itself is stored in place of its digest. Presenting it must fail, since the gate
  // compares digests and not the clear value.
  const std::string plain = add_package(token, grant, "uploading", std::nullopt, grant);
  // 63 correct digits and a G: the right length, but no hexadecimal value.
  const std::string upper = add_package(token, grant, "uploading", std::nullopt, grant_digest_hex(grant).substr(0, 63) + "G");

  const auto ok = gate(token, id, grant);
  // The message is built only when the assertion fails, which matters because error() may not be
  // read while a value is held.
  ASSERT_TRUE(ok) << body_of(ok.error());
  EXPECT_EQ(ok->owner_sub, OWNER);
  EXPECT_EQ(ok->folder, "Inbox/2030 Ann");
  EXPECT_EQ(ok->dest_path, "Inbox");
  EXPECT_EQ(ok->plan, Plan::Basic);
  EXPECT_EQ(ok->caller(), (UploadCaller{UploadCaller::PortalPackage{OWNER, id, token}}));

  // Unknown, under another portal, a wrong grant and a stored value that is no digest all look alike.
  for (const auto& [what, t, i, g] : std::vector<std::tuple<const char*, std::string, std::string, std::string>>{
           {"unknown", token, "nope", grant},
           {"another portal's", token, foreign, grant},
           {"wrong grant", token, id, random_hex_id()},
           {"clear text stored", token, plain, grant},
           {"not hex", token, upper, grant}}) {
    const auto refused = gate(t, i, g);
    ASSERT_FALSE(refused) << what;
    // One status and one text for all five cases keep a caller from finding out whether an id
    // exists or only the grant was wrong.
    EXPECT_EQ(refused.error().result_int(), 404u) << what;
    EXPECT_EQ(body_of(refused.error()), error_json("no such package")) << what;
  }

  // The grant ends at the current second, and the end itself already counts as expired. The
  // package is also complete, so the expected reply shows that the expiry is what gets reported.
  const std::string complete_expired = add_package(token, grant, "complete", now());
  // Its grant is still valid for 100 seconds, so the status alone causes the refusal.
  const std::string abandoned = add_package(token, grant, "abandoned");
  struct Case {
    const char* what;
    std::string portal_set;
    std::string package;
    std::string body;
  };
  const auto gone = [](const char* e, const char* r) {
    return R"({"error":")" + std::string(e) + R"(","reason":")" + r + R"("})";
  };
  const std::string at_now = std::to_string(now());
  // The first rows stack several reasons to show which one wins: removed before expired, expired
  // before closed. A change in the order of the checks would alter the reason the sender sees. The
  // last two rows open the portal again, so the refusal comes from the package.
  const std::vector<Case> cases = {
      {"revoked, expired and off", "revoked = TRUE, enabled = FALSE, expires_at = 1", id,
       gone("this portal was removed", "removed")},
      {"expired at this second and off", "enabled = FALSE, expires_at = " + at_now, id,
       gone("this portal has expired", "expired")},
      {"off", "enabled = FALSE", id, gone("this portal is closed", "closed")},
      {"a complete package whose grant ends this second", "enabled = TRUE", complete_expired,
       gone("this upload link has expired", "expired")},
      {"abandoned", "enabled = TRUE", abandoned, gone("this package is closed", "closed")},
  };
  for (const Case& c : cases) {
    // Undoes the previous row first. Without this, the revoked flag of the first case would hide
    // every later reason.
    sql("UPDATE cloud_portals SET revoked = FALSE, enabled = TRUE, expires_at = NULL WHERE token = '" + token + "'");
    sql("UPDATE cloud_portals SET " + c.portal_set + " WHERE token = '" + token + "'");
    const auto refused = gate(token, c.package, grant);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().result_int(), 410u) << c.what;
    EXPECT_EQ(body_of(refused.error()), c.body) << c.what;
  }

  // With the table renamed the query itself fails. That must become a 500, not the 404 of a
  // missing package.
  sql("ALTER TABLE cloud_packages RENAME TO cloud_packages_gone");
  const auto failed = gate(token, id, grant);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().result_int(), 500u);
  EXPECT_TRUE(log.has("grant: ")) << log.text();
  // The failure is logged with its context, but the grant must stay out of the log.
  EXPECT_FALSE(log.has(grant));
}

TEST_F(PortalPackage, RefundsNeverTakeTheAllowanceBelowZeroAndZeroTouchesNothing) {
  start();
  const std::string token = add_portal({.day_bytes = 10, .day_start = 5});
  // Every statement on the portal leaves a line here.
  sql("CREATE TABLE touched (n SERIAL)");
  sql("CREATE FUNCTION note_touch() RETURNS trigger AS $$ BEGIN INSERT INTO touched DEFAULT VALUES; RETURN NULL; END "
      "$$ LANGUAGE plpgsql");
  // A statement trigger fires even when an UPDATE matches no row, so an empty table proves that a
  // refund of 0 sent no statement at all, not merely that it changed nothing.
  sql("CREATE TRIGGER touch AFTER UPDATE ON cloud_portals FOR EACH STATEMENT EXECUTE FUNCTION note_touch()");
  on_hub(refund_portal_day_bytes(cloud(), token, 0));
  EXPECT_EQ(count("touched"), 0);
  // 10 - 4 leaves 6. The start of the day's window and the other counters stay as they were.
  on_hub(refund_portal_day_bytes(cloud(), token, 4));
  EXPECT_EQ(portal_counters(token), "6|5|0|0");
  // The amount is larger than both the 6 bytes left and the signed 64-bit range of the database,
  // so it has to be limited on the way. The result stops at 0 instead of going negative or
  // failing.
  on_hub(refund_portal_day_bytes(cloud(), token, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(portal_counters(token), "0|5|0|0");
  // Two refunds that reached the table, one statement each.
  EXPECT_EQ(count("touched"), 2);
  // Makes the next refund fail in the database; the test passes only if that failure does not come
  // back to the caller.
  sql("ALTER TABLE cloud_portals RENAME TO cloud_portals_gone");
  on_hub(refund_portal_day_bytes(cloud(), token, 4));  // dropped without a word
}

TEST_F(PortalPackage, OwnerJsonNamesTheFolderByItsLastComponent) {
  start();
  const std::string token = add_portal();
  const std::string id = add_package(token, "g");
  // This row gets a folder without a slash, where the last component is the whole path.
  const std::string bare = add_package(token, "g");
  sql("UPDATE cloud_packages SET folder = 'solo', completed_at = 9, tag = 't' WHERE id = '" + bare + "'");
  const std::string none = add_package(token, "g");
  sql("UPDATE cloud_packages SET folder = NULL WHERE id = '" + none + "'");
  // Renders one package from PACKAGE_COLUMNS, the way the JSON builder expects its row. The join
  // is needed because the portal's name is part of the output.
  const auto row = [&](const std::string& which) {
    return json::to_string(package_json(
        sql(fmt::format("SELECT {} FROM cloud_packages k JOIN cloud_portals p ON p.token = k.portal_token "
                        "WHERE k.id = '{}'",
                        PACKAGE_COLUMNS, which))[0]));
  };
  // Fields without a value are written as null, and path keeps the full folder while folder has
  // only the part after the last slash.
  EXPECT_EQ(row(id), R"({"bytes":0,"completedAt":null,"createdAt":7,"declaredBytes":5,"declaredFiles":1,"error":null,)"
                     R"("files":0,"folder":"2030 Ann","id":")" + id + R"(","message":null,"packageName":null,)"
                     R"("path":"Inbox/2030 Ann","portalName":"Invoices","portalToken":")" + token +
                     R"(","senderEmail":null,"senderName":"Ann","status":"uploading","tag":null})");
  EXPECT_THAT(row(bare), HasSubstr(R"("completedAt":9,)"));
  EXPECT_THAT(row(bare), HasSubstr(R"("folder":"solo","id":")"));
  EXPECT_THAT(row(bare), HasSubstr(R"("path":"solo",)"));
  EXPECT_THAT(row(none), HasSubstr(R"("folder":null,)"));
  // A NULL folder must give null for both keys, not an empty string.
  EXPECT_THAT(row(none), HasSubstr(R"("path":null,)"));
}

TEST_F(PortalPackage, CreationRecordsThePackageAndItsFilesAndHandsOutTheGrantOnce) {
  start();
  // The day's window began 10 seconds ago and already holds 3 bytes, so an unwanted charge or
  // reset by the creation would show in the counters.
  const std::string token = add_portal({.require_email = true, .day_bytes = 3, .day_start = now() - 10});
  const std::string before = portal_counters(token);
  const Answer a = create(token, body(R"([{"path":" /docs//x/ ","size":5},{"path":"docs/x","size":1}])"), {}, NET_A);
  EXPECT_EQ(a.status, 400);  // "docs//x" is refused by the path rules before the duplicate is seen
  // Path, name and e-mail carry surrounding spaces and an outer slash. The table checks below
  // expect them trimmed, while the message keeps its angle brackets as sent.
  const Answer ok = create(
      token, body(R"([{"path":" /docs/x/ ","size":5},{"path":"b.txt","size":7}])",
                  R"(,"senderName":"  Ann  ","email":" ann@example.org ","packageName":"Q1","message":"<hi>","tag":null)"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(no_store_headers(ok));
  const auto v = json::parse(ok.body);
  ASSERT_TRUE(v && v->as_object());
  const std::string grant = *v->as_object()->find("grant")->as_string();
  const std::string id = *v->as_object()->find("packageId")->as_string();
  EXPECT_TRUE(is_hex_id32(grant));
  EXPECT_TRUE(is_hex_id32(id));
  // The grant lasts 86400 seconds, one day, and the part size offered is 16 MiB. The grant is read
  // from the reply first because it is random.
  EXPECT_EQ(ok.body, R"({"grant":")" + grant + R"(","grantExpiresAt":)" + std::to_string(now() + 86400) +
                         R"(,"packageId":")" + id + R"(","partSize":16777216})");

  // Token and digest are compared inside the query and show as t, which proves that the digest is
  // what the table keeps. coalesce matters for tag and folder: concat_ws would skip a NULL and
  // shift the fields after it. The declared totals are 2 files and 5 + 7 = 12 bytes, while files
  // and bytes are still 0.
  EXPECT_EQ(sql("SELECT concat_ws('|', portal_token = '" + token + "', owner_sub, grant_token = '" +
                grant_digest_hex(grant) + "', grant_expires_at - created_at, created_at, sender_name, sender_email, "
                "package_name, message, coalesce(tag, '-'), coalesce(folder, '-'), status, files, bytes, declared_files, "
                "declared_bytes, client_ip) FROM cloud_packages")[0][0]
                .as<std::string>(),
            fmt::format("t|{}|t|86400|{}|Ann|ann@example.org|Q1|<hi>|-|-|uploading|0|0|2|12|{}", OWNER, now(),
                        NET_A));
  // The path is stored in its normal form, docs/x, and '-' shows that neither file counts as
  // uploaded yet.
  EXPECT_EQ(sql("SELECT string_agg(path || ':' || size || ':' || coalesce(uploaded_at::text, '-'), ',' ORDER BY path) "
                "FROM cloud_package_files WHERE package_id = '" + id + "'")[0][0]
                .as<std::string>(),
            "b.txt:7:-,docs/x:5:-");
  // Declaring 12 bytes charges nothing to the day's allowance and leaves the package count alone.
  EXPECT_EQ(portal_counters(token), before);
  // The clear grant from the reply opens the package, although the table holds just its digest.
  EXPECT_TRUE(gate(token, id, grant));

  // The log names the portal and the package by their first 8 characters and the owner by a short
  // hash, so a reader can match entries without getting usable values.
  EXPECT_TRUE(log.has(R"("event":"cloud_package_create","user":")" + short_hash_hex(OWNER) + R"(","portal":")" +
                      token.substr(0, 8) + R"(","package":")" + id.substr(0, 8) + R"(","files":2,"bytes":12)"))
      << log.text();
  EXPECT_FALSE(log.has(grant));
  EXPECT_FALSE(log.has(id));
  // A search for the clear grant in its own column must find nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages WHERE grant_token = '" + grant + "'")[0][0].as<int>(), 0);
}

TEST_F(PortalPackage, CreationChecksInItsOrderAndNoRefusalWritesARow) {
  start();
  const std::string open = add_portal();
  const std::string closed = add_portal({.enabled = false});
  const std::string locked = add_portal({.password = "pw"});
  const std::string free_owner = add_portal({.owner = "free-owner", .plan = "free"});
  const std::string unrecorded = add_portal({.owner = "no-usage-row", .plan = std::nullopt});
  // Wrong in two ways, an empty file list and a 300-character name, so a case that answers
  // something else shows that its check comes before both.
  const std::string bad_fields = body("[]", R"(,"senderName":")" + std::string(300, 'x') + R"(")");

  struct Case {
    const char* what;
    std::string token;
    std::string body;
    std::string headers;
    int status;
    std::string reply;
  };
  // Each row passes the checks of the rows above it and fails at the next: portal known, portal
  // open, password, owner's plan, then the fields. The last reply names the long name and not the
  // empty list, so the fields are checked before the files.
  const std::vector<Case> cases = {
      {"unknown portal", "nope", bad_fields, {}, 404, error_json("no such portal")},
      {"closed before the password", closed, bad_fields, {}, 410,
       R"({"error":"this portal is closed","reason":"closed"})"},
      {"the password before the plan", locked, bad_fields, pass_header("bad"), 401,
       R"({"error":"wrong password","passwordRequired":true})"},
      {"a Free owner before any field", free_owner, bad_fields, {}, 403, RECIPIENT},
      {"an owner without a usage row", unrecorded, body(), {}, 403, RECIPIENT},
      {"then the fields", open, bad_fields, {}, 400, error_json("name too long (max 100 characters)")},
  };
  for (const Case& c : cases) {
    const Answer a = create(c.token, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.reply) << c.what;
    EXPECT_TRUE(no_store_headers(a)) << c.what;
  }
  // A body the record cannot take is the framework's refusal, bare.
  const Answer negative = create(open, body(R"([{"path":"a","size":-1}])"));
  EXPECT_EQ(negative.status, 422);
  // This refusal comes before the route's own code runs, which is why the headers found on the
  // other replies are missing.
  EXPECT_TRUE(none_of_the_headers(negative)) << negative.head;
  EXPECT_EQ(count("cloud_packages"), 0);
  EXPECT_EQ(count("cloud_package_files"), 0);

  // Thirty creations an hour per network, whatever their outcome; the 31st is refused first.
  for (auto i = cases.size(); i < 30; ++i) ASSERT_EQ(create("nope", body()).status, 404) << i;
  // The six cases and the 24 calls of the loop make 30, so this call is the 31st; the 422 above
  // did not count. It comes from another host of the same network, which shares the count, and is
  // refused even though the request itself is in order.
  const Answer limited = create(open, body(), {}, NET_A_OTHER_HOST);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, error_json("too many requests from your network; try again later"));
  EXPECT_GE(retry_after(limited), 1);
  EXPECT_TRUE(no_store_headers(limited));
  // Another network has its own count, and the same request goes through.
  EXPECT_EQ(create(open, body(), {}, NET_B).status, 200);
}

TEST_F(PortalPackage, SenderFieldsCountCharactersAndTheEmailRule) {
  start();
  const std::string plain = add_portal();
  const std::string needs_email = add_portal({.require_email = true});
  std::string hundred;
  // Each character takes two bytes in UTF-8, so the name has 100 characters in 200 bytes. A limit
  // that counted bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";
  struct Case {
    const char* what;
    std::string token;
    std::string fields;
    std::string error;  // empty: created
  };
  // Most limits are met from just above, and the name and message limits from both sides. An
  // e-mail of spaces is trimmed to nothing before it is judged: a portal that requires one refuses
  // it as missing, the other accepts it as not given.
  const std::vector<Case> cases = {
      {"100 characters of two bytes", plain, R"(,"senderName":")" + hundred + R"(")", ""},
      {"101 characters", plain, R"(,"senderName":")" + hundred + R"(e")", "name too long (max 100 characters)"},
      {"spaces as an e-mail, required", needs_email, R"(,"email":"   ")", "e-mail is required"},
      {"no e-mail, required", needs_email, "", "e-mail is required"},
      {"spaces as an e-mail", plain, R"(,"email":"   ")", ""},
      {"no address", plain, R"(,"email":"a@b")", "invalid e-mail address"},
      {"a 256-character message", plain, R"(,"message":")" + std::string(256, 'm') + R"(")",
       "message too long (max 255 characters)"},
      {"a 255-character message", plain, R"(,"message":")" + std::string(255, 'm') + R"(")", ""},
      {"a 61-character tag", plain, R"(,"tag":")" + std::string(61, 't') + R"(")", "tag too long (max 60 characters)"},
      {"a 101-character package name", plain, R"(,"packageName":")" + std::string(101, 'p') + R"(")",
       "package name too long (max 100 characters)"},
  };
  for (const Case& c : cases) {
    const Answer a = create(c.token, body(R"([{"path":"a","size":1}])", c.fields));
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 400) << c.what;
      EXPECT_EQ(a.body, error_json(c.error)) << c.what;
    }
  }
  // The three accepted rows: the 100-character name, the blank e-mail and the 255-character
  // message.
  EXPECT_EQ(count("cloud_packages"), 3);
  // The blank e-mail must be stored as NULL like an absent one, so all three rows count.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages WHERE sender_email IS NULL")[0][0].as<int>(), 3);
  // Just one accepted case sent a name, so the first row is that one, stored without being cut.
  EXPECT_EQ(sql("SELECT sender_name FROM cloud_packages WHERE sender_name IS NOT NULL")[0][0].as<std::string>(), hundred);
}

TEST_F(PortalPackage, DeclaredFilesAreCheckedAsTheyWouldBeStored) {
  start();
  const std::string token = add_portal();
  struct Case {
    const char* what;
    std::string files;  // "-" leaves the key out
    std::string error;  // empty: created
  };
  // 2^63 is one past the signed range but still fits an unsigned field. It is therefore read from
  // the body and refused with 400 by the file check, unlike -1, which the creation test above sees
  // refused with 422.
  const std::string big = std::to_string(std::uint64_t(1) << 63);
  const std::string i64max = std::to_string(I64_MAX);
  // Repeats the checks of the file list through the route, to show that parsing does not change
  // them. A missing key and null are both treated like an empty list.
  const std::vector<Case> cases = {
      {"one", files_json(1), ""},
      {"five hundred", files_json(500), ""},
      {"none", "[]", "a package holds 1 to 500 files"},
      {"absent", "-", "a package holds 1 to 500 files"},
      {"null", "null", "a package holds 1 to 500 files"},
      {"501", files_json(501), "a package holds 1 to 500 files"},
      {"a dot name", R"([{"path":".DS_Store","size":1}])", "names starting with '.' are reserved"},
      {"the manifest's name", R"([{"path":"sub/quarn-package.json","size":1}])", "'quarn-package.json' is a reserved name"},
      {"the manifest's name in another case", R"([{"path":"Quarn-Package.json","size":1}])", ""},
      {"percent signs stay", R"([{"path":"%2e%2e/x","size":1}])", ""},
      {"parent", R"([{"path":"../x","size":1}])", validate_cloud_path("../x", false).error().message},
      {"duplicate", R"([{"path":"a/b","size":1},{"path":" /a/b/ ","size":1}])", "duplicate file path: a/b"},
      {"size 0", R"([{"path":"a","size":0}])", "file sizes must be > 0"},
      {"size 2^63", R"([{"path":"a","size":)" + big + "}]", "file size is out of range"},
      {"overflowing total", R"([{"path":"a","size":)" + i64max + R"(},{"path":"b","size":)" + i64max +
                                R"(},{"path":"c","size":2}])",
       "package size is out of range"},
  };
  int created = 0;
  for (const Case& c : cases) {
    // Leaves the key out entirely, which body() cannot do.
    const std::string b = c.files == "-" ? "{}" : body(c.files);
    const Answer a = create(token, b, {}, c.error.empty() ? NET_B : NET_A);
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200) << c.what << ": " << a.body;
      ++created;
    } else {
      EXPECT_EQ(a.status, 400) << c.what;
      EXPECT_EQ(a.body, error_json(c.error)) << c.what;
    }
  }
  EXPECT_EQ(count("cloud_packages"), created);
  // The rows of the four accepted lists: one file, five hundred, the name in another case and the
  // path with percent signs. The refused lists add none.
  EXPECT_EQ(count("cloud_package_files"), 1 + 500 + 1 + 1);
}

TEST_F(PortalPackage, LimitsOfThePortalAndTheOwnerRefuseWithoutFigures) {
  CloudHubOptions options;
  // Small limits let sizes of a few bytes reach each edge: 1000 for storage and 2000 for the
  // month's ingress.
  options.env["QUARN_CLOUD_LIMITS"] = R"({"basic":{"storageBytes":1000,"ingressBytes":2000,"egressBytes":0}})";
  start(std::move(options));
  const std::int64_t t = now();
  const std::string small = add_portal({.max_package_bytes = 100, .max_daily_bytes = 500});
  // 450 of 500 bytes are used and the window is 86000 seconds old, so 50 bytes and 400 seconds
  // remain.
  const std::string busy = add_portal({.max_daily_bytes = 500, .day_bytes = 450, .day_start = t - 86000});
  // The same use, but the window is exactly 86400 seconds old and therefore over.
  const std::string ended = add_portal({.max_daily_bytes = 500, .day_bytes = 450, .day_start = t - 86400});
  const std::string files_of = R"([{"path":"a","size":60},{"path":"b","size":40}])";

  const Answer exact = create(small, body(files_of));
  EXPECT_EQ(exact.status, 200) << exact.body;
  // 60 + 41 = 101, one byte above the package limit that 60 + 40 just met. This reply does name
  // its limit, unlike those that concern the daily allowance or the owner.
  const Answer over = create(small, body(R"([{"path":"a","size":60},{"path":"b","size":41}])"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"package too large","limit":100})");
  EXPECT_TRUE(no_store_headers(over));

  // 450 + 51 = 501 passes the daily 500. The wait is what is left of the window, 86400 - 86000 =
  // 400 seconds.
  const Answer day = create(busy, body(R"([{"path":"a","size":51}])"));
  EXPECT_EQ(day.status, 429);
  EXPECT_EQ(day.body, RECIPIENT);
  EXPECT_EQ(retry_after(day), 400);
  // 450 + 50 = 500 meets the limit exactly and is accepted.
  EXPECT_EQ(create(busy, body(R"([{"path":"a","size":50}])")).status, 200);
  // The window ends at its 86400th second: the earlier bytes no longer count, and a refusal waits a day.
  EXPECT_EQ(create(ended, body(R"([{"path":"a","size":500}])")).status, 200);
  // 501 exceeds the allowance even with nothing used, so the wait is a full window and not the
  // remainder of the old one.
  const Answer whole_day = create(ended, body(R"([{"path":"a","size":501}])"));
  EXPECT_EQ(whole_day.status, 429);
  EXPECT_EQ(retry_after(whole_day), 86400);
  // Taken after the accepted creations so far, so the count at the end covers only what follows.
  const std::int64_t made = count("cloud_packages");

  // 950 stored bytes leave 50: a package of 51 is refused with 507, one of 50 still fits.
  sql(fmt::format("UPDATE cloud_usage SET bytes = 950 WHERE user_sub = '{}'", OWNER));
  const Answer storage = create(ended, body(R"([{"path":"a","size":51}])"));
  EXPECT_EQ(storage.status, 507);
  EXPECT_EQ(storage.body, RECIPIENT);
  EXPECT_EQ(create(ended, body(R"([{"path":"a","size":50}])")).status, 200);

  // Storage is emptied again, so that the next refusal can only come from the traffic limit.
  sql(fmt::format("UPDATE cloud_usage SET bytes = 0 WHERE user_sub = '{}'", OWNER));
  sql(fmt::format("INSERT INTO cloud_traffic (user_sub, ym, ingress) VALUES ('{}', '{}', 1990)", OWNER,
                  traffic_month(clock.wall_now())));
  // 1990 + 11 = 2001 passes the month's 2000.
  const Answer ingress = create(ended, body(R"([{"path":"a","size":11}])"));
  EXPECT_EQ(ingress.status, 429);
  EXPECT_EQ(ingress.body, RECIPIENT);
  // The status and text equal those of the daily refusal, but here no number of seconds to wait is
  // found.
  EXPECT_EQ(retry_after(ingress), -1);
  EXPECT_TRUE(no_store_headers(ingress));
  // Of the creations since the count was taken, only the one of 50 bytes left a package.
  EXPECT_EQ(count("cloud_packages"), made + 1);
  // Still 450 although a package of 50 bytes was accepted on this portal: creation checks the
  // allowance without using it up.
  EXPECT_EQ(portal_counters(busy), fmt::format("450|{}|0|0", t - 86000));
}

TEST_F(PortalPackage, AFailingFileRowLeavesNoPackageAtAll) {
  start();
  const std::string token = add_portal();
  // Raises once a package already has two file rows, so a list of two passes and a list of three
  // fails at its last row. Rows added earlier by the same statement are visible to such a trigger,
  // so this works whether the rows go in one by one or together.
  sql("CREATE FUNCTION third_row_fails() RETURNS trigger AS $$ BEGIN IF (SELECT count(*) FROM cloud_package_files "
      "WHERE package_id = NEW.package_id) >= 2 THEN RAISE EXCEPTION 'no third file'; END IF; RETURN NEW; END $$ "
      "LANGUAGE plpgsql");
  sql("CREATE TRIGGER third BEFORE INSERT ON cloud_package_files FOR EACH ROW EXECUTE FUNCTION third_row_fails()");
  // Shows that the trigger lets a smaller package through, so the failure below comes from the
  // third row.
  EXPECT_EQ(create(token, body(files_json(2))).status, 200);
  const Answer failed = create(token, body(files_json(3)));
  EXPECT_EQ(failed.status, 500);
  // The sender gets a general text, while the database's own message goes to the log.
  EXPECT_EQ(failed.body, error_json("storage backend error"));
  EXPECT_TRUE(no_store_headers(failed));
  EXPECT_TRUE(log.has("no third file"));
  // The package row and the two file rows written before the failure must be rolled back with it.
  // What remains, one package and two files, belongs to the first creation.
  EXPECT_EQ(count("cloud_packages"), 1);
  EXPECT_EQ(count("cloud_package_files"), 2);
}

}  // namespace
}  // namespace quarn::hub::testing
