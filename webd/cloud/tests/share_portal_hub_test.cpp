// The share, portal, package and brand routes against the real hub program with PostgreSQL and an
// s3rver bucket: links made, listed, changed and revoked and opened on the hub's own share page;
// packages sent through a portal's public routes as a sender's browser sends them, listed and
// deleted, where only the hub's folder for the package may go; the brand refused on a free plan
// and, on a paid one, named and given a logo that is fetched back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "webd/cloud/tests/cloud_transfer_fixture.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;

// The tests drive two sides of one running hub: the owner's side through the daemon's /api/cloud
// routes, and the visitor's side through plain HTTP requests sent straight to the hub. What one
// side does is then checked from the other, as when a link made by the owner is opened by a
// visitor, or a package sent by a visitor is listed for the owner. start() comes first in each
// test, since the hub's port and the daemon are used by all later steps.
struct HubReply {
  int status = 0;
  std::string body;
};

class SharingHub : public test::CloudTransferHub {
 protected:
  // One request to the hub as a browser without the owner's sign-in makes it.
  HubReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    // Content-Length counts the bytes of the body. The JSON content type is sent with every
    // request, also when the body is a file's raw contents.
    const std::string raw = hub::testing::http_request(
        *hub_->port, fmt::format("{} {} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nContent-Type: application/json"
                                 "\r\nContent-Length: {}\r\n\r\n{}",
                                 method, target, body.size(), body));
    HubReply r;
    // In "HTTP/1.1 200 OK" the code is the three characters from position 9. A reply too short to
    // hold one leaves the status at 0, and a reply without the blank line leaves the body empty.
    if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
    if (const auto at = raw.find("\r\n\r\n"); at != std::string::npos) r.body = raw.substr(at + 4);
    return r;
  }

  // Text that is not a JSON object fails the test but does not stop it; the caller gets an empty
  // object, in which str() and raw() then find nothing.
  json::Object object(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v && v->as_object()) << text;
    return v && v->as_object() ? *v->as_object() : json::Object();
  }
  static std::string str(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    return v && v->as_string() ? *v->as_string() : std::string("<none>");
  }
  // Gives the member as JSON text: true is "true", null is "null", and a string keeps its quotes.
  // That is why texts are compared through str() and the other values through this.
  static std::string raw(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    return v ? json::to_string(*v) : std::string("<absent>");
  }
  // The items of `list` in `reply` by their `key`.
  std::map<std::string, json::Object> by(const std::string& reply, std::string_view list, std::string_view key) {
    std::map<std::string, json::Object> out;
    const json::Object o = object(reply);
    EXPECT_EQ(raw(o, "ok"), "true") << reply;
    if (const auto* items = o.find(list); items && items->as_array())
      for (const auto& item : *items->as_array()) out[str(*item.as_object(), key)] = *item.as_object();
    return out;
  }

  // A package of one file sent through the portal and completed; its id.
  std::string send(const std::string& portal, const std::string& sender_fields, const std::string& bytes) {
    const HubReply made = call("POST", "/storage/p/" + portal + "/package",
                               fmt::format(R"({{"files":[{{"path":"a.txt","size":{}}}]{}}})", bytes.size(), sender_fields));
    EXPECT_EQ(made.status, 200) << made.body;
    const json::Object m = object(made.body);
    const std::string id = str(m, "packageId"), grant = str(m, "grant");
    const HubReply stored =
        call("PUT", fmt::format("/storage/p/{}/file?pkg={}&grant={}&path=a.txt", portal, id, grant), bytes);
    EXPECT_EQ(stored.status, 200) << stored.body;
    const HubReply done =
        call("POST", fmt::format("/storage/p/{}/package/{}/complete", portal, id), R"({"grant":")" + grant + R"("})");
    EXPECT_EQ(done.status, 200) << done.body;
    return id;
  }

  // Every file the object server holds, metadata included: what must not change when nothing is
  // deleted.
  std::set<std::string> stored_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(s3_->data_dir()))
      if (e.is_regular_file()) out.insert(e.path().string());
    return out;
  }
};

