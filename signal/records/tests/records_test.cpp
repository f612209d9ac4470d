// The hub's API records: each written byte for byte as the hub answers, read back to the same
// record, and read as the clients have always read them (what they fill in, what they refuse and
// with which words).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "signal/records/branding.hpp"
#include "signal/records/listing.hpp"
#include "signal/records/package.hpp"
#include "signal/records/portal.hpp"
#include "signal/records/send.hpp"
#include "signal/records/share.hpp"
#include "signal/records/tag.hpp"
#include "signal/records/upload_plan.hpp"

namespace quarn::records {
namespace {

// One text read by a record's reader: the record written again is `written`, or the reader refuses
// it with exactly `error`.
struct Case {
  // Handed to SCOPED_TRACE, so a failure inside the shared loop names the case it came from.
  std::string label;
  // Must itself be valid JSON: the text is parsed before the record's reader sees it, and a parse
  // failure stops the whole run of cases. Malformed text therefore does not belong here; what is
  // tested is the shape of the record.
  std::string text;
  std::string written;  // empty: refused
  // The complete message, compared for equality. It is looked at only when `written` is empty, so
  // accepted cases leave it blank.
  std::string error;
};

// Tests name their readers and writers with these two types before calling the helpers.
// check_golden deduces T from its arguments, and a bare lambda does not match a std::function
// parameter in deduction, so passing one directly would not compile.
template <class T>
using Decode = std::function<json::JsonResult<T>(const json::Value&)>;
template <class T>
using Encode = std::function<json::Value(const T&)>;

// T stands in the two function types alone, so callers spell it out, as in check_cases<ShareInfo>.
// The function must return void because the ASSERT macros leave it with a plain return; when one
// fires, the remaining cases of that call do not run, but the calling test goes on.
template <class T>
void check_cases(const std::vector<Case>& cases, const Decode<T>& decode, const Encode<T>& encode) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = decode(*v);
    // An empty `written` can mark a refusal without ambiguity, since no JSON value is written as
    // an empty text.
    if (c.written.empty()) {
      ASSERT_FALSE(r) << c.text;
      // The whole message is compared, not a part of it, so a reworded error, another field name
      // or another type name fails the case.
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // The comparison is made on text rather than on records, so it also pins the order of the
    // members, which defaults are spelled out, and whether an absent value is written as null or
    // left out.
    const std::string written = json::to_string(encode(*r));
    EXPECT_EQ(written, c.written);
    // What is written reads back to the same record.
    auto again = json::parse(written);
    // The second pass reads the writer's own output, not the case's text. It catches a writer that
    // loses or changes something the reader needs: a status read as unknown, for instance, must be
    // written as a word that reads back to that same status.
    ASSERT_TRUE(again);
    auto back = decode(*again);
    ASSERT_TRUE(back) << back.error().text();
    // Relies on the record's own operator==, so a field left out of that comparison would go
    // unnoticed here.
    EXPECT_TRUE(*back == *r);
  }
}

// The record written is `golden`, and `golden` reads back to the record.
template <class T>
void check_golden(const T& record, std::string_view golden, const Decode<T>& decode, const Encode<T>& encode) {
  // EXPECT and not ASSERT, so the reading half still runs when the written text differs, and one
  // run shows whether one side or both have changed.
  EXPECT_EQ(json::to_string(encode(record)), golden);
  // The fixed text is read here, not the text just written. A writer and a reader that changed
  // together would still agree with each other, but not with `golden`.
  auto v = json::parse(golden);
  ASSERT_TRUE(v);
  auto r = decode(*v);
  ASSERT_TRUE(r) << r.error().text();
  // Passing both halves ties the record and the text together in both directions, so tests give
  // every field a telling value where they can.
  EXPECT_TRUE(*r == record);
}

// The reply to a new share, then the full share record. Both go through the same two helpers,
// first the exact text, then what is accepted or refused.
TEST(ShareRecords, CreatedAndInfoRoundTripAndRefuseWhatTheClientsRefused) {
  const Decode<ShareCreated> dc = decode_share_created;
  const Encode<ShareCreated> ec = [](const ShareCreated& c) { return json::Value(share_created_json(c)); };
  check_golden(ShareCreated{"t1", "https://h/s/t1"}, R"({"token":"t1","url":"https://h/s/t1"})", dc, ec);
  // Members may come in any order and unknown ones are skipped, yet the output has one fixed
  // order. An array is read by position, token first, so ["t","u"] gives token t and url u. A bare
  // string is neither form and is refused with the record's type name.
  check_cases<ShareCreated>(
      {
          {"more members", R"({"url":"u","token":"t","x":1})", R"({"token":"t","url":"u"})", ""},
          {"positional", R"(["t","u"])", R"({"token":"t","url":"u"})", ""},
          {"no url", R"({"token":"t"})", "", "missing field `url`"},
          {"url not text", R"({"token":"t","url":5})", "", "invalid type: integer `5`, expected a string"},
          {"not a record", R"("t")", "", "invalid type: string \"t\", expected struct ShareCreated"},
      },
      dc, ec);

  const Decode<ShareInfo> di = decode_share_info;
  const Encode<ShareInfo> ei = [](const ShareInfo& s) { return json::Value(share_info_json(s)); };
  // The two flags before the times differ, and the numbers are all distinct, so values that
  // changed places would show: 1700000000 is the expiry, 5 the download limit, 2 the downloads so
  // far and 1600000000 the creation time.
  const ShareInfo full{"t", "https://h/s/t", "docs/a.pdf", false, true, 1700000000, 5, 2, 1600000000, true,
                       "Report", "for you"};
  check_golden(full,
               R"({"createdAt":1600000000,"downloads":2,"expiresAt":1700000000,"hasPassword":true,"isDir":false,)"
               R"("maxDownloads":5,"message":"for you","name":"Report","path":"docs/a.pdf","revoked":true,)"
               R"("token":"t","url":"https://h/s/t"})",
               di, ei);
  // The four optional members are written as null and not left out, so a client finds every key in
  // each share. The creation time of -1 shows that times are signed.
  const std::string minimal = R"({"createdAt":-1,"downloads":0,"expiresAt":null,"hasPassword":false,"isDir":true,)"
                              R"("maxDownloads":null,"message":null,"name":null,"path":"d","revoked":false,)"
                              R"("token":"t","url":"u"})";
  // The members the reader insists on, without the outer braces, so that a case can append one
  // more member before closing the object. Their order differs from the written order on purpose
  // of the cases: reading must not depend on it.
  const std::string required = R"("token":"t","url":"u","path":"d","isDir":true,"hasPassword":false,)"
                               R"("downloads":0,"createdAt":-1,"revoked":false)";
  // For an optional member null means the same as absent, so the first two cases share one output.
  // A present value of the wrong type is still refused, even for an optional member: "soon" as an
  // expiry does not fall back to null. Numbers in quotes and 1 for true are not converted.
  check_cases<ShareInfo>(
      {
          {"minimal", "{" + required + "}", minimal, ""},
          {"optional null", "{" + required + R"(,"expiresAt":null,"maxDownloads":null,"name":null,"message":null})",
           minimal, ""},
          {"no revoked", R"({"token":"t","url":"u","path":"d","isDir":true,"hasPassword":false,"downloads":0,)"
                         R"("createdAt":-1})",
           "", "missing field `revoked`"},
          {"downloads as text", R"({"token":"t","url":"u","path":"d","isDir":true,"hasPassword":false,)"
                                R"("downloads":"2","createdAt":-1,"revoked":false})",
           "", "invalid type: string \"2\", expected i64"},
          {"expiry as text", "{" + required + R"(,"expiresAt":"soon"})", "",
           "invalid type: string \"soon\", expected i64"},
          {"flag as number", R"({"token":"t","url":"u","path":"d","isDir":1,"hasPassword":false,"downloads":0,)"
                             R"("createdAt":-1,"revoked":false})",
           "", "invalid type: integer `1`, expected a boolean"},
      },
      di, ei);
}

// The reader returns the bare vector, while the text wraps it in an object under `shares`; writer
// and reader must agree on that wrapper.
TEST(ShareRecords, ListingNeedsItsListAndEveryRecordInIt) {
  const Decode<std::vector<ShareInfo>> d = decode_share_listing;
  const Encode<std::vector<ShareInfo>> e = [](const std::vector<ShareInfo>& s) {
    return json::Value(share_listing_json(s));
  };
  // An empty list is still written with its key. It has to be, since the reader refuses an object
  // that has no `shares`.
  check_golden(std::vector<ShareInfo>{}, R"({"shares":[]})", d, e);
  // One bad element refuses the whole listing instead of being skipped, and the message is the
  // element's own. {"token":"t"} lacks several members; the first one missing in field order,
  // `url`, is the one named.
  check_cases<std::vector<ShareInfo>>(
      {
          {"no list", R"({})", "", "missing field `shares`"},
          {"list of a map", R"({"shares":{}})", "", "invalid type: map, expected a sequence"},
          {"one bad record", R"({"shares":[{"token":"t"}]})", "", "missing field `url`"},
      },
      d, e);
}

TEST(PortalRecords, PortalRoundTripsWithItsDefaultsAndRefusals) {
  const Decode<Portal> d = decode_portal;
  const Encode<Portal> e = [](const Portal& p) { return json::Value(portal_json(p)); };
  // Each flag is the opposite of its default (enabled and requireEmail false, hasPassword and
  // revoked true), so a flag the reader ignored would come back with the wrong value instead of
  // passing by luck.
  const Portal full{"t",  "https://h/p/t", "Inbox", "Drop files", "in/box", false, true, 1024, 4096,
                    "a@x", 1900000000,     false,   true,         1600000000, 3,   2048};
  check_golden(full,
               R"({"bytes":2048,"createdAt":1600000000,"destPath":"in/box","enabled":false,"expiresAt":1900000000,)"
               R"("hasPassword":true,"maxDailyBytes":4096,"maxPackageBytes":1024,"message":"Drop files",)"
               R"("name":"Inbox","notifyEmails":"a@x","packages":3,"requireEmail":false,"revoked":true,)"
               R"("token":"t","url":"https://h/p/t"})",
               d, e);
  // What the reader fills in when just the four required members are given. Note that enabled and
  // requireEmail default to true and the other flags to false; message and notifyEmails become
  // empty texts, not null, and the expiry alone is null.
  const std::string minimal = R"({"bytes":0,"createdAt":0,"destPath":"d","enabled":true,"expiresAt":null,)"
                              R"("hasPassword":false,"maxDailyBytes":0,"maxPackageBytes":0,"message":"","name":"n",)"
                              R"("notifyEmails":"","packages":0,"requireEmail":true,"revoked":false,"token":"t",)"
                              R"("url":"u"})";
  const std::string required = R"("token":"t","url":"u","name":"n","destPath":"d")";
  // The size limits are unsigned, so -1 is refused as an invalid value, which is a different
  // message from the invalid type given for a number where text belongs.
  check_cases<Portal>(
      {
          {"minimal", "{" + required + "}", minimal, ""},
          {"expiry null", "{" + required + R"(,"expiresAt":null})", minimal, ""},
          {"no folder", R"({"token":"t","url":"u","name":"n"})", "", "missing field `destPath`"},
          {"negative size", "{" + required + R"(,"maxPackageBytes":-1})", "",
           "invalid value: integer `-1`, expected u64"},
          {"name as number", R"({"token":"t","url":"u","name":3,"destPath":"d"})", "",
           "invalid type: integer `3`, expected a string"},
      },
      d, e);

  const Decode<std::vector<Portal>> dl = decode_portal_listing;
  const Encode<std::vector<Portal>> el = [](const std::vector<Portal>& p) {
    return json::Value(portal_listing_json(p));
  };
  // Defaults are filled in for records inside a list too, so the element comes out as the same
  // minimal text as above. A misspelled key counts as unknown and is skipped, which leaves
  // `portals` missing. An empty array is taken as the positional form of the wrapper and fails on
  // its length, 0 of 1.
  check_cases<std::vector<Portal>>(
      {
          {"one minimal", R"({"portals":[{)" + required + "}]}",
           R"({"portals":[)" + minimal + "]}", ""},
          {"no list", R"({"portal":[]})", "", "missing field `portals`"},
          {"not a record", R"([])", "", "invalid length 0, expected struct PortalList with 1 elements"},
      },
      dl, el);

  const Decode<PortalCreated> dc = decode_portal_created;
  const Encode<PortalCreated> ec = [](const PortalCreated& c) { return json::Value(portal_created_json(c)); };
  check_golden(PortalCreated{"t", "https://h/p/t"}, R"({"token":"t","url":"https://h/p/t"})", dc, ec);
  // For a required member null is not the same as absent: leaving it out gives "missing field",
  // while null reaches the text reader and gives "invalid type: null".
  check_cases<PortalCreated>({{"no token", R"({"url":"u"})", "", "missing field `token`"},
                              {"null url", R"({"token":"t","url":null})", "", "invalid type: null, expected a string"}},
                             dc, ec);
}

TEST(PackageRecords, PackageAndItsListingsRoundTrip) {
  const Decode<Package> d = decode_package;
  const Encode<Package> e = [](const Package& p) { return json::Value(package_json(p)); };
  // The counts are all different, so the received pair (2 files, 300 bytes) cannot be confused
  // with the declared pair (3 files, 400 bytes).
  const Package full{"p", "t", "Inbox", "Ann", "ann@x", "Photos", "hi", "job-7", "in/box/Photos", "Photos",
                     PackageStatus::Complete, "one file short", 2, 300, 3, 400, 1600000000, 1600000100};
  // Kept as a named text because the two listings below embed it unchanged; a package must read
  // the same alone and inside either list.
  const std::string golden =
      R"({"bytes":300,"completedAt":1600000100,"createdAt":1600000000,"declaredBytes":400,"declaredFiles":3,)"
      R"("error":"one file short","files":2,"folder":"Photos","id":"p","message":"hi","packageName":"Photos",)"
      R"("path":"in/box/Photos","portalName":"Inbox","portalToken":"t","senderEmail":"ann@x","senderName":"Ann",)"
      R"("status":"complete","tag":"job-7"})";
  check_golden(full, golden, d, e);
  // Holds no status, so each case appends its own, and the case that appends nothing shows that a
  // missing status is refused and not defaulted.
  const std::string required = R"("id":"p","portalToken":"t","portalName":"n","files":0,"bytes":0,)"
                               R"("declaredFiles":1,"declaredBytes":2,"createdAt":3)";
  // Also the base for the unknown-status case, which swaps the word "uploading" in a copy. That
  // word must stay in this text exactly once for the swap to hit the status.
  const std::string minimal =
      R"({"bytes":0,"completedAt":null,"createdAt":3,"declaredBytes":2,"declaredFiles":1,"error":null,"files":0,)"
      R"("folder":null,"id":"p","message":null,"packageName":null,"path":null,"portalName":"n","portalToken":"t",)"
      R"("senderEmail":null,"senderName":null,"status":"uploading","tag":null})";
  // An unknown status is accepted, not refused, so a word the reader does not know cannot make a
  // package unreadable. The original word is not kept: "paused" is written as "other". The 9 in
  // the replace call is the length of "uploading", and the call works on a copy so that `minimal`
  // stays intact for the other cases.
  check_cases<Package>(
      {
          {"minimal", "{" + required + R"(,"status":"uploading"})", minimal, ""},
          {"all null", "{" + required + R"(,"status":"uploading","senderName":null,"senderEmail":null,)"
                       R"("packageName":null,"message":null,"tag":null,"path":null,"folder":null,"error":null,)"
                       R"("completedAt":null})",
           minimal, ""},
          {"unknown status", "{" + required + R"(,"status":"paused"})",
           std::string(minimal).replace(minimal.find("uploading"), 9, "other"), ""},
          {"no status", "{" + required + "}", "", "missing field `status`"},
          {"count as text", R"({"id":"p","portalToken":"t","portalName":"n","files":"1","bytes":0,)"
                            R"("declaredFiles":1,"declaredBytes":2,"createdAt":3,"status":"complete"})",
           "", "invalid type: string \"1\", expected u64"},
          {"tag as number", "{" + required + R"(,"status":"complete","tag":3})", "",
           "invalid type: integer `3`, expected a string"},
          {"completion as text", "{" + required + R"(,"status":"complete","completedAt":"6"})", "",
           "invalid type: string \"6\", expected i64"},
      },
      d, e);

  const Decode<std::vector<Package>> dp = decode_portal_packages;
  const Encode<std::vector<Package>> ep = [](const std::vector<Package>& p) {
    return json::Value(portal_packages_json(p));
  };
  // The package's text goes into the wrapper as it stands, so a change to the package format needs
  // one edit, in `golden`.
  check_golden(std::vector<Package>{full}, R"({"packages":[)" + golden + "]}", dp, ep);
  check_cases<std::vector<Package>>({{"no list", R"({})", "", "missing field `packages`"}}, dp, ep);

  const Decode<PackagesSince> ds = decode_packages_since;
  const Encode<PackagesSince> es = [](const PackagesSince& s) { return json::Value(packages_since_json(s)); };
  // The clock travels beside the list as `now`, and it sorts before `packages` in the text
  // although it is the second field of the record.
  check_golden(PackagesSince{{full}, 1600000200}, R"({"now":1600000200,"packages":[)" + golden + "]}", ds, es);
  // Both parts are required. The list is empty in these cases, so the refusal can come from the
  // clock alone.
  check_cases<PackagesSince>({{"no clock", R"({"packages":[]})", "", "missing field `now`"},
                              {"clock as text", R"({"packages":[],"now":"1"})", "",
                               "invalid type: string \"1\", expected i64"}},
                             ds, es);
}

// Unlike the optional members of shares and packages, an absent time leaves no key at all; writing
// "modified":null here would change the text the clients get.
TEST(ListingRecords, EntriesWriteTheirTimeOnlyWhenTheyHaveOne) {
  const Decode<Entry> d = decode_entry;
  const Encode<Entry> e = [](const Entry& x) { return json::Value(entry_json(x)); };
  check_golden(Entry{"a.txt", 12, false, 1600000000}, R"({"isDir":false,"modified":1600000000,"name":"a.txt","size":12})",
               d, e);
  // Aggregate order is name, size, directory flag, time. The nullopt must leave out `modified`,
  // while the size of 0 is still written.
  check_golden(Entry{"docs", 0, true, std::nullopt}, R"({"isDir":true,"name":"docs","size":0})", d, e);
  // A null time reads as no time, and is then written by leaving the key out, so the text changes
  // though the record does not. The size may be missing and becomes 0, but `isDir` may not: there
  // is no default for what kind of entry it is.
  check_cases<Entry>(
      {
          {"minimal", R"({"name":"n","isDir":false})", R"({"isDir":false,"name":"n","size":0})", ""},
          {"time null", R"({"name":"n","isDir":false,"modified":null})", R"({"isDir":false,"name":"n","size":0})", ""},
          {"no kind", R"({"name":"n"})", "", "missing field `isDir`"},
          {"size negative", R"({"name":"n","isDir":false,"size":-1})", "", "invalid value: integer `-1`, expected u64"},
          {"time as text", R"({"name":"n","isDir":false,"modified":"x"})", "",
           "invalid type: string \"x\", expected i64"},
      },
      d, e);

  // Checked by hand and not with check_golden, because the writer takes a path that the decoded
  // result, a plain list of entries, does not hold. A record read back could not supply it again.
  auto listing = listing_json(std::vector<Entry>{{"docs", 0, true, std::nullopt}}, "home");
  EXPECT_EQ(json::to_string(listing), R"({"entries":[{"isDir":true,"name":"docs","size":0}],"path":"home"})");
  // Reads the value just built without going through text, which is enough here since the text was
  // compared on the line before.
  auto back = decode_listing(json::Value(listing));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Entry>{{"docs", 0, true, std::nullopt}}));
  // Refusals only. As in the other listings, an error inside an element becomes the error of the
  // whole list.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({})", "missing field `entries`"},
           {R"({"entries":{}})", "invalid type: map, expected a sequence"},
           {R"({"entries":[{"name":1,"isDir":true}]})", "invalid type: integer `1`, expected a string"}}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    auto r = decode_listing(*v);
    // This ASSERT stands in the test body itself, so a text that is wrongly accepted ends the test
    // and the remaining texts are not tried.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), error);
  }
}

