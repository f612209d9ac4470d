// The cloud records as the clients read them, in object and array form: which members are
// required and in what order they are named, the defaults of the others, where null is allowed,
// the shortest and longest array forms, and that one bad element fails a whole list.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json_list.hpp"
#include "signal/records/account.hpp"
#include "signal/records/listing.hpp"
#include "signal/records/package.hpp"
#include "signal/records/portal.hpp"
#include "signal/records/share.hpp"

namespace quarn::records {
namespace {

// A text read by a decoder: the record written again is `written`, or the decoder refuses it with
// exactly `error` (the parser's refusals, such as a repeated key, included).
struct Case {
  std::string text;
  std::string written;  // empty: refused
  std::string error;
};

template <class T>
void check(const std::vector<Case>& cases, const std::function<json::JsonResult<T>(const json::Value&)>& decode,
           const std::function<json::Value(const T&)>& encode) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_record_text(c.text, decode);
    if (c.written.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json::to_string(encode(*r)), c.written);
  }
}

template <class T>
std::function<json::JsonResult<std::vector<T>>(const json::Value&)> list_of(json::JsonResult<T> (*one)(const json::Value&)) {
  return [one](const json::Value& v) { return json::read_list(v, one); };
}

template <class T>
std::function<json::Value(const std::vector<T>&)> written_list(json::Object (*one)(const T&)) {
  return [one](const std::vector<T>& items) {
    json::Array out;
    for (const T& item : items) out.emplace_back(one(item));
    return json::Value(std::move(out));
  };
}

TEST(CloudRecords, EntriesKeepTheirOrderAndDefaults) {
  const std::string file0 = R"({"isDir":false,"name":"n","size":0})";
  const std::string timed = R"({"isDir":false,"modified":1600000000,"name":"n","size":5})";
  check<std::vector<Entry>>(
      {
          {R"([])", "[]", ""},
          {R"([{"name":"n","isDir":false}])", "[" + file0 + "]", ""},
          {R"([{"name":"d","isDir":true,"modified":null}])", R"([{"isDir":true,"name":"d","size":0}])", ""},
          {R"([{"name":"n","size":5,"isDir":false,"modified":1600000000}])", "[" + timed + "]", ""},
          {R"([["n",5,false,1600000000]])", "[" + timed + "]", ""},
          {R"([["n",0,false]])", "[" + file0 + "]", ""},
          {R"([{"name":"n","isDir":false,"modified":-1}])", R"([{"isDir":false,"modified":-1,"name":"n","size":0}])",
           ""},
          {R"([{"name":"n","size":5}])", "", "missing field `isDir`"},
          {R"([["n",5]])", "", "invalid length 2, expected struct Entry with 4 elements"},
          {R"([["n",5,false,1,2]])", "", "invalid length 5, expected fewer elements in array"},
          {R"([{"name":"n","isDir":false,"size":-1}])", "", "invalid value: integer `-1`, expected u64"},
          {R"([{"name":"n","isDir":false,"size":2.5}])", "", "invalid type: floating point `2.5`, expected u64"},
          {R"([{"name":"a","isDir":false},{"name":"b"}])", "", "missing field `isDir`"},
          {R"([{"name":"n","isDir":false,"name":"m"}])", "", "duplicate field `name`"},
          {R"([5])", "", "invalid type: integer `5`, expected struct Entry"},
          {R"(null)", "", "invalid type: null, expected a sequence"},
          {R"({})", "", "invalid type: map, expected a sequence"},
      },
      list_of(decode_entry), written_list(entry_json));
}

