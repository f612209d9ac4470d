#pragma once
// A test suite that shares one throw-away cluster; each test that asks gets a database of its own,
// owned by the cluster's test role, so tests never see each other's rows.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/postgres.hpp"

namespace quarn::testing {

class PostgresSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new PostgresCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // Skips the test when the cluster did not start; a suite's own SetUp checks IsSkipped() after it.
  void SetUp() override {
    if (!cluster_->ok()) GTEST_SKIP() << cluster_->error();
  }

  // Creates the test's database, `prefix` and a count; url() then names it.
  void create_database(const std::string& prefix) {
    static std::atomic<int> counter{0};
    db_name_ = prefix + std::to_string(counter.fetch_add(1));
    auto r = cluster_->psql("CREATE DATABASE " + db_name_ + " OWNER quarn");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // The test's database as the owner role.
  std::string url() const {
    auto u = cluster_->url();
    return u.substr(0, u.rfind('/') + 1) + db_name_;
  }

  static inline PostgresCluster* cluster_ = nullptr;
  std::string db_name_;
};

}  // namespace quarn::testing