// Reading is lenient and writing is complete: any member may be missing, yet all six keys are
// written, with null for those of the last three that have no value.
TEST(BrandingRecords, EveryKeyWrittenTheOptionalOnesNullable) {
  const Decode<Branding> d = decode_branding;
  const Encode<Branding> e = [](const Branding& b) { return json::Value(branding_json(b)); };
  check_golden(Branding{true, "Acme", true, "image/png", 4, 7},
               R"({"allowed":true,"hasLogo":true,"logoBytes":4,"logoMime":"image/png","name":"Acme","updatedAt":7})",
               d, e);
  // The expected output of four different inputs, from the three plain members down to an empty
  // object. They must all read as the same record.
  const std::string minimal =
      R"({"allowed":false,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","updatedAt":null})";
  // Being optional does not make a member nullable. `allowed` may be left out and becomes false,
  // but null is refused, whereas the logo members and `updatedAt` take null as absent.
  check_cases<Branding>(
      {
          {"minimal", R"({"allowed":false,"name":"","hasLogo":false})", minimal, ""},
          {"optional null", R"({"allowed":false,"name":"","hasLogo":false,"logoMime":null,"logoBytes":null,)"
                            R"("updatedAt":null})",
           minimal, ""},
          {"no name", R"({"allowed":false,"hasLogo":false})", minimal, ""},
          {"nothing", R"({})", minimal, ""},
          {"allowed null", R"({"allowed":null})", "", "invalid type: null, expected a boolean"},
          {"size negative", R"({"allowed":false,"name":"","hasLogo":true,"logoBytes":-4})", "",
           "invalid value: integer `-4`, expected u64"},
          {"allowed as text", R"({"allowed":"yes","name":"","hasLogo":false})", "",
           "invalid type: string \"yes\", expected a boolean"},
      },
      d, e);
}