TEST(CloudRecords, AListingReadFromItsTextAcceptsAndRefusesWhatItsTreeDoes) {
  const std::string texts[] = {
      R"({"entries":[]})",
      R"({"path":"x","entries":[{"name":"a","isDir":false,"size":3},["b",0,true]],"more":{"deep":[1,{"x":null}]}})",
      R"([[{"name":"a","isDir":true}]])",
      R"({"entries":[{"name":"a","isDir":false}],"path":"x"} )",
      R"({})",
      R"({"entries":null})",
      R"({"entries":{}})",
      R"({"entries":[{"name":"a"}]})",
      R"({"entries":[{"name":"a","isDir":false},5]})",
      R"({"entries":[{"name":"a","isDir":false,"name":"b"}]})",
      R"({"entries":[],"entries":[]})",
      R"({"path":"a","path":"b","entries":[]})",
      R"({"entries":[]} x)",
      R"({"entries":[{"name":"a","isDir":false},]})",
      R"({"entries":[)",
      R"("entries")",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto from_tree = json::read_record_text(text, decode_listing);
    const auto from_text = decode_listing_text(text);
    ASSERT_EQ(from_text.has_value(), from_tree.has_value()) << (from_text ? from_tree.error().text() : from_text.error().text());
    if (from_tree) {
      EXPECT_EQ(*from_text, *from_tree);
    } else {
      EXPECT_EQ(from_text.error().code, from_tree.error().code);
    }
  }
  EXPECT_EQ(decode_listing_text(R"({"entries":[{"name":"a"}]})").error().text(), "missing field `isDir`");
  EXPECT_EQ(decode_listing_text(R"({"path":""})").error().text(), "missing field `entries`");
  EXPECT_EQ(decode_listing_text(R"({"entries":[],"entries":[]})").error().message, "duplicate field `entries`");
}

TEST(CloudRecords, AccountFiguresAreAllRequired) {
  check<Usage>(
      {
          {R"({"objects":0,"bytes":0})", R"({"bytes":0,"objects":0})", ""},
          {R"([0,0])", R"({"bytes":0,"objects":0})", ""},
          {R"([3,4])", R"({"bytes":4,"objects":3})", ""},
          {R"({"objects":1})", "", "missing field `bytes`"},
          {R"([1])", "", "invalid length 1, expected struct Usage with 2 elements"},
      },
      decode_usage, [](const Usage& u) { return json::Value(usage_json(u)); });
  check<Traffic>(
      {
          {R"({"month":"any text","ingress":1,"egress":2})", R"({"egress":2,"ingress":1,"month":"any text"})", ""},
          {R"(["2026-12",1,2])", R"({"egress":2,"ingress":1,"month":"2026-12"})", ""},
          {R"({"month":"m","ingress":1})", "", "missing field `egress`"},
          {R"({"month":null,"ingress":1,"egress":2})", "", "invalid type: null, expected a string"},
      },
      decode_traffic, [](const Traffic& t) { return json::Value(traffic_json(t)); });
  const std::string zero = R"({"egressBytes":0,"ingressBytes":0,"storageBytes":0})";
  check<CloudLimits>(
      {
          {R"({"storageBytes":0,"ingressBytes":0,"egressBytes":0})", zero, ""},
          {R"([0,0,0])", zero, ""},
          {R"([1,2,3])", R"({"egressBytes":3,"ingressBytes":2,"storageBytes":1})", ""},
          {R"({"storageBytes":0,"ingressBytes":0,"egressBytes":0,"extra":[1]})", zero, ""},
          {R"({"storageBytes":0,"ingressBytes":0})", "", "missing field `egressBytes`"},
          {R"([1,2])", "", "invalid length 2, expected struct CloudLimits with 3 elements"},
          {R"({"storageBytes":-1,"ingressBytes":0,"egressBytes":0})", "", "invalid value: integer `-1`, expected u64"},
          {R"({"storageBytes":1.5,"ingressBytes":0,"egressBytes":0})", "",
           "invalid type: floating point `1.5`, expected u64"},
      },
      decode_cloud_limits, [](const CloudLimits& l) { return json::Value(cloud_limits_json(l)); });
  const std::string status = R"({"limits":{"egressBytes":3,"ingressBytes":2,"storageBytes":1},"plan":"max",)"
                             R"("traffic":{"egress":6,"ingress":5,"month":"2026-12"},"usage":{"bytes":4,"objects":3}})";
  check<CloudStatus>(
      {
          {R"({"enabled":true,"traffic":["2026-12",5,6],"usage":[3,4],"limits":[1,2,3],"plan":"max"})", status, ""},
          {R"({"plan":"max","limits":[1,2,3],"usage":[3,4]})", "", "missing field `traffic`"},
          {R"({"plan":"max","limits":[1,2,3],"usage":[3,4],"traffic":["m",1]})", "",
           "invalid length 2, expected struct Traffic with 3 elements"},
      },
      decode_cloud_status, [](const CloudStatus& s) { return json::Value(cloud_status_json(s)); });
}

