// The cloud tables: created on the first lease of a process, upgraded in place on an older database,
// once however many first callers arrive together, and again after a failure.
#include "signal-server/cloud/cloud_db.hpp"

#include <future>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::hub {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Each test plays one or more hub processes against a database of its own. A CloudConfig from
// config() stands for one process, lease() runs cloud_db() on it, and sql() and names() look at
// the result over separate connections that never touch the hub's pool.
class CloudDb : public quarn::testing::PostgresSuite {
 protected:
  // A skip in the base SetUp() only returns from that function, so it has to be asked for here
  // before the database is created.
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("cloud");
  }

  // A configuration as a fresh hub process builds it.
  std::shared_ptr<CloudConfig> config(const std::string& url) {
    // A new CloudConfig has not run the batch yet, so its first lease does. Building a second one
    // on the same url is how the tests restart the hub.
    auto c = std::make_shared<CloudConfig>();
    c->db = std::make_shared<ConnectionPool>(url, HUB_POOL_SIZE);
    return c;
  }
  // Blocks the test thread until the coroutine is done. The config is passed by reference and must
  // live until then.
  CloudResult<ConnectionPool::Lease> lease(const CloudConfig& c) { return testing::run(rt_, cloud_db(c)); }

  // A nontransaction commits each statement at once, so the next lease already sees its effect.
  // The result keeps its own data and stays readable after the connection closes.
  pqxx::result sql(const std::string& text) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    return tx.exec(text);
  }
  std::vector<std::string> names(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& row : sql(query)) out.push_back(row[0].as<std::string>());
    return out;
  }
  // Keeps the url from its first '@' on, that is host and database, and puts other credentials in
  // front. The url must contain an '@', and the password must be the one given in CREATE ROLE.
  std::string url_as(const std::string& role) const {
    const auto u = url();
    return "postgresql://" + role + ":rolepw" + u.substr(u.find('@'));
  }
  // Every CREATE TABLE the server starts, IF NOT EXISTS or not, lands in ddl_log.
  void log_table_creations() {
    // Only a superuser may create an event trigger. The test that calls this takes the right away
    // again at its end, because a role belongs to the whole cluster and not to this database.
    ASSERT_EQ(cluster_->psql("ALTER ROLE quarn SUPERUSER").exit_code, 0);
    sql("CREATE TABLE ddl_log (tag TEXT)");
    sql("CREATE FUNCTION log_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO ddl_log "
        "VALUES (tg_tag); END $$");
    // Created last, so that ddl_log's own CREATE TABLE is not counted. ddl_command_start fires
    // before the server looks whether the table exists, which is why a repeated batch is counted
    // in full.
    sql("CREATE EVENT TRIGGER log_ddl ON ddl_command_start EXECUTE FUNCTION log_ddl()");
  }
  std::int64_t table_creations() {
    return sql("SELECT count(*) FROM ddl_log WHERE tag = 'CREATE TABLE'")[0][0].as<std::int64_t>();
  }

  Runtime rt_{4};
};

TEST_F(CloudDb, AnEmptyDatabaseGetsEveryTableAndIndex) {
  auto c = config(url());
  auto first = lease(*c);
  // The message is only evaluated when the assertion fails, so std::get never runs on a successful
  // lease.
  ASSERT_TRUE(first) << std::get<CloudError::Internal>(first.error().detail).error.message;
  EXPECT_TRUE(c->schema_ready.ready);
  // The list is exact: a table added to the schema must be added here, and the counts of 12 and 24
  // in the tests below change with it.
  EXPECT_THAT(names("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"),
              ElementsAre("cloud_branding", "cloud_package_files", "cloud_packages", "cloud_pass_failures",
                          "cloud_pass_trust", "cloud_portals", "cloud_sends", "cloud_shares", "cloud_traffic",
                          "cloud_upload_bookings", "cloud_upload_claims", "cloud_usage"));
  // The prefix leaves out the indexes that PostgreSQL makes for primary keys, whose names start
  // with the table's name.
  EXPECT_THAT(names("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx_%' "
                    "ORDER BY 1"),
              ElementsAre("idx_cloud_packages_owner", "idx_cloud_packages_portal", "idx_cloud_portals_owner",
                          "idx_cloud_sends_expires", "idx_cloud_sends_owner", "idx_cloud_shares_owner"));
  EXPECT_THAT(names("SELECT column_name FROM information_schema.columns WHERE table_name = 'cloud_traffic' "
                    "ORDER BY ordinal_position"),
              ElementsAre("user_sub", "ym", "ingress", "egress", "portal_ingress"));
  // The lease is a working connection of the hub's pool.
  pqxx::nontransaction tx(**first);
  EXPECT_EQ(tx.exec("SELECT count(*) FROM cloud_usage")[0][0].as<int>(), 0);
}

