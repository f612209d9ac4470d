// The owner's package routes on the hub in-process, against PostgreSQL, tokens of the key-set
// server and the folder store: packages sent through the uploader's routes, then listed per portal,
// polled through the feed and deleted, with what the tables and the store keep.
#include "signal-server/portal/portal_packages.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/portal/portal_routes.hpp"
#include "signal-server/tests/portal_package_fixture.hpp"

namespace quarn::hub::testing {
namespace {

const std::string OK = R"({"ok":true})";
const std::string STRANGER = "stranger-77aa01";

class PackageRoutes : public PortalUpload {
 protected:
  void start(CloudHubOptions options = {}) {
    options.faulty_store = true;
    options.routes = ServedRows{portal_packages_routes(), portal_upload_routes(), portal_single_upload_routes(), portal_finish_routes(), portal_public_routes()};
    PortalUploaderFixture::start(std::move(options));
  }
  Answer owner(const std::string& method, const std::string& target, const std::string& sub = OWNER) {
    return send(method, target, bearer(sub, "free"));
  }
  Answer of_portal(const std::string& token, const std::string& sub = OWNER) {
    return owner("GET", "/storage/portals/" + token + "/packages", sub);
  }
  Answer feed(const std::string& query = {}, const std::string& sub = OWNER) {
    return owner("GET", "/storage/portals/packages" + query, sub);
  }
  Answer remove(const std::string& id, const std::string& sub = OWNER) {
    return owner("DELETE", "/storage/portals/packages/" + id, sub);
  }
  Answer file(const std::string& token, const Package& p, const std::string& path, const std::string& bytes) {
    return request("PUT", fmt::format("/storage/p/{}/file?pkg={}&grant={}&path={}", token, p.id, p.grant, path),
                   bytes);
  }
  Answer complete_package(const std::string& token, const Package& p) {
    return request("POST", fmt::format("/storage/p/{}/package/{}/complete", token, p.id),
                   fmt::format(R"({{"grant":"{}"}})", p.grant));
  }
  // The ids of a listing's packages in reply order, and the feed's `now` (-1 without one).
  static std::vector<std::string> ids(const Answer& a) {
    std::vector<std::string> out;
    const auto v = json::parse(a.body);
    if (!v || !v->as_object() || !v->as_object()->find("packages")) return {"<" + a.body + ">"};
    for (const auto& p : *v->as_object()->find("packages")->as_array())
      out.push_back(*p.as_object()->find("id")->as_string());
    return out;
  }
  static std::int64_t now_of(const Answer& a) {
    const auto v = json::parse(a.body);
    const json::Value* now = v && v->as_object() ? v->as_object()->find("now") : nullptr;
    if (now && now->as_int()) return *now->as_int();
    if (now && now->as_uint()) return static_cast<std::int64_t>(*now->as_uint());
    return -1;
  }
  // A package row with a folder written straight into the table.
  std::string add_package(const std::string& token, std::int64_t created_at,
                          std::optional<std::int64_t> completed_at = std::nullopt, const std::string& sub = OWNER) {
    const std::string id = random_hex_id();
    sql(fmt::format("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, folder, "
                    "declared_files, declared_bytes, created_at, completed_at) VALUES ('{}', '{}', {}, 'g', 0, "
                    "'Inbox/{}', 1, 1, {}, {})",
                    id, token, literal(sub), id, created_at, literal(completed_at)));
    return id;
  }
};

TEST_F(PackageRoutes, BothListingsShowABookedPackageWithAllItsKeys) {
  start();
  const std::string token = add_portal({.name = "Invoices"});
  const Package p = create(token, {{"a.txt", 5}, {"b.bin", 7}},
                           R"(,"senderName":"Ann","packageName":"Q1","tag":"t-1")");
  // Declared, nothing booked: no folder yet, so in neither listing.
  EXPECT_EQ(of_portal(token).body, R"({"packages":[]})");
  EXPECT_EQ(ids(feed()), std::vector<std::string>{});

  ASSERT_TRUE(book(token, p, "a.txt", 5, state->budgets));
  const std::string folder = folder_of(p);
  const std::string last = folder.substr(folder.rfind('/') + 1);
  const std::string record = fmt::format(
      R"({{"bytes":0,"completedAt":null,"createdAt":{},"declaredBytes":12,"declaredFiles":2,"error":null,)"
      R"("files":0,"folder":{},"id":"{}","message":null,"packageName":"Q1","path":{},"portalName":"Invoices",)"
      R"("portalToken":"{}","senderEmail":null,"senderName":"Ann","status":"uploading","tag":"t-1"}})",
      now(), json::quote(last), p.id, json::quote(folder), token);
  const Answer listed = of_portal(token);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"packages":[)" + record + "]}");
  const Answer fed = feed();
  EXPECT_EQ(fed.status, 200);
  EXPECT_EQ(fed.body, fmt::format(R"({{"now":{},"packages":[{}]}})", now() - 60, record));

