// Erasing one user's cloud data: the objects under the user's own root only, then the cloud tables
// in order, stopping at the first failure with what was done kept.
#include "signal-server/cloud/cloud_erasure.hpp"

#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/admin/detail/admin_routes.hpp"
#include "signal-server/store/store.hpp"
#include "signal-server/tag/tag.hpp"
#include "signal-server/tests/cloud_fixture.hpp"

namespace quarn::hub::testing {
namespace {

using Op = quarn::testing::FaultyObjectStore::Op;

// Seeds one user's objects and table rows, purges that user, then reads both stores to see what is
// left. The tests here call purge_user_cloud on the hub directly, and the derived fixture reaches
// it through POST /admin/forget. Seeding and reading go to the inner object store, past the
// wrapper that injects faults, so a fault armed by a test strikes the purge and not the test's own
// calls. Each test arms its fault or trigger after seeding and before purging.
class CloudErasure : public CloudHubFixture {
 protected:
  void SetUp() override {
    CloudHubFixture::SetUp();
    // A skip inside the base SetUp only returns from that function, so this override has to stop
    // itself before it starts a hub.
    if (IsSkipped()) return;
    start_hub({.faulty_store = true});
    ASSERT_TRUE(on_hub(cloud_db(cloud())));
  }
  void put(const std::string& sub, const std::string& path) {
    ASSERT_TRUE(on_hub(faults->inner().put(cloud_object_key(sub, path), "x")));
  }
  std::vector<std::string> keys(const std::string& sub) {
    std::vector<std::string> out;
    // The closing slash ends the prefix at this user's root. Without it a listing for ann would
    // also match users/anne/keep.txt.
    auto pages = faults->inner().list_all(storage_root(sub) + "/");
    // Each step gives a result holding an optional page: a failed call ends the while condition,
    // an empty optional marks the end of the listing.
    while (auto page = on_hub(pages->next())) {
      if (!*page) break;
      for (const auto& o : **page) out.push_back(o.key);
    }
    return out;
  }
  // One row of every table for the subject.
  void rows_of(const std::string& sub) {
    // The portal row comes before the package that names it, and the package before its file row.
    // Every token and id carries the subject, so ann and anne can both be seeded without clashing
    // keys.
    sql(fmt::format("INSERT INTO cloud_usage (user_sub) VALUES ('{0}');"
                    "INSERT INTO cloud_traffic (user_sub, ym) VALUES ('{0}', '2031-07');"
                    "INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('s-{0}', '{0}', 'a', 1);"
                    "INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, "
                    "  max_daily_bytes, created_at) VALUES ('p-{0}', '{0}', 'n', 'd', 1, 1, 1);"
                    "INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, "
                    "  declared_files, declared_bytes, created_at) VALUES ('k-{0}', 'p-{0}', '{0}', 'g', 1, 1, 1, 1);"
                    "INSERT INTO cloud_package_files (package_id, path, size) VALUES ('k-{0}', 'f', 1);"
                    "INSERT INTO cloud_branding (user_sub, updated_at) VALUES ('{0}', 1);"
                    "INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) VALUES ('e-{0}', '{0}', 1, 2);",
                    sub));
  }
  std::int64_t count(const std::string& table, const std::string& where) {
    return sql("SELECT count(*) FROM " + table + " WHERE " + where)[0][0].as<std::int64_t>();
  }
};

TEST_F(CloudErasure, ASubjectThatPrefixesAnotherLosesOnlyItsOwnData) {
  for (const char* path : {"a.txt", "docs/b.txt", ".send/0123456789abcdef0123456789abcdef/c"}) put("ann", path);
  put("anne", "keep.txt");
  rows_of("ann");
  rows_of("anne");
  auto purged = on_hub(purge_user_cloud(cloud(), "ann"));
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(purged->objects, 3u);
  EXPECT_EQ(purged->rows, 8u);
  EXPECT_TRUE(keys("ann").empty());
  EXPECT_EQ(keys("anne"), std::vector<std::string>{"users/anne/keep.txt"});
  // Three tables hold one row each, all anne's. The file rows have no owner column in the insert
  // above and can only be tied to a user through their package.
  EXPECT_EQ(count("cloud_usage", "true") + count("cloud_sends", "true") + count("cloud_package_files", "true"), 3);

  // Again: nothing is left to delete.
  auto again = on_hub(purge_user_cloud(cloud(), "ann"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->objects, 0u);
  EXPECT_EQ(again->rows, 0u);
}

TEST_F(CloudErasure, AFailedDeleteStopsBeforeAnyTable) {
  for (const char* path : {"a", "b", "c"}) put("u", path);
  rows_of("u");
  // Objects are removed in key order: a goes, b fails, c is never tried. That is why exactly b and
  // c remain below.
  faults->fail_nth(Op::Remove, 2);
  auto purged = on_hub(purge_user_cloud(cloud(), "u"));
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().message, "delete users/u/b: injected fault");
  EXPECT_EQ(keys("u"), (std::vector<std::string>{"users/u/b", "users/u/c"}));
  // The usage row is still there because the tables are touched only once all objects are gone.
  EXPECT_EQ(count("cloud_usage", "user_sub = 'u'"), 1);
}

TEST_F(CloudErasure, AFailedStatementKeepsTheEarlierDeletions) {
  rows_of("u");
  sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'shares are kept'; "
      "END $$");
  // A row-level trigger fires only when there is a row to delete, so rows_of has to run first for
  // this statement to fail.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON cloud_shares FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto purged = on_hub(purge_user_cloud(cloud(), "u"));
  ASSERT_FALSE(purged);
  EXPECT_NE(purged.error().message.find("shares are kept"), std::string::npos) << purged.error().message;
  // Usage and traffic are cleared before shares, and stay cleared although the shares statement
  // failed, so the deletions do not roll back together. Sends come after shares and keep their
  // row.
  EXPECT_EQ(count("cloud_usage", "user_sub = 'u'") + count("cloud_traffic", "user_sub = 'u'"), 0);
  EXPECT_EQ(count("cloud_shares", "owner_sub = 'u'"), 1);
  EXPECT_EQ(count("cloud_sends", "owner_sub = 'u'"), 1);
}

// The erasure route with cloud storage: its cloud step, the members it adds and the retry text.
class AdminForgetCloud : public CloudErasure {
 protected:
  void SetUp() override {
    // Calls the grandparent's SetUp and not CloudErasure's, which would start a hub without the
    // admin routes, the token and the services set below.
    CloudHubFixture::SetUp();
    if (IsSkipped()) return;
    CloudHubOptions o{.faulty_store = true};
    o.hub.forget_token = "fgt";
    o.routes = ServedRows{admin_routes()};
    // The erasure route also works on tags and history, so both services are put in the hub's
    // state here. Retention is replaced by a function that does nothing, which keeps it from
    // running during a test.
    o.prepare = [this](HubState& s) {
      s.tags = std::make_shared<TagService>(s.db.pool);
      s.history = open_history_store(url(), Console{[](std::string_view) {}, [](std::string_view) {}},
                                     [](const std::string&) { return std::optional<std::string>(); });
      s.history.shared->start_retention = [](const HistoryStore&, const boost::asio::any_io_executor&) {};
    };
    start_hub(std::move(o));
    ASSERT_TRUE(on_hub(cloud_db(cloud())));
  }
  Answer forget(const std::string& sub) {
    // The subject goes into the JSON text as it is, so it must need no escaping. The bearer value
    // must equal the forget_token set in SetUp.
    return send("POST", "/admin/forget", "Bearer fgt", R"({"hard":true,"user_sub":")" + sub + "\"}");
  }
};