// Two writers share one reader: the reply that starts an upload and the one that reports its
// status both become an UploadPlan.
TEST(UploadPlanRecords, StartAndStatusReadAsOnePlan) {
  const Decode<UploadPlan> d = decode_upload_plan;
  const Encode<UploadPlan> start = [](const UploadPlan& p) { return json::Value(upload_plan_json(p)); };
  // With no parts present, the start form writes no `have` key, and the reader turns the missing
  // key into an empty list, so the record still compares equal.
  check_golden(UploadPlan{"u1", 8388608, 3, {}}, R"({"partCount":3,"partSize":8388608,"uploadId":"u1"})", d, start);
  // The total size is not part of the record, so the encoder has to supply it. The figures fit
  // together: two parts of 8388608 bytes make 16777216, which is less than 20000000, so a third
  // part is needed and partCount is 3.
  const Encode<UploadPlan> status = [](const UploadPlan& p) { return json::Value(upload_status_json(p, 20000000)); };
  // Uses the status writer, since this golden carries `have` and `size`. On reading, `size` is
  // skipped like an unknown member and the parts 0 and 2 are kept.
  check_golden(UploadPlan{"u1", 8388608, 3, {0, 2}},
               R"({"have":[0,2],"partCount":3,"partSize":8388608,"size":20000000,"uploadId":"u1"})", d, status);
  // This reader accepts objects alone: the array form that shares allow is refused by type.
  // 4294967296 is one more than a u32 can hold and must be refused, not wrapped to 0. `have` may
  // be missing but not null, and its elements must be numbers.
  check_cases<UploadPlan>(
      {
          {"more members", R"({"uploadId":"u","partSize":1,"partCount":1,"size":1,"x":null})",
           R"({"partCount":1,"partSize":1,"uploadId":"u"})", ""},
          {"no count", R"({"uploadId":"u","partSize":1})", "", "missing field `partCount`"},
          {"positional", R"(["u",1,1])", "", "invalid type: sequence, expected struct UploadPlan"},
          {"count too wide", R"({"uploadId":"u","partSize":1,"partCount":4294967296})", "",
           "invalid value: integer `4294967296`, expected u32"},
          {"have of text", R"({"uploadId":"u","partSize":1,"partCount":1,"have":["0"]})", "",
           "invalid type: string \"0\", expected u32"},
          {"have null", R"({"uploadId":"u","partSize":1,"partCount":1,"have":null})", "",
           "invalid type: null, expected a sequence"},
      },
      d, start);
}