TEST_F(SharingHub, ShareLinksAreCreatedListedChangedRevokedAndOpenOnTheHubsPage) {
  start();
  put("docs/report.pdf", "pdf bytes");
  const json::Object file = object(post(
      "share", R"({"path":"docs/report.pdf","password":"pw","name":"  Quarterly ","maxDownloads":5,"expiresSecs":3600})"));
  ASSERT_EQ(raw(file, "ok"), "true");
  const std::string token = str(file, "token");
  EXPECT_TRUE(str(file, "url").ends_with("/s/" + token)) << str(file, "url");
  // Blank or zero settings mean none: the password "  " leaves the folder's link open and
  // maxDownloads 0 is listed as null below.
  const json::Object folder = object(post("share", R"({"path":"docs/","dir":true,"password":"  ","maxDownloads":0})"));
  const std::string folder_token = str(folder, "token");
  ASSERT_NE(folder_token, "<none>");

  auto listed = by(daemon_->client().get("/api/cloud/shares").body, "shares", "token");
  ASSERT_EQ(listed.size(), 2u);
  // A reference into the map, valid only until `listed` is assigned again further down; read the
  // entry anew after that.
  const json::Object& shared = listed[token];
  EXPECT_EQ(str(shared, "displayName"), "Quarterly");
  EXPECT_EQ(str(shared, "name"), "Quarterly");
  EXPECT_EQ(raw(shared, "hasPassword"), "true");
  EXPECT_EQ(raw(shared, "maxDownloads"), "5");
  // The JSON parser may hold a whole number as signed or as unsigned, and either will do. Only the
  // presence of an expiry is checked, since its value depends on the clock.
  EXPECT_TRUE(shared.find("expiresAt")->as_int() || shared.find("expiresAt")->as_uint());
  EXPECT_EQ(raw(shared, "revoked"), "false");
  EXPECT_EQ(str(shared, "url"), str(file, "url"));
  // The display name is the last part of the path without its slash, so "docs/" is shown as
  // "docs".
  EXPECT_EQ(str(listed[folder_token], "displayName"), "docs");
  EXPECT_EQ(raw(listed[folder_token], "hasPassword"), "false");
  EXPECT_EQ(raw(listed[folder_token], "maxDownloads"), "null");
  EXPECT_EQ(raw(listed[folder_token], "isDir"), "true");

  // The link opens on the hub's share page with its password, and not without it.
  EXPECT_NE(call("GET", "/storage/s/" + token + "/meta").status, 200);
  const HubReply meta = call("GET", "/storage/s/" + token + "/meta?p=pw");
  EXPECT_EQ(meta.status, 200) << meta.body;

  // In an update these values clear what was set: the blank name falls back to the file's own, the
  // empty password opens the link, and 0 lifts the download limit. The visitor's request without a
  // password now succeeds.
  EXPECT_EQ(post("share-update", fmt::format(R"({{"token":"{}","name":"   ","password":"","maxDownloads":0}})", token)),
            R"({"ok":true})");
  listed = by(daemon_->client().get("/api/cloud/shares").body, "shares", "token");
  EXPECT_EQ(str(listed[token], "displayName"), "report.pdf");
  EXPECT_EQ(raw(listed[token], "hasPassword"), "false");
  EXPECT_EQ(raw(listed[token], "maxDownloads"), "null");
  EXPECT_EQ(call("GET", "/storage/s/" + token + "/meta").status, 200);

  EXPECT_EQ(post("share-revoke", fmt::format(R"({{"token":"{}"}})", token)), R"({"ok":true})");
  listed = by(daemon_->client().get("/api/cloud/shares").body, "shares", "token");
  // A revoked link stays in the list, marked as such, but no longer opens. Changing it gives the
  // same 404 as a token that never existed.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(raw(listed[token], "revoked"), "true");
  EXPECT_NE(call("GET", "/storage/s/" + token + "/meta").status, 200);
  EXPECT_EQ(post("share-update", fmt::format(R"({{"token":"{}","name":"x"}})", token)),
            R"({"error":"404: no such share","ok":false,"status":404})");
  EXPECT_EQ(post("share-revoke", R"({"token":"no-such"})"), R"({"error":"404: no such share","ok":false,"status":404})");
}