  // The portal's current name, the folder where the storage moved it, a two-level folder's last
  // component.
  sql("UPDATE cloud_portals SET name = 'Bills' WHERE token = '" + token + "'");
  sql("UPDATE cloud_packages SET folder = 'Archive/2026/Ann' WHERE id = '" + p.id + "'");
  const std::string moved = of_portal(token).body;
  EXPECT_NE(moved.find(R"("folder":"Ann",)"), std::string::npos) << moved;
  EXPECT_NE(moved.find(R"("path":"Archive/2026/Ann",)"), std::string::npos) << moved;
  EXPECT_NE(moved.find(R"("portalName":"Bills",)"), std::string::npos) << moved;

  // Another owner's token is an unknown one; a revoked portal of the caller still lists.
  for (const auto& [what, target, sub] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"another owner's portal", token, STRANGER}, {"an unknown token", random_hex_id(), OWNER}}) {
    const Answer a = of_portal(target, sub);
    EXPECT_EQ(a.status, 404) << what;
    EXPECT_EQ(a.body, error_json("no such portal")) << what;
  }
  EXPECT_EQ(ids(feed({}, STRANGER)), std::vector<std::string>{});
  sql("UPDATE cloud_portals SET revoked = TRUE, enabled = FALSE WHERE token = '" + token + "'");
  EXPECT_EQ(ids(of_portal(token)), std::vector<std::string>{p.id});
  EXPECT_EQ(ids(feed()), std::vector<std::string>{p.id});
}

TEST_F(PackageRoutes, TheFeedReadsItsCursorBeforeAnythingElse) {
  start({.with_database = false});
  struct Case {
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {"?since=abc", 400}, {"?since=", 400}, {"?since=1&since=2", 400}, {"?since=-5", 503}, {"?other=x", 503},
      {"", 503},
  };
  for (const Case& c : cases) {
    const Answer a = send("GET", "/storage/portals/packages" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
    if (c.status == 503) {
      EXPECT_EQ(a.body, error_json("cloud storage is not configured on this server")) << c.query;
    }
  }
  // So do the other two routes, before they look at the caller.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/storage/portals/x/packages"}, {"DELETE", "/storage/portals/packages/x"}}) {
    const Answer a = send(method, target);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, error_json("cloud storage is not configured on this server")) << target;
  }
}

TEST_F(PackageRoutes, TheFeedListsWhatWasCreatedOrCompletedAfterTheCursorWithAMinuteOfOverlap) {
  start();
  const std::string token = add_portal();
  const std::int64_t t = now();
  const std::string old_done = add_package(token, t - 500, t - 400);
  const std::string old_late = add_package(token, t - 500, t - 10);
  const std::string fresh = add_package(token, t - 5);
  add_package(token, t - 5, std::nullopt, STRANGER);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", {fresh, old_done, old_late}},
      {"?since=-5", {fresh, old_done, old_late}},
      {"?since=" + std::to_string(t - 100) + "&unknown=1", {fresh, old_late}},
      {"?since=" + std::to_string(t - 10), {fresh}},
      {"?since=" + std::to_string(t - 5), {}},
  };
  for (const Case& c : cases) {
    const Answer a = feed(c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    auto got = ids(a);
    // Equal creation times come in the database's order.
    if (got.size() == 3) std::sort(got.begin() + 1, got.end());
    auto want = c.ids;
    if (want.size() == 3) std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want) << c.query;
    EXPECT_EQ(now_of(a), t - 60) << c.query;
  }
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(now_of(feed()), t - 30);
  // Never below 0, even within the first minute of the epoch.
  clock.advance(std::chrono::seconds(30 - (t + 30)));
  ASSERT_EQ(now(), 30);
  EXPECT_EQ(now_of(owner("GET", "/storage/portals/packages")), 0);
}