TEST(TagRecords, EachReplyWrittenAsTheHubAnswersAndReadBack) {
  const Decode<TagProfile> dp = decode_tag_profile;
  const Encode<TagProfile> ep = [](const TagProfile& p) { return json::Value(tag_profile_json(p)); };
  check_golden(TagProfile{true, "alice", true, false}, R"({"claimed":true,"enabled":false,"hasKey":true,"tag":"alice"})",
               dp, ep);
  // Only `claimed` is required. The two flags become false, and a missing tag, like a null one, is
  // written as null.
  check_cases<TagProfile>(
      {
          {"minimal", R"({"claimed":false})", R"({"claimed":false,"enabled":false,"hasKey":false,"tag":null})", ""},
          {"tag null", R"({"claimed":false,"tag":null})", R"({"claimed":false,"enabled":false,"hasKey":false,"tag":null})",
           ""},
          {"no claim", R"({"tag":"a"})", "", "missing field `claimed`"},
          {"claim as text", R"({"claimed":"yes"})", "", "invalid type: string \"yes\", expected a boolean"},
      },
      dp, ep);

  // `suggestions` is written when there are some and left out when the list is empty, so the
  // golden for a free name holds a single key. The reader turns the missing key back into an empty
  // list.
  const Decode<TagAvailability> da = decode_availability;
  const Encode<TagAvailability> ea = [](const TagAvailability& a) { return json::Value(availability_json(a)); };
  check_golden(TagAvailability{true, {}}, R"({"available":true})", da, ea);
  check_golden(TagAvailability{false, {"alice1", "alice_"}}, R"({"available":false,"suggestions":["alice1","alice_"]})",
               da, ea);
  check_cases<TagAvailability>({{"suggestion of a number", R"({"available":false,"suggestions":[1]})", "",
                                 "invalid type: integer `1`, expected a string"}},
                               da, ea);
  // Here, in contrast to the availability reply, an empty list is written out as [], although the
  // reader accepts its absence just the same.
  const Decode<std::vector<std::string>> ds = decode_suggestions;
  const Encode<std::vector<std::string>> es = [](const std::vector<std::string>& s) {
    return json::Value(suggestions_json(s));
  };
  check_golden(std::vector<std::string>{"a1"}, R"({"suggestions":["a1"]})", ds, es);
  check_cases<std::vector<std::string>>({{"absent", R"({})", R"({"suggestions":[]})", ""}}, ds, es);

  const Decode<TagSettings> dst = decode_settings;
  const Encode<TagSettings> est = [](const TagSettings& s) { return json::Value(settings_json(s)); };
  check_golden(TagSettings{true}, R"({"enabled":true})", dst, est);
  const Decode<TagResolution> dr = decode_resolution;
  const Encode<TagResolution> er = [](const TagResolution& r) { return json::Value(resolution_json(r)); };
  check_golden(TagResolution{"bob", "ab12"}, R"({"pubkey":"ab12","tag":"bob"})", dr, er);
  // A tag may resolve without a key: the missing `pubkey` is accepted and written as null. The tag
  // itself must be present.
  check_cases<TagResolution>({{"no key", R"({"tag":"bob"})", R"({"pubkey":null,"tag":"bob"})", ""},
                              {"no tag", R"({"pubkey":"k"})", "", "missing field `tag`"}},
                             dr, er);

  // This writer fills a string instead of returning a JSON value, so the encoder parses that
  // string to fit the helpers. What gets compared is therefore the parsed reply written again, and
  // the dereference relies on the writer having produced valid JSON.
  const Decode<ProfileKeyReply> dk = decode_profile_key_reply;
  const Encode<ProfileKeyReply> ek = [](const ProfileKeyReply& k) {
    std::string text;
    write_profile_key_reply(text, k.key, k.gen);
    return *json::parse(text);
  };
  // The parentheses matter: they ask for 64 copies of 'a'. With braces the same arguments would be
  // taken as a list of two characters.
  const std::string digits(64, 'a');
  check_golden(ProfileKeyReply{digits, 3}, R"({"gen":3,"key":")" + digits + R"("})", dk, ek);
  // The generation is an unsigned 32-bit number, so -1 is refused as a value. Neither member has a
  // default, and the short keys used here do not change which error is reported.
  check_cases<ProfileKeyReply>({{"no generation", R"({"key":"ab"})", "", "missing field `gen`"},
                                {"no key", R"({"gen":1})", "", "missing field `key`"},
                                {"negative generation", R"({"key":"ab","gen":-1})", "",
                                 "invalid value: integer `-1`, expected u32"}},
                               dk, ek);
}

