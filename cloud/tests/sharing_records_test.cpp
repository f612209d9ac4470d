// The brand and package records read from the hub's answers, the logo upload's request byte for
// byte with its local refusals, and the packages-since listing, against the recording server.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/brand.hpp"
#include "cloud/packages.hpp"
#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::cloud {
namespace {

using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Checks how brand and package records are decoded, both straight from JSON text and through
// requests to a recording server. The fixture's server answers package listings with one fixed
// package and every other target with this brand record, so decoded results can be compared with
// known values. Its request log shows what was sent, and an unchanged count shows that a refused
// logo never left the client.
constexpr const char* BRAND = R"({"allowed":true,"name":"Acme","hasLogo":true,"logoMime":"image/png","logoBytes":4,"updatedAt":7})";

// The value of a header as sent, matched without regard to case; empty when absent.
std::string field(const RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.fields) {
    if (k.size() != name.size()) continue;
    bool same = true;
    // Only the header's own name is lowered, so callers must pass the name in lower case. The
    // length check before the loop keeps the index inside both strings.
    for (std::size_t i = 0; i < k.size(); ++i) same = same && std::tolower(static_cast<unsigned char>(k[i])) == name[i];
    if (same) return v;
  }
  return {};
}

class SharingRecordsTest : public test::CloudTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // The port is known only once the server runs, so the client is built here rather than with
    // the member.
    client_ = client_for(fmt::format("http://127.0.0.1:{}/storage", server_.port()));
  }

  RecordingServer server_{[](const RecordedRequest& r) {
    if (r.target.starts_with("/storage/portals/packages"))
      return RecordedReply{200, {}, R"({"now":99,"packages":[{"id":"p","portalToken":"t","portalName":"n",)"
                                    R"("status":"complete","files":1,"bytes":2,"declaredFiles":1,"declaredBytes":2,"createdAt":3}]})"};
    return RecordedReply{200, {}, BRAND};
  }};
  CloudClient client_;
};

TEST(SharingRecords, PackagesDecodeStrictlyWithOptionalMembers) {
  // The shared members stop short of the status and the closing brace, so each row adds its own
  // ending; closing it at once gives the missing status case.
  const std::string base = R"("id":"p","portalToken":"t","portalName":"n","files":1,"bytes":2,"declaredFiles":3,)"
                           R"("declaredBytes":4,"createdAt":-5)";
  // The error is matched as a prefix, and the status is compared only for rows that decode.
  struct Row {
    std::string record;
    PackageStatus status = PackageStatus::Other;
    std::string error;  // empty: decodes
  };
  // An unknown status word decodes as Other, but a status of another type is an error. Optional
  // members may be null or absent, yet a wrong type in one still fails the decode, and the unknown
  // member x is ignored. A files count of -1 is refused, while a createdAt of -5 is kept because
  // times may be negative.
  const std::vector<Row> rows = {
      {"{" + base + R"(,"status":"uploading"})", PackageStatus::Uploading},
      {"{" + base + R"(,"status":"complete","senderName":null,"path":null,"completedAt":null,"error":null,"x":1})",
       PackageStatus::Complete},
      {"{" + base + R"(,"status":"abandoned"})", PackageStatus::Abandoned},
      {"{" + base + R"(,"status":"paused"})", PackageStatus::Other},
      {"{" + base + "}", PackageStatus::Other, "missing field `status`"},
      {"{" + base + R"(,"status":1})", PackageStatus::Other, "invalid type: integer `1`, expected enum PackageStatus"},
      {R"({"id":"p","portalToken":"t","portalName":"n","files":-1,"bytes":2,"declaredFiles":3,"declaredBytes":4,)"
       R"("createdAt":-5,"status":"complete"})",
       PackageStatus::Other, "invalid value"},
      {"{" + base + R"(,"status":"complete","completedAt":"6"})", PackageStatus::Other, "invalid type"},
      {"{" + base + R"(,"status":"complete","tag":3})", PackageStatus::Other, "invalid type"},
      {R"({"id":"p","status":"complete"})", PackageStatus::Other, "missing field `portalToken`"},
  };
  for (const auto& row : rows) {
    auto v = json::parse("[" + row.record + "]");
    ASSERT_TRUE(v) << row.record;
    auto packages = decode_packages(*v);
    ASSERT_EQ(packages.has_value(), row.error.empty()) << row.record;
    if (!packages) {
      EXPECT_TRUE(packages.error().text().starts_with(row.error)) << packages.error().text();
      continue;
    }
    ASSERT_EQ(packages->size(), 1u);
    EXPECT_EQ((*packages)[0].status, row.status);
    EXPECT_EQ((*packages)[0].created_at, -5);
    EXPECT_EQ((*packages)[0].declared_files, 3u);
  }
  auto full = json::parse(R"([{"id":"p","portalToken":"t","portalName":"n","senderName":"s","senderEmail":"e",)"
                          R"("packageName":"k","message":"m","tag":"g","path":"a/b","folder":"f","status":"complete",)"
                          R"("error":"x","files":1,"bytes":2,"declaredFiles":3,"declaredBytes":4,"createdAt":5,"completedAt":6}])");
  ASSERT_TRUE(full);
  auto decoded = decode_packages(*full);
  ASSERT_TRUE(decoded);
  // The values are matched by position, so this list must follow the member order of Package. Each
  // text and number is different, so two swapped members would show.
  const Package expected{"p", "t", "n", "s", "e", "k", "m", "g", "a/b", "f", PackageStatus::Complete, "x", 1, 2, 3, 4, 5, 6};
  EXPECT_EQ((*decoded)[0], expected);
  // The top level must be an array; an empty object is an error, not an empty list.
  EXPECT_FALSE(decode_packages(json::Value(json::Object())));
}