TEST_F(SharingHub, PortalPackagesAreListedAndDeletedOnlyWithTheirOwnFolder) {
  start();
  // The address is made optional so that Bob's package below, which has none, is accepted.
  const json::Object made = object(post("portals/create", R"({"name":" Invoices ","requireEmail":false})"));
  ASSERT_EQ(raw(made, "ok"), "true") << raw(made, "error");
  const std::string portal = str(made, "token");
  auto portals = by(daemon_->client().get("/api/cloud/portals").body, "portals", "token");
  ASSERT_EQ(portals.size(), 1u);
  EXPECT_EQ(str(portals[portal], "name"), "Invoices");
  EXPECT_EQ(raw(portals[portal], "open"), "true");
  EXPECT_EQ(raw(portals[portal], "requireEmail"), "false");

  // Ann's blank name makes the daemon show her address as the sender, while Bob is shown by name.
  const std::string ann = send(portal, R"(,"senderName":"   ","email":"ann@example.com")", "hello");
  const std::string bob = send(portal, R"(,"senderName":"Bob")", "world");
  const auto since = object(daemon_->client().get("/api/cloud/portals/packages").body);
  EXPECT_TRUE(since.find("now") && since.find("now")->is_number());
  auto packages = by(daemon_->client().get("/api/cloud/portals/packages?since=0").body, "packages", "id");
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(str(packages[ann], "sender"), "ann@example.com");
  EXPECT_EQ(str(packages[bob], "sender"), "Bob");
  EXPECT_EQ(str(packages[ann], "status"), "complete");
  EXPECT_EQ(str(packages[ann], "portalName"), "Invoices");
  const std::string ann_folder = str(packages[ann], "path");
  const std::string bob_folder = str(packages[bob], "path");
  ASSERT_TRUE(ann_folder.starts_with("Requests/Invoices/")) << ann_folder;
  // The deletion checks below rest on this: each package has a folder of its own, so Bob's path is
  // a real folder that is wrong for Ann's package.
  ASSERT_NE(ann_folder, bob_folder);
  EXPECT_EQ(by(post("portals/packages", fmt::format(R"({{"token":"{}"}})", portal)), "packages", "id").size(), 2u);

  // Another folder than the package's own, or the top, takes nothing with it.
  const auto bob_files = listed(bob_folder);
  // Entries read as name and size, and "world" has five bytes.
  EXPECT_NE(std::find(bob_files.begin(), bob_files.end(), "a.txt:5"), bob_files.end());
  // Taken after both packages are complete and before the first refused deletion, so that an equal
  // set afterwards proves nothing was removed.
  const auto before = stored_files();
  // The top, the other package's folder and the parent of both: the last two exist, and the parent
  // even contains the right folder, yet only an exact match may pass.
  for (const std::string& path : {std::string("/"), bob_folder, std::string("Requests/Invoices")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(post("portals/package-delete", fmt::format(R"({{"id":"{}","path":"{}"}})", ann, path)),
              R"({"error":"path is not this package's folder","ok":false})");
  }
  EXPECT_EQ(stored_files(), before);
  EXPECT_EQ(by(daemon_->client().get("/api/cloud/portals/packages").body, "packages", "id").size(), 2u);

  // Its own folder goes with the record; the other package keeps both.
  EXPECT_EQ(post("portals/package-delete", fmt::format(R"({{"id":"{}","path":" {} "}})", ann, ann_folder)),
            R"({"ok":true})");
  packages = by(daemon_->client().get("/api/cloud/portals/packages").body, "packages", "id");
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_TRUE(packages.contains(bob));
  EXPECT_EQ(listed(bob_folder), bob_files);
  const auto parent = listed("Requests/Invoices");
  EXPECT_EQ(parent.size(), 1u) << fmt::format("{}", fmt::join(parent, " "));
  // Only a smaller number is asked for, because the object server keeps metadata files next to the
  // data and one deleted file takes more than one of them along.
  EXPECT_LT(stored_files().size(), before.size());
  // The record alone, the files left where they are.
  EXPECT_EQ(post("portals/package-delete", fmt::format(R"({{"id":"{}"}})", bob)), R"({"ok":true})");
  EXPECT_TRUE(by(daemon_->client().get("/api/cloud/portals/packages").body, "packages", "id").empty());
  EXPECT_EQ(listed(bob_folder), bob_files);

  // Switched off, changed, copied and deleted.
  EXPECT_EQ(post("portals/enable", fmt::format(R"({{"token":"{}","enabled":false}})", portal)), R"({"ok":true})");
  EXPECT_EQ(post("portals/update", fmt::format(R"({{"token":"{}","message":"  hi  "}})", portal)), R"({"ok":true})");
  portals = by(daemon_->client().get("/api/cloud/portals").body, "portals", "token");
  EXPECT_EQ(raw(portals[portal], "open"), "false");
  EXPECT_EQ(raw(portals[portal], "enabled"), "false");
  EXPECT_EQ(str(portals[portal], "message"), "hi");
  // The copy gets a token and a link of its own, so deleting it must leave the first portal in
  // place.
  const json::Object copy = object(post("portals/duplicate", fmt::format(R"({{"token":"{}"}})", portal)));
  ASSERT_EQ(raw(copy, "ok"), "true");
  EXPECT_NE(str(copy, "token"), portal);
  EXPECT_TRUE(str(copy, "url").ends_with(str(copy, "token"))) << str(copy, "url");
  EXPECT_EQ(post("portals/delete", fmt::format(R"({{"token":"{}"}})", str(copy, "token"))), R"({"ok":true})");
  portals = by(daemon_->client().get("/api/cloud/portals").body, "portals", "token");
  // A deleted portal stays in the list like a revoked link does: there are still two, and the copy
  // is now revoked and no longer open.
  ASSERT_EQ(portals.size(), 2u);
  EXPECT_EQ(raw(portals[str(copy, "token")], "revoked"), "true");
  EXPECT_EQ(raw(portals[str(copy, "token")], "open"), "false");
}

TEST_F(SharingHub, TheBrandIsRefusedOnAFreePlanAndItsLogoComesBackAsStored) {
  start();
  // Signs in as an account on the free plan. The second sign-in further down replaces it with a
  // premium one, so the order of the two halves matters.
  test::sign_in(test::account_token(hub_->key, hub_->issuer, cloud::test::HUB_AUDIENCE, "webd-free", "free"),
                hub_->issuer);
  const json::Object free = object(daemon_->client().get("/api/cloud/branding").body);
  EXPECT_EQ(raw(free, "allowed"), "false");
  const json::Object refused = object(post("branding", R"({"name":"Acme"})"));
  EXPECT_EQ(raw(refused, "status"), "403");
  EXPECT_TRUE(str(refused, "error").starts_with("403: ")) << str(refused, "error");

  test::sign_in(test::account_token(hub_->key, hub_->issuer, cloud::test::HUB_AUDIENCE, SUB, "premium"), hub_->issuer);
  EXPECT_EQ(daemon_->client().get("/api/cloud/branding/logo").status, 404);
  const json::Object named = object(post("branding", R"({"name":"  Acme  "})"));
  EXPECT_EQ(str(named, "name"), "Acme");
  EXPECT_EQ(raw(named, "allowed"), "true");
  // A PNG head the hub reads the picture's size from.
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; };
  // The length 16 is given because the literal contains zero bytes: 8 of signature, 4 for the
  // chunk length 13, and 4 for the name IHDR. Width 64 and height 32 follow, then nine zero bytes
  // for the rest of the chunk and its checksum, 33 in all.
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(64) + be32(32) + std::string(9, '\0');
  // Fills the picture up to 200 bytes, the number expected back as logoBytes. The filler is not
  // image data, so this works only as long as the hub reads no further than the head.
  png.resize(200, '\x07');
  // The mixed case is deliberate input: the type has to come back as image/png, both in the brand
  // and when the picture is fetched.
  const auto uploaded = daemon_->client().send("POST", "/api/cloud/branding/logo", png, "image/PNG");
  const json::Object logo = object(uploaded.body);
  EXPECT_EQ(raw(logo, "hasLogo"), "true") << uploaded.body;
  EXPECT_EQ(raw(logo, "logoBytes"), "200");
  EXPECT_EQ(str(logo, "logoMime"), "image/png");
  const auto fetched = daemon_->client().get("/api/cloud/branding/logo?v=1");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_TRUE(fetched.body == png);
  EXPECT_EQ(fetched.header("content-type").value_or(""), "image/png");
  EXPECT_EQ(fetched.header("cache-control").value_or(""), "no-store");
  // Removing the logo must leave the name alone, and fetching the picture afterwards has to give
  // the same 404 as before the first upload.
  const json::Object removed = object(post("branding/logo-delete", "{}"));
  EXPECT_EQ(raw(removed, "hasLogo"), "false");
  EXPECT_EQ(str(removed, "name"), "Acme");
  const auto gone = daemon_->client().get("/api/cloud/branding/logo");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"no logo","ok":false,"status":404})");
}

}  // namespace
}  // namespace quarn::webd