TEST(TagRecords, ContactsOffersAndMessagesRoundTrip) {
  const Decode<std::vector<Wire>> dw = decode_contacts;
  const Encode<std::vector<Wire>> ew = [](const std::vector<Wire>& w) { return json::Value(contacts_json(w)); };
  // The reply is an array at the top level, with no object around it. The second contact has no
  // key, and its `pubkey` must appear as null, not vanish.
  check_golden(std::vector<Wire>{{"bob", "k", "trusted", 5, true}, {"eve", std::nullopt, "pendingIn", 6, false}},
               R"([{"online":true,"pubkey":"k","since":5,"state":"trusted","tag":"bob"},)"
               R"({"online":false,"pubkey":null,"since":6,"state":"pendingIn","tag":"eve"}])",
               dw, ew);
  // A tag alone is enough for a contact; the state becomes an empty text, the time 0 and the
  // contact counts as offline. An object in place of the list is refused even if it looks like one
  // contact.
  check_cases<std::vector<Wire>>(
      {
          {"minimal", R"([{"tag":"bob"}])", R"([{"online":false,"pubkey":null,"since":0,"state":"","tag":"bob"}])", ""},
          {"not a list", R"({"tag":"bob"})", "", "invalid type: map, expected a sequence"},
          {"since as text", R"([{"tag":"bob","since":"5"}])", "", "invalid type: string \"5\", expected i64"},
      },
      dw, ew);

  const Decode<Created> dc = decode_created;
  const Encode<Created> ec = [](const Created& c) { return json::Value(created_json(c)); };
  check_golden(Created{"o1", 99}, R"({"expiresAt":99,"offerId":"o1"})", dc, ec);
  // There is no default expiry: an offer reply without it is refused, where other records would
  // fill in 0.
  check_cases<Created>({{"no id", R"({"expiresAt":1})", "", "missing field `offerId`"},
                        {"no expiry", R"({"offerId":"o"})", "", "missing field `expiresAt`"}},
                       dc, ec);

  const Decode<TagOffers> doff = decode_offers;
  const Encode<TagOffers> eoff = [](const TagOffers& o) { return json::Value(offers_json(o)); };
  // The outgoing offers have an expiry of 0, which stands for none and leaves no key in the text
  // below. The pair also covers both states of `room`, one set and one written as null.
  const TagOffers full{{{"i1", "bob", "k", {{"a.txt", 3}}, 3, true, 10, 20}},
                       {{"o1", "eve", 7, "accepted", "room-1", 0}, {"o2", "eve", 8, "created", std::nullopt, 0}}};
  // Files inside an offer use the one-letter keys `n` and `s`, so {"a.txt", 3} becomes
  // {"n":"a.txt","s":3}.
  check_golden(full,
               R"({"incoming":[{"createdAt":10,"expiresAt":20,"files":[{"n":"a.txt","s":3}],"from":"bob",)"
               R"("fromKey":"k","id":"i1","isContact":true,"totalBytes":3}],)"
               R"("outgoing":[{"id":"o1","room":"room-1","state":"accepted","to":"eve","totalBytes":7},)"
               R"({"id":"o2","room":null,"state":"created","to":"eve","totalBytes":8}]})",
               doff, eoff);
  // Either list may be missing and then reads as empty, though both keys are always written. An
  // incoming offer needs `id` and `from`, an outgoing one `id` and `to`; the rest is filled in. An
  // error in a file, two levels down, still refuses the whole reply.
  check_cases<TagOffers>(
      {
          {"empty", R"({})", R"({"incoming":[],"outgoing":[]})", ""},
          {"minimal offers", R"({"incoming":[{"id":"i","from":"b"}],"outgoing":[{"id":"o","to":"e"}]})",
           R"({"incoming":[{"createdAt":0,"expiresAt":0,"files":[],"from":"b","fromKey":null,"id":"i",)"
           R"("isContact":false,"totalBytes":0}],)"
           R"("outgoing":[{"id":"o","room":null,"state":"","to":"e","totalBytes":0}]})",
           ""},
          {"incoming without sender", R"({"incoming":[{"id":"i"}]})", "", "missing field `from`"},
          {"bad file", R"({"incoming":[{"id":"i","from":"b","files":[{"n":1,"s":2}]}]})", "",
           "invalid type: integer `1`, expected a string"},
          {"negative total", R"({"outgoing":[{"id":"o","to":"e","totalBytes":-1}]})", "",
           "invalid value: integer `-1`, expected u64"},
      },
      doff, eoff);
  // An expiry the hub does not send today is still written when a record has one.
  EXPECT_EQ(json::to_string(json::Value(outgoing_offer_json(OutgoingOffer{"o", "e", 1, "created", std::nullopt, 9}))),
            R"({"expiresAt":9,"id":"o","room":null,"state":"created","to":"e","totalBytes":1})");

  const Decode<AcceptResult> dar = decode_accept_result;
  const Encode<AcceptResult> ear = [](const AcceptResult& a) { return json::Value(accept_result_json(a)); };
  check_golden(AcceptResult{"r", true}, R"({"room":"r","senderOnline":true})", dar, ear);
  const Decode<SentMessage> dsm = decode_sent_message;
  const Encode<SentMessage> esm = [](const SentMessage& m) { return json::Value(sent_message_json(m)); };
  check_golden(SentMessage{"m", 4}, R"({"id":"m","ts":4})", dsm, esm);
  // In the array form trailing members with a default may be left off, so ["m"] reads with time 0.
  // An empty array lacks the id and fails with length 0; a third value is one too many and fails
  // with a different message.
  check_cases<SentMessage>(
      {
          {"no time", R"({"id":"m"})", R"({"id":"m","ts":0})", ""},
          {"the id alone", R"(["m"])", R"({"id":"m","ts":0})", ""},
          {"no id", R"({"ts":4})", "", "missing field `id`"},
          {"empty array", R"([])", "", "invalid length 0, expected struct SentMessage with 2 elements"},
          {"three values", R"(["m",1,2])", "", "invalid length 3, expected fewer elements in array"},
      },
      dsm, esm);
  // The hub's reply text is read with repeated members refused.
  auto twice = json::read_record_text(R"({"id":"m","ts":1,"ts":2})", decode_sent_message);
  // The other cases go through json::parse and then the decoder; this one uses read_record_text,
  // the path on which the repeated key is reported together with its position.
  ASSERT_FALSE(twice);
  // The position points at the opening quote of the second `ts`: the first member and its comma
  // take 10 characters, the next one and its comma 7, so the repeated key begins at column 18.
  EXPECT_EQ(twice.error().text(), "duplicate field `ts` at line 1 column 18");

  const Decode<std::vector<ChatMessage>> dm = decode_messages;
  const Encode<std::vector<ChatMessage>> em = [](const std::vector<ChatMessage>& m) {
    return json::Value(messages_json(m));
  };
  // The direction is a flag in the record and a word in the text: true is written as "out", false
  // as "in".
  check_golden(std::vector<ChatMessage>{{"m1", 2, true, "hi", 3}, {"m2", 3, false, "yo", 4}},
               R"({"messages":[{"body":"hi","dir":"out","id":"m1","seq":2,"ts":3},)"
               R"({"body":"yo","dir":"in","id":"m2","seq":3,"ts":4}]})",
               dm, em);
  // Only the exact word "out" means outgoing; "OUT" and "out " read as incoming, while null is
  // refused. In the array form `body`, at index 3, is the first required value after the id, so
  // both ["m"] and ["m",1,"out"] fail with length 3, while [] fails at the id with length 0. Four
  // values suffice, since the time defaults to 0. The sequence is signed, so -1 is kept, and
  // 9223372036854775808, one past the largest i64, is refused.
  check_cases<std::vector<ChatMessage>>(
      {
          {"absent", R"({})", R"({"messages":[]})", ""},
          {"any other direction is incoming", R"({"messages":[{"id":"m","dir":"OUT","body":"b"}]})",
           R"({"messages":[{"body":"b","dir":"in","id":"m","seq":0,"ts":0}]})", ""},
          {"no body", R"({"messages":[{"id":"m"}]})", "", "missing field `body`"},
          {"no id", R"({"messages":[{"body":"b"}]})", "", "missing field `id`"},
          {"id and body only", R"({"messages":[{"id":"m","body":"b"}]})",
           R"({"messages":[{"body":"b","dir":"in","id":"m","seq":0,"ts":0}]})", ""},
          {"four values", R"({"messages":[["m",5,"out","b"]]})",
           R"({"messages":[{"body":"b","dir":"out","id":"m","seq":5,"ts":0}]})", ""},
          {"one value", R"({"messages":[["m"]]})", "", "invalid length 3, expected struct ChatMessage with 5 elements"},
          {"three values", R"({"messages":[["m",1,"out"]]})", "",
           "invalid length 3, expected struct ChatMessage with 5 elements"},
          {"no values", R"({"messages":[[]]})", "", "invalid length 0, expected struct ChatMessage with 5 elements"},
          {"six values", R"({"messages":[["m",1,"out","b",2,3]]})", "",
           "invalid length 6, expected fewer elements in array"},
          {"lowest sequence", R"({"messages":[{"id":"m","body":"b","seq":-1}]})",
           R"({"messages":[{"body":"b","dir":"in","id":"m","seq":-1,"ts":0}]})", ""},
          {"sequence past i64", R"({"messages":[{"id":"m","body":"b","seq":9223372036854775808}]})", "",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {"fractional time", R"({"messages":[{"id":"m","body":"b","ts":1.5}]})", "",
           "invalid type: floating point `1.5`, expected i64"},
          {"direction as null", R"({"messages":[{"id":"m","body":"b","dir":null}]})", "",
           "invalid type: null, expected a string"},
          {"trailing blank is incoming", R"({"messages":[{"id":"m","body":"b","dir":"out "}]})",
           R"({"messages":[{"body":"b","dir":"in","id":"m","seq":0,"ts":0}]})", ""},
          {"list as an object", R"({"messages":{"id":"m"}})", "", "invalid type: map, expected a sequence"},
          {"empty list", R"({"messages":[]})", R"({"messages":[]})", ""},
      },
      dm, em);
}

TEST(SendRecords, OpenAndSharedSendsRoundTrip) {
  const Decode<SendInfo> d = decode_send_info;
  const Encode<SendInfo> e = [](const SendInfo& s) { return json::Value(send_info_json(s)); };
  // The times follow the record's order of creation, expiry, completion, so the 15 that completes
  // the send comes after the 20 that ends it.
  const SendInfo shared{"s1", "Photos", "for you", 10, 20, 15, "t", "https://h/s/t", 2, 5, true, 3, 4096};
  check_golden(shared,
               R"({"bytes":4096,"completedAt":15,"createdAt":10,"downloads":2,"expiresAt":20,"files":3,)"
               R"("hasPassword":true,"id":"s1","maxDownloads":5,"message":"for you","name":"Photos","token":"t",)"
               R"("url":"https://h/s/t"})",
               d, e);
  // An open send has no token and no url yet; all six optional members are written as null, so the
  // set of keys is the same for open and shared sends.
  const std::string open = R"({"bytes":0,"completedAt":null,"createdAt":10,"downloads":0,"expiresAt":20,"files":0,)"
                           R"("hasPassword":false,"id":"s1","maxDownloads":null,"message":null,"name":null,)"
                           R"("token":null,"url":null})";
  // The counters and the password flag are required even at 0 or false: for sends the reader does
  // not fill them in, as the case without totals shows.
  const std::string required = R"("id":"s1","createdAt":10,"expiresAt":20,"downloads":0,"hasPassword":false,)"
                               R"("files":0,"bytes":0)";
  // Absent and null optional members must give the same record, hence the shared output. When both
  // totals are missing, `files` is named because it comes before `bytes`.
  check_cases<SendInfo>(
      {
          {"open", "{" + required + "}", open, ""},
          {"open with nulls", "{" + required + R"(,"name":null,"message":null,"completedAt":null,"token":null,)"
                              R"("url":null,"maxDownloads":null})",
           open, ""},
          {"no totals", R"({"id":"s1","createdAt":10,"expiresAt":20,"downloads":0,"hasPassword":false})", "",
           "missing field `files`"},
          {"url as number", "{" + required + R"(,"url":7})", "", "invalid type: integer `7`, expected a string"},
      },
      d, e);
}

TEST(SendRecords, TheStartAndTheListingCarryThePlansRules) {
  // The limits are given as storage, ingress, egress (1000, 2000, 3000) but written in
  // alphabetical order, so egress comes first in the text. The file size of 2147483648 is one more
  // than a signed 32-bit number can hold, so a narrower field would show.
  const SendRules rules{86400, {1000, 2000, 3000}, 2147483648, 604800};
  // Has no outer braces, so the same members can stand alone as a rules record or be appended to
  // the members of a listing.
  const std::string rule_text = R"("defaultTtlSecs":86400,"limits":{"egressBytes":3000,"ingressBytes":2000,)"
                                R"("storageBytes":1000},"maxFileBytes":2147483648,"maxTtlSecs":604800)";
  const Decode<SendRules> dr = decode_send_rules;
  const Encode<SendRules> er = [](const SendRules& r) { return json::Value(send_rules_json(r)); };
  check_golden(rules, "{" + rule_text + "}", dr, er);

  const Decode<SendStarted> ds = decode_send_started;
  const Encode<SendStarted> es = [](const SendStarted& s) { return json::Value(send_started_json(s)); };
  // The rules are spread among the start reply's own members and not nested under a key of their
  // own; only `limits` is an object inside it. The reader must collect them from the same level.
  check_golden(SendStarted{"ab", ".send/ab", 99, rules},
               R"({"defaultTtlSecs":86400,"expiresAt":99,"id":"ab","limits":{"egressBytes":3000,"ingressBytes":2000,)"
               R"("storageBytes":1000},"maxFileBytes":2147483648,"maxTtlSecs":604800,"path":".send/ab"})",
               ds, es);
  // A start reply without rules is refused at the first rule it looks for. The limits must be
  // complete as well: storage and ingress alone are not enough, even when they are 0.
  check_cases<SendStarted>(
      {
          {"no rules", R"({"id":"ab","path":".send/ab","expiresAt":99})", "", "missing field `defaultTtlSecs`"},
          {"limits short of a figure",
           R"({"id":"a","path":"p","expiresAt":1,"defaultTtlSecs":1,"limits":{"storageBytes":0,"ingressBytes":0},)"
           R"("maxFileBytes":0,"maxTtlSecs":1})",
           "", "missing field `egressBytes`"},
      },
      ds, es);

  const Decode<SendListing> dl = decode_send_listing;
  const Encode<SendListing> el = [](const SendListing& l) { return json::Value(send_listing_json(l)); };
  // The empty braces set every member that has no initialiser of its own to zero or empty. The
  // three assignments are then the only values that differ from the defaults.
  SendInfo one{};
  one.id = "s1";
  one.created_at = 10;
  one.expires_at = 20;
  const std::string one_text = R"({"bytes":0,"completedAt":null,"createdAt":10,"downloads":0,"expiresAt":20,"files":0,)"
                               R"("hasPassword":false,"id":"s1","maxDownloads":null,"message":null,"name":null,)"
                               R"("token":null,"url":null})";
  // The used bytes are a plain number in the record but sit in an object in the text, 512 becoming
  // "usage":{"bytes":512}. The rules are again spread over the top level.
  check_golden(SendListing{"free", {one}, 512, rules},
               R"({"defaultTtlSecs":86400,"limits":{"egressBytes":3000,"ingressBytes":2000,"storageBytes":1000},)"
               R"("maxFileBytes":2147483648,"maxTtlSecs":604800,"plan":"free","sends":[)" + one_text +
                   R"(],"usage":{"bytes":512}})",
               dl, el);
  // Both inputs carry the full rules, so the refusal can come only from the part under test. The
  // error from inside a send or from `usage` is passed up unchanged, without saying where it
  // arose.
  check_cases<SendListing>(
      {
          {"usage without bytes", R"({"plan":"free","sends":[],"usage":{},)" + rule_text + "}", "",
           "missing field `bytes`"},
          {"a send without its id", R"({"plan":"free","sends":[{"createdAt":1}],"usage":{"bytes":0},)" + rule_text + "}",
           "", "missing field `id`"},
      },
      dl, el);
}

// The offer decoders read as the hub's text arrives: a repeated key is refused by the text reader,
// everything else by the record; each case names the list it is given to and what it must yield.
TEST(TagRecords, OfferDecodersReadBothFormsAndRefuseEveryBadShape) {
  // Each lambda runs the text reader and the record's decoder in one step, so a failure of either
  // comes back as the same kind of result.
  const auto incoming = [](std::string_view text) { return json::read_record_text(text, decode_incoming_offers); };
  const auto outgoing = [](std::string_view text) { return json::read_record_text(text, decode_outgoing_offers); };
  const auto files = [](std::string_view text) { return json::read_record_text(text, decode_offer_files); };

  // The expected result when an offer gives nothing but its two required members: no key, no
  // files, zero totals and times, and not a contact. Three different spellings below must all
  // equal it.
  const IncomingOffer bare{"i", "b", std::nullopt, {}, 0, false, 0, 0};
  EXPECT_EQ(*incoming(R"([{"id":"i","from":"b"}])"), std::vector{bare});
  // In the array form everything after the second value may be left off, and it is filled in as
  // for the object form.
  EXPECT_EQ(*incoming(R"([["i","b"]])"), std::vector{bare});
  // A null key counts as no key, and an unknown member is skipped whole, however deeply its value
  // is nested.
  EXPECT_EQ(*incoming(R"([{"id":"i","from":"b","fromKey":null,"x":{"deep":[1,{"y":2}]}}])"), std::vector{bare});
  // All eight positions filled, in field order. The total is the largest u64, which would not
  // survive a signed or floating-point step on the way, and the two times are negative to show
  // that they are signed. The file inside is in array form too.
  EXPECT_EQ(*incoming(R"([["i","b","k",[["a",1]],18446744073709551615,true,-1,-2]])"),
            (std::vector<IncomingOffer>{{"i", "b", "k", {{"a", 1}}, UINT64_MAX, true, -1, -2}}));
  // An empty list is a valid reply and not an error.
  EXPECT_TRUE(incoming("[]")->empty());

  // Looser than Case: `error` need only occur somewhere in the message, so position details added
  // by the text reader do not have to be spelled out.
  struct Refused {
    std::string text;
    std::string error;  // a part of the reader's text
  };
  // The first three are not lists at all. Then come missing names (keys are case sensitive, so
  // `ID` is unknown), arrays one value too short or too long, a repeated key, and null or the
  // wrong type where a default would apply only to an absent member. The last two show that a good
  // first offer does not save a list with a bad one after it.
  const Refused incoming_refused[] = {
      {R"(null)", "expected a sequence"},
      {R"({"id":"i","from":"b"})", "expected a sequence"},
      {R"("offers")", "expected a sequence"},
      {R"([{"id":"i"}])", "missing field `from`"},
      {R"([{"from":"b"}])", "missing field `id`"},
      {R"([{"ID":"i","from":"b"}])", "missing field `id`"},
      {R"([["i"]])", "invalid length 1"},
      {R"([["i","b",null,[],0,false,0,0,1]])", "invalid length"},
      {R"([{"id":"i","from":"b","id":"j"}])", "duplicate field `id`"},
      {R"([{"id":"i","from":"b","files":null}])", "invalid type: null"},
      {R"([{"id":"i","from":"b","totalBytes":null}])", "invalid type: null"},
      {R"([{"id":"i","from":"b","totalBytes":-1}])", "expected u64"},
      {R"([{"id":"i","from":"b","totalBytes":1.5}])", "expected u64"},
      {R"([{"id":"i","from":"b","expiresAt":9223372036854775808}])", "expected i64"},
      {R"([{"id":"i","from":"b","isContact":1}])", "expected a boolean"},
      {R"([{"id":"i","from":"b","isContact":"true"}])", "expected a boolean"},
      {R"([{"id":"i","from":"b","files":[["a"]]}])", "invalid length 1"},
      {R"([{"id":"i","from":"b","files":[["a",1,2]]}])", "invalid length"},
      {R"([{"id":"i","from":"b"},{"id":"j"},{"id":"k","from":"c"}])", "missing field `from`"},
      {R"([{"id":"i","from":"b"},7])", "invalid type"},
  };
  for (const Refused& c : incoming_refused) {
    auto r = incoming(c.text);
    ASSERT_FALSE(r) << c.text;
    // A failure prints the input and the whole message, since these cases have no label to trace.
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << ": " << r.error().text();
  }

  // The defaults of an outgoing offer: total 0, empty state, no room and an expiry of 0.
  const OutgoingOffer sent{"o", "e", 0, "", std::nullopt, 0};
  EXPECT_EQ(*outgoing(R"([{"id":"o","to":"e"}])"), std::vector{sent});
  EXPECT_EQ(*outgoing(R"([["o","e"]])"), std::vector{sent});
  EXPECT_EQ(*outgoing(R"([{"id":"o","to":"e","room":null}])"), std::vector{sent});
  // Positions follow the record: id, receiver, total, state, room, expiry. The room "t#r" is kept
  // as it is, and the expiry may be negative.
  EXPECT_EQ(*outgoing(R"([["o","e",5,"accepted","t#r",-3]])"),
            (std::vector<OutgoingOffer>{{"o", "e", 5, "accepted", "t#r", -3}}));
  // Six values are the most an outgoing offer can have, so the third case, with seven, is refused.
  // `state` does not take null although `room` does: the room is optional, the state is a text
  // with a default.
  const Refused outgoing_refused[] = {
      {R"([{"id":"o"}])", "missing field `to`"},
      {R"([["o"]])", "invalid length 1"},
      {R"([["o","e",0,"",null,0,1]])", "invalid length"},
      {R"([{"id":"o","to":"e","state":null}])", "invalid type: null"},
      {R"([{"id":"o","to":"e","to":"f"}])", "duplicate field `to`"},
      {R"([{"id":"o","to":"e","expiresAt":9223372036854775808}])", "expected i64"},
  };
  for (const Refused& c : outgoing_refused) {
    auto r = outgoing(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << ": " << r.error().text();
  }

  // Compares the two forms with each other: the first position is `n`, the second is `s`.
  EXPECT_EQ(*files(R"([["a",12]])"), *files(R"([{"n":"a","s":12}])"));
  // The form is chosen for each element, so one list may mix objects and arrays.
  EXPECT_EQ(*files(R"([{"n":"a","s":1},["b",2]])"), (std::vector<TagFile>{{"a", 1}, {"b", 2}}));
  // A file has no defaults: both name and size are needed in either form, and a third value is
  // refused. A single file outside a list does not count as a list of one.
  for (const char* t : {R"([{"n":"a"}])", R"([["a"]])", R"([["a",1,2]])", R"({"n":"a","s":1})", "null"})
    EXPECT_FALSE(files(t)) << t;
  EXPECT_NE(files(R"([{"n":"a"}])").error().text().find("missing field `s`"), std::string::npos);
}

}  // namespace
}  // namespace quarn::records