TEST_F(PackageRoutes, ACompletionCommittedAfterAPollsQueryOrInItsSecondComesInTheNextPoll) {
  start();
  const std::string token = add_portal();
  const std::int64_t t = now();
  const std::string held = add_package(token, t - 1000);
  const std::string same_second = add_package(token, t - 1000);
  const std::string abandoned = add_package(token, t - 1000);
  const std::int64_t cursor = now_of(feed());

  // Completion stamps its time, then commits; a poll runs between the two.
  pqxx::connection c(url());
  pqxx::work tx(c);
  tx.exec(fmt::format("UPDATE cloud_packages SET status = 'complete', completed_at = {} WHERE id = '{}'", t, held));
  const Answer during = feed("?since=" + std::to_string(cursor));
  EXPECT_EQ(ids(during), std::vector<std::string>{});
  tx.commit();
  sql(fmt::format("UPDATE cloud_packages SET status = 'complete', completed_at = {} WHERE id = '{}'", t, same_second));
  sql("UPDATE cloud_packages SET status = 'abandoned', error = 'no activity for 24 hours' WHERE id = '" + abandoned +
      "'");

  auto next = ids(feed("?since=" + std::to_string(now_of(during))));
  std::sort(next.begin(), next.end());
  std::vector<std::string> want = {held, same_second};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(next, want);
}

TEST_F(PackageRoutes, DeletionRemovesTheOwnersRecordOnly) {
  start();
  const std::string token = add_portal();
  const Package done = create(token, {{"a.txt", 5}});
  ASSERT_EQ(file(token, done, "a.txt", "hello").status, 200);
  ASSERT_EQ(complete_package(token, done).status, 200);
  const Package open = create(token, {{"b.txt", 2}, {"c.txt", 3}});
  ASSERT_EQ(file(token, open, "b.txt", "hi").status, 200);
  const std::string others = add_package(add_portal({.owner = STRANGER}), now(), std::nullopt, STRANGER);
  sql("INSERT INTO cloud_package_files (package_id, path, size) VALUES ('" + others + "', 'x', 1)");

  const auto kept = [&] {
    return sql(std::string("SELECT concat_ws('|', (SELECT bytes FROM cloud_usage WHERE user_sub = '") + OWNER +
               "'), (SELECT concat(packages, '/', bytes, '/', day_bytes) FROM cloud_portals WHERE token = '" + token +
               "'))")[0][0]
        .as<std::string>();
  };
  const std::string before = kept();
  const std::string stored = folder_of(done) + "/a.txt";

  // Another owner's package is an unknown one, and keeps its rows.
  const Answer foreign = remove(others);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, error_json("no such package"));
  EXPECT_EQ(count("cloud_package_files WHERE package_id = '" + others + "'"), 1);

  for (const Package& p : {done, open}) {
    const Answer a = remove(p.id);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, OK);
    const Answer again = remove(p.id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, error_json("no such package"));
    EXPECT_EQ(count("cloud_package_files WHERE package_id = '" + p.id + "'"), 0);
  }
  EXPECT_EQ(of_portal(token).body, R"({"packages":[]})");
  EXPECT_EQ(kept(), before);
  EXPECT_EQ(stored_bytes(stored), "hello");
  // The uploader of the deleted open package is turned away.
  const Answer late = file(token, open, "c.txt", "xyz");
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, error_json("no such package"));

  // Both statements or neither.
  const Package third = create(token, {{"d.txt", 1}});
  sql("CREATE OR REPLACE FUNCTION refuse_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by test'; "
      "END $$ LANGUAGE plpgsql");
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON cloud_packages FOR EACH ROW EXECUTE FUNCTION refuse_delete()");
  const Answer failed = remove(third.id);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_json("storage backend error"));
  EXPECT_TRUE(log.has("refused by test"));
  EXPECT_EQ(count("cloud_package_files WHERE package_id = '" + third.id + "'"), 1);
  EXPECT_EQ(count("cloud_packages WHERE id = '" + third.id + "'"), 1);
}

}  // namespace
}  // namespace quarn::hub::testing