TEST_F(SharingRecordsTest, TheLogoGoesWithItsTypeAndSizeOrNotAtAll) {
  // The escape ends before the P, which is not a hex digit, so the logo is four bytes long and the
  // size header must read 4. The blanks around the type must be gone from the header sent.
  auto sent = run(upload_brand_logo(client_, "\x89PNG", " image/png "));
  ASSERT_TRUE(sent) << sent.error().display();
  // These values come from the server's fixed record, not from the upload.
  EXPECT_EQ(*sent, (Branding{true, "Acme", true, "image/png", 4, 7}));
  ASSERT_EQ(server_.requests().size(), 1u);
  const RecordedRequest r = server_.requests()[0];
  EXPECT_EQ(r.method + " " + r.target, "PUT /storage/branding/logo");
  EXPECT_EQ(field(r, "content-type"), "image/png");
  EXPECT_EQ(field(r, "x-quarn-size"), "4");
  EXPECT_EQ(field(r, "authorization"), std::string("Bearer ") + test::TEST_TOKEN);
  EXPECT_EQ(r.body, "\x89PNG");

  struct Row {
    std::string bytes, mime, error;
  };
  // An empty type leaves two spaces in the message. One byte over the limit rounds to the same
  // 524.3 KB as the limit itself, so both figures look equal.
  const std::vector<Row> rows = {
      {"GIF8", "image/gif", "unsupported image type image/gif (use PNG, JPEG or WebP)"},
      {"x", "", "unsupported image type  (use PNG, JPEG or WebP)"},
      {std::string(LOGO_MAX_BYTES + 1, 'x'), "image/webp", "logo too large (524.3 KB; max 524.3 KB)"},
  };
  for (const auto& row : rows) {
    auto refused = run(upload_brand_logo(client_, row.bytes, row.mime));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), row.error);
  }
  // Still only the first upload: all three refusals were made before anything was sent.
  EXPECT_EQ(server_.requests().size(), 1u);
  // A logo of exactly the maximum size is accepted, so the limit is inclusive.
  EXPECT_TRUE(run(upload_brand_logo(client_, std::string(LOGO_MAX_BYTES, 'x'), "image/jpeg")));
}

TEST_F(SharingRecordsTest, PackagesSinceAskForTheGivenTime) {
  auto listed = run(list_packages_since(client_, 42));
  ASSERT_TRUE(listed) << listed.error().display();
  // The time returned is the hub's own from the reply, not the 42 that was asked for.
  EXPECT_EQ(listed->now, 99);
  ASSERT_EQ(listed->packages.size(), 1u);
  EXPECT_EQ(listed->packages[0].id, "p");
  EXPECT_EQ(server_.requests().back().target, "/storage/portals/packages?since=42");
}

}  // namespace
}  // namespace quarn::cloud