TEST_F(AdminForgetCloud, CountsTheCloudDataAndASecondErasureFindsNone) {
  put("u", "a");
  put("u", "b/c");
  rows_of("u");
  const auto first = forget("u");
  ASSERT_EQ(first.status, 200) << first.body;
  // No history was seeded, so its counts are zero; the cloud members report the two objects and
  // one row from each of eight tables.
  EXPECT_EQ(first.body, R"({"archive_rows":0,"cloud_objects":2,"cloud_rows":8,"erased":0,"hard":true,)"
                        R"("history_rows":0,"live_scrubbed":0})");
  EXPECT_TRUE(log.has(R"("cloud_objects":2,"cloud_rows":8)")) << log.text();
  EXPECT_EQ(forget("u").body, R"({"archive_rows":0,"cloud_objects":0,"cloud_rows":0,"erased":0,"hard":true,)"
                              R"("history_rows":0,"live_scrubbed":0})");
}

TEST_F(AdminForgetCloud, AFailedPurgeAsksForARetry) {
  put("u", "a");
  // The fault is tied to the key and not to a call count, so it does not depend on how many store
  // calls precede the delete.
  faults->fail_key("users/u/a");
  const auto a = forget("u");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "history erased (0 rows, 0 archived) but the cloud purge FAILED: delete users/u/a: injected fault; "
                    "RETRY");
  EXPECT_TRUE(log.has("forget_cloud_failed"));
}

TEST_F(AdminForgetCloud, AFailedPurgeStillErasesTheTagData) {
  ASSERT_EQ(forget("nobody").status, 200);  // the tag tables exist from here on
  // The row for v is the control: it must survive the erasure of u.
  sql("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) "
      "VALUES ('u', 'ann', TRUE, 'key', 1, 1), ('v', 'bob', TRUE, 'key', 1, 1)");
  put("u", "a");
  faults->fail_key("users/u/a");
  const auto a = forget("u");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "history erased (0 rows, 0 archived) but the cloud purge FAILED: delete users/u/a: injected fault; "
                    "RETRY");
  // The tag step logs its one deleted row even though the request as a whole answers 500.
  EXPECT_TRUE(log.has(R"("event":"forget_tag","rows":1})")) << log.text();
  EXPECT_TRUE(log.has("forget_cloud_failed")) << log.text();
  EXPECT_EQ(count("tag_users", "user_sub = 'u'"), 0);
  EXPECT_EQ(count("tag_users", "user_sub = 'v'"), 1);
}

}  // namespace
}  // namespace quarn::hub::testing