TEST(CloudRecords, SharesNeedTheirTenFirstValues) {
  const std::string object = R"("token":"t","url":"u","path":"p","isDir":false,"hasPassword":true,)"
                             R"("downloads":2,"createdAt":9,"revoked":false)";
  const std::string bare = R"({"createdAt":9,"downloads":2,"expiresAt":null,"hasPassword":true,"isDir":false,)"
                           R"("maxDownloads":null,"message":null,"name":null,"path":"p","revoked":false,"token":"t",)"
                           R"("url":"u"})";
  const std::string ten = R"("t","u","p",false,true,null,null,2,9,false)";
  check<std::vector<ShareInfo>>(
      {
          {R"([])", "[]", ""},
          {"[{" + object + "}]", "[" + bare + "]", ""},
          {"[{" + object + R"(,"name":null,"message":null,"expiresAt":null,"maxDownloads":null}])", "[" + bare + "]", ""},
          {"[[" + ten + "]]", "[" + bare + "]", ""},
          {R"([["t","u","p",false,true,5,-1,2,9,false,"N","M"]])",
           R"([{"createdAt":9,"downloads":2,"expiresAt":5,"hasPassword":true,"isDir":false,"maxDownloads":-1,)"
           R"("message":"M","name":"N","path":"p","revoked":false,"token":"t","url":"u"}])",
           ""},
          {R"([["t","u","p",false,true,null,null,2,9]])", "", "invalid length 9, expected struct ShareInfo with 12 elements"},
          {"[[" + ten + R"(,null,null,1]])", "", "invalid length 13, expected fewer elements in array"},
          {R"([{"token":"t","url":"u","path":"p","isDir":false,"downloads":2,"createdAt":9,"revoked":false}])", "",
           "missing field `hasPassword`"},
          {R"([{"token":"t","url":"u","path":"p","isDir":false,"hasPassword":true,"createdAt":9,"revoked":false}])", "",
           "missing field `downloads`"},
          {R"([{"token":"t","url":"u","path":"p","isDir":false,"hasPassword":true,"downloads":2,"revoked":false}])", "",
           "missing field `createdAt`"},
          {R"([{"token":"t","url":"u","path":"p","isDir":false,"hasPassword":true,"downloads":2,"createdAt":9}])", "",
           "missing field `revoked`"},
          {R"([{"token":"t","url":"u","path":"p","isDir":false,"hasPassword":true,"downloads":null,"createdAt":9,)"
           R"("revoked":false}])",
           "", "invalid type: null, expected i64"},
          // Letter case counts: "IsDir" is passed over like any unknown key, so `isDir` is missing.
          {R"([{"token":"t","url":"u","path":"p","IsDir":false,"hasPassword":true,"downloads":2,"createdAt":9,)"
           R"("revoked":false}])",
           "", "missing field `isDir`"},
          {"[{" + object + "},{}]", "", "missing field `token`"},
          {R"(null)", "", "invalid type: null, expected a sequence"},
      },
      list_of(decode_share_info), written_list(share_info_json));
}

TEST(CloudRecords, PortalsDefaultToOpenAndAskingForAnAddress) {
  const std::string required = R"("token":"t","url":"u","name":"n","destPath":"d")";
  const std::string bare = R"({"bytes":0,"createdAt":0,"destPath":"d","enabled":true,"expiresAt":null,)"
                           R"("hasPassword":false,"maxDailyBytes":0,"maxPackageBytes":0,"message":"","name":"n",)"
                           R"("notifyEmails":"","packages":0,"requireEmail":true,"revoked":false,"token":"t","url":"u"})";
  check<std::vector<Portal>>(
      {
          {R"([])", "[]", ""},
          {"[{" + required + "}]", "[" + bare + "]", ""},
          {R"([["t","u","n","","d"]])", "[" + bare + "]", ""},
          {R"([["t","u","n","m","d",false,true,1,2,"a@x",7,false,true,-5,3,4]])",
           R"([{"bytes":4,"createdAt":-5,"destPath":"d","enabled":false,"expiresAt":7,"hasPassword":true,)"
           R"("maxDailyBytes":2,"maxPackageBytes":1,"message":"m","name":"n","notifyEmails":"a@x","packages":3,)"
           R"("requireEmail":false,"revoked":true,"token":"t","url":"u"}])",
           ""},
          {R"([["t","u","n",""]])", "", "invalid length 4, expected struct Portal with 16 elements"},
          {R"([{"token":"t","url":"u","name":"n"}])", "", "missing field `destPath`"},
          {R"([{"url":"u","destPath":"d"}])", "", "missing field `token`"},
          {"[{" + required + R"(,"message":null}])", "", "invalid type: null, expected a string"},
          {"[{" + required + R"(,"notifyEmails":null}])", "", "invalid type: null, expected a string"},
          {"[{" + required + R"(,"enabled":null}])", "", "invalid type: null, expected a boolean"},
          {"[{" + required + R"(,"maxDailyBytes":-5}])", "", "invalid value: integer `-5`, expected u64"},
          {"[{" + required + R"(,"token":"again"}])", "", "duplicate field `token`"},
          {"[{" + required + R"(},{"token":"t"}])", "", "missing field `url`"},
      },
      list_of(decode_portal), written_list(portal_json));
}