TEST_F(CloudDb, AnOlderDatabaseGainsItsNewColumns) {
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so these two old layouts get
  // their columns only if the batch adds them separately. Missing are portal_ingress here and name
  // and message in cloud_shares.
  sql("CREATE TABLE cloud_traffic (user_sub TEXT NOT NULL, ym TEXT NOT NULL, ingress BIGINT NOT NULL DEFAULT 0, "
      "egress BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (user_sub, ym))");
  sql("CREATE TABLE cloud_shares (token TEXT PRIMARY KEY, owner_sub TEXT NOT NULL, path TEXT NOT NULL, "
      "is_dir BOOLEAN NOT NULL DEFAULT FALSE, pass_salt BYTEA, pass_hash BYTEA, expires_at BIGINT, "
      "max_downloads BIGINT, downloads BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL, "
      "revoked BOOLEAN NOT NULL DEFAULT FALSE)");
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('a', '2026-01', 5, 6), ('b', '2026-02', 0, 1)");
  sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('t', 'a', 'docs', 1)");
  auto c = config(url());
  ASSERT_TRUE(lease(*c));
  // In SQL, joining text with NULL gives NULL, so "a:5:6:0" also proves that the old row got a
  // real 0. The share's new columns may be NULL and need coalesce to be visible.
  EXPECT_THAT(names("SELECT user_sub || ':' || ingress || ':' || egress || ':' || portal_ingress FROM cloud_traffic "
                    "ORDER BY 1"),
              ElementsAre("a:5:6:0", "b:0:1:0"));
  EXPECT_THAT(names("SELECT token || ':' || coalesce(name, 'NULL') || ':' || coalesce(message, 'NULL') FROM "
                    "cloud_shares"),
              ElementsAre("t:NULL:NULL"));
}

TEST_F(CloudDb, BareFoldersOfPackagesMoveUnderTheirPortalsDestination) {
  // An older version's tables, with package folders named on their own.
  auto setup = config(url());
  // This lease only creates the tables. Its config is ready afterwards and would not run the batch
  // again, so the loop below builds new ones.
  ASSERT_TRUE(lease(*setup));
  // The destination is full of characters that mean something in SQL, in LIKE patterns or as a
  // placeholder. They must come out unchanged.
  sql("INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, created_at) "
      "VALUES ('p1', 'o', 'In', 'Inbox/From \"web\" 50%_;$1', 1, 1, 1)");
  struct Row {
    const char* id;
    const char* portal;
    std::optional<std::string> folder;
    std::optional<std::string> after;
  };
  // Only "bare" changes: its folder has no slash and its portal exists, so the destination and a
  // slash go in front. "slashed" already has a parent, "null" has no folder, and "orphan" names a
  // portal without a row.
  const Row rows[] = {
      {"bare", "p1", "Acme 'pkg' \\ $1", "Inbox/From \"web\" 50%_;$1/Acme 'pkg' \\ $1"},
      {"slashed", "p1", "Inbox/older", "Inbox/older"},
      {"null", "p1", std::nullopt, std::nullopt},
      {"orphan", "gone", "alone", "alone"},
  };
  {
    pqxx::connection conn(url());
    pqxx::work tx(conn);
    for (const auto& r : rows)
      tx.exec_params("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, folder, "
                     "declared_files, declared_bytes, created_at) VALUES ($1, $2, 'o', 'g', 1, $3, 1, 1, 1)",
                     r.id, r.portal, r.folder);
    // Without the commit the work object would roll the rows back, and the batch, on another
    // connection, would not see them.
    tx.commit();
  }
  // The next process runs the batch, and the one after it finds nothing left to change.
  for (int restart = 0; restart < 2; ++restart) {
    // After the first round the bare folder contains slashes, so the second round must leave it
    // alone. A batch that did not check would put the destination in front twice.
    auto c = config(url());
    ASSERT_TRUE(lease(*c));
    pqxx::connection conn(url());
    pqxx::nontransaction tx(conn);
    for (const auto& r : rows) {
      // exec_params1 throws unless there is exactly one row, so a package lost in the move fails
      // the test too.
      const auto field = tx.exec_params1("SELECT folder FROM cloud_packages WHERE id = $1", r.id)[0];
      const auto got = field.is_null() ? std::nullopt : std::optional<std::string>(field.as<std::string>());
      EXPECT_EQ(got, r.after) << r.id << " after start " << restart;
    }
  }
}