TEST(CloudRecords, PackagesNeedAnIdAPortalAndAStatus) {
  const std::string bare = R"({"bytes":0,"completedAt":null,"createdAt":0,"declaredBytes":0,"declaredFiles":0,)"
                           R"("error":null,"files":0,"folder":null,"id":"p","message":null,"packageName":null,)"
                           R"("path":null,"portalName":"","portalToken":"t","senderEmail":null,"senderName":null,)"
                           R"("status":"complete","tag":null})";
  auto with_status = [&bare](std::string_view word) {
    std::string s = bare;
    const std::string_view at = R"("status":"complete")";
    return s.replace(s.find(at), at.size(), fmt::format(R"("status":"{}")", word));
  };
  check<std::vector<Package>>(
      {
          {R"([])", "[]", ""},
          {R"([{"id":"p","portalToken":"t","status":"complete"}])", "[" + bare + "]", ""},
          {R"([{"id":"p","portalToken":"t","status":"pending"}])", "[" + with_status("other") + "]", ""},
          {R"([{"id":"p","portalToken":"t","status":"Complete"}])", "[" + with_status("other") + "]", ""},
          {R"([{"id":"p","portalToken":"t","status":{"abandoned":null}}])", "[" + with_status("abandoned") + "]", ""},
          {R"([["p","t","",null,null,null,null,null,null,null,"complete"]])", "[" + bare + "]", ""},
          // The array form puts the folder's name before the package's place.
          {R"([["p","t","In",null,null,null,null,null,"Q3","Requests/In/Q3","uploading",null,1,2,3,4,5,6]])",
           R"([{"bytes":2,"completedAt":6,"createdAt":5,"declaredBytes":4,"declaredFiles":3,"error":null,"files":1,)"
           R"("folder":"Q3","id":"p","message":null,"packageName":null,"path":"Requests/In/Q3","portalName":"In",)"
           R"("portalToken":"t","senderEmail":null,"senderName":null,"status":"uploading","tag":null}])",
           ""},
          {R"([["p","t","",null,null,null,null,null,null,null]])", "",
           "invalid length 10, expected struct Package with 18 elements"},
          {R"([{"id":"p","portalToken":"t"}])", "", "missing field `status`"},
          {R"([{"id":"p","portalToken":"t","status":null}])", "", "invalid type: null, expected enum PackageStatus"},
          {R"([{"id":"p","portalToken":"t","status":3}])", "", "invalid type: integer `3`, expected enum PackageStatus"},
          {R"([{"id":"p","portalToken":"t","status":{}}])", "", "invalid length 0, expected map with a single key"},
          {R"([{"id":"p","portalToken":"t","status":{"complete":1}}])", "",
           "invalid type: integer `1`, expected unit variant"},
          {R"([{"id":"p","portalToken":"t","status":{"complete":null,"abandoned":null}}])", "",
           "invalid length 2, expected map with a single key"},
          {R"([{"id":"p","portalToken":"t","status":"complete","portalName":null}])", "",
           "invalid type: null, expected a string"},
          {R"([{"id":"p","portalToken":"t","status":"complete"},{"id":"q","status":"complete"}])", "",
           "missing field `portalToken`"},
          {R"({"packages":[]})", "", "invalid type: map, expected a sequence"},
      },
      decode_packages, [](const std::vector<Package>& p) { return json::Value(packages_json(p)); });
}

}  // namespace
}  // namespace quarn::records