TEST_F(CloudDb, FirstCallersTogetherRunTheBatchOnce) {
  log_table_creations();
  auto c = config(url());
  std::vector<std::future<bool>> calls;
  // launch::async gives each call its own thread. Deferred calls would run one after another in
  // get() and never meet.
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return lease(*c).has_value(); }));
  for (auto& call : calls) EXPECT_TRUE(call.get());
  // One batch creates twelve tables; a second caller running it as well would make this 24. The
  // lease after it must not add to the count either.
  EXPECT_EQ(table_creations(), 12);
  ASSERT_TRUE(lease(*c));
  EXPECT_EQ(table_creations(), 12);
  // A restarted hub runs it again.
  ASSERT_TRUE(lease(*config(url())));
  EXPECT_EQ(table_creations(), 24);
  ASSERT_EQ(cluster_->psql("ALTER ROLE quarn NOSUPERUSER").exit_code, 0);
}

TEST_F(CloudDb, AStoppedServerFailsEveryCallUntilItIsBack) {
  auto c = config(url());
  ASSERT_TRUE(cluster_->stop());
  // Two rounds show that a failure is not remembered as success. The prefix "pg pool: " tells a
  // missing connection from a failed batch, which starts with "cloud schema: ".
  for (int i = 0; i < 2; ++i) {
    auto refused = lease(*c);
    ASSERT_FALSE(refused);
    const auto* internal = refused.error().as<CloudError::Internal>();
    ASSERT_TRUE(internal);
    EXPECT_THAT(internal->error.message, StartsWith("pg pool: "));
    EXPECT_FALSE(c->schema_ready.ready);
  }
  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  // The same config recovers without a restart, so the batch is still due and runs on this lease.
  auto back = lease(*c);
  ASSERT_TRUE(back);
  EXPECT_TRUE(c->schema_ready.ready);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'cloud_%'")[0][0].as<int>(), 12);
}

TEST_F(CloudDb, MissingRightsFailTheBatchAndTheNextCallRetries) {
  // Roles are shared by all databases of the cluster, so the database name keeps this one apart,
  // and a leftover from an earlier run is dropped first.
  const std::string role = "plain_" + db_name_;
  cluster_->psql("DROP ROLE IF EXISTS " + role);
  ASSERT_EQ(cluster_->psql("CREATE ROLE " + role + " LOGIN PASSWORD 'rolepw'").exit_code, 0);
  auto c = config(url_as(role));
  for (int i = 0; i < 2; ++i) {
    auto refused = lease(*c);
    ASSERT_FALSE(refused);
    const auto* internal = refused.error().as<CloudError::Internal>();
    ASSERT_TRUE(internal);
    EXPECT_THAT(internal->error.message, StartsWith("cloud schema: "));
    EXPECT_THAT(internal->error.message, ::testing::HasSubstr("permission denied"));
  }
  // Nothing of the failed batch stayed behind.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'cloud_%'")[0][0].as<int>(), 0);
  // Granted over the suite's own connection. The next lease of the same config then runs the whole
  // batch as the plain role.
  sql("GRANT CREATE ON SCHEMA public TO " + role);
  ASSERT_TRUE(lease(*c));
  EXPECT_TRUE(c->schema_ready.ready);
}

}  // namespace
}  // namespace quarn::hub
