#include "signal-server/db/pg_pipeline.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <pqxx/nontransaction>

#include "core/runtime.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Outcome = Result<PgResult<PgRows>>;

class PgPipelineTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("pipeline");
  }

  // Runs one statement from a task of `rt` and waits for its outcome.
  static Outcome run(Runtime& rt, PgPipeline& p, std::string sql, PgParams params = {}) {
    return asio::co_spawn(rt.executor(), p.query(std::move(sql), std::move(params)), asio::use_future).get();
  }

  void exec(const std::string& sql) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    tx.exec(sql);
  }

  // psql's answer, one unaligned value.
  static std::string psql_value(const std::string& sql) {
    auto r = cluster_->psql(sql);
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
    return r.output;
  }

  static std::string text(const Outcome& o) {
    if (!o) return "connect error: " + o.error().message;
    if (!*o) return "statement error: " + o->error().sqlstate;
    std::string s;
    for (const auto& row : **o)
      for (const auto& v : row) s += (v ? *v : std::string("NULL")) + ";";
    return s;
  }
};

TEST_F(PgPipelineTest, ManyStatementsInFlightEachGetTheirOwnAnswer) {
  Runtime rt(4);
  auto p = std::make_shared<PgPipeline>(url(), 2);
  // Tasks on strands, as request handlers run, and on the bare runtime, all at once.
  std::vector<std::future<Outcome>> answers;
  constexpr int N = 400;
  for (int i = 0; i < N; ++i) {
    auto ex = i % 2 ? asio::any_io_executor(asio::make_strand(rt.executor())) : rt.executor();
    answers.push_back(asio::co_spawn(ex, p->query("SELECT $1::int * 2, NULLIF($2, 'none')", {std::to_string(i), i % 3 ? "v" : "none"}),
                                     asio::use_future));
  }
  for (int i = 0; i < N; ++i) {
    const auto got = answers[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(text(got), std::to_string(i * 2) + ";" + (i % 3 ? "v" : "NULL") + ";") << i;
  }
  EXPECT_EQ(p->open_connections(), 2u);
  // Rows come back as many as the statement gives, none included.
  EXPECT_EQ(text(run(rt, *p, "SELECT g FROM generate_series(1, $1::int) g", {"3"})), "1;2;3;");
  EXPECT_EQ(text(run(rt, *p, "SELECT 1 WHERE $1 = 'x'", {"y"})), "");
  EXPECT_EQ(text(run(rt, *p, "SELECT $1::text IS NULL", {std::nullopt})), "t;");
}

TEST_F(PgPipelineTest, AStatementsFailureIsItsOwnAndTheConnectionGoesOn) {
  Runtime rt(2);
  auto p = std::make_shared<PgPipeline>(url(), 1);
  exec("CREATE TABLE t (k text PRIMARY KEY)");
  const std::string insert = "INSERT INTO t VALUES ($1)";
  struct Case {
    std::string sql;
    PgParams params;
    std::string sqlstate;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {insert, {"a"}, "", ErrorKind::Io},
      {insert, {"a"}, "23505", ErrorKind::Conflict},   // unique violation
      {"SELECT $1::int", {"abc"}, "22P02", ErrorKind::Io},  // bad value
      {"SELEC 1", {}, "42601", ErrorKind::Io},              // the PREPARE itself fails
      {"SELEC 1", {}, "42601", ErrorKind::Io},              // and is tried again, not taken as prepared
      {"SELECT 1 FROM missing", {}, "42P01", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    const auto got = run(rt, *p, c.sql, c.params);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().message;
    if (c.sqlstate.empty()) {
      EXPECT_TRUE(*got) << c.sql << ": " << got->error().text;
      continue;
    }
    ASSERT_FALSE(*got) << c.sql;
    EXPECT_EQ(got->error().sqlstate, c.sqlstate) << c.sql << ": " << got->error().text;
    EXPECT_EQ(got->error().kind, c.kind) << c.sql;
    EXPECT_FALSE(got->error().text.empty());
  }
  // The table a failed PREPARE missed is there now: the same text prepares again and works.
  exec("CREATE TABLE missing (x int); INSERT INTO missing VALUES (7)");
  EXPECT_EQ(text(run(rt, *p, "SELECT 1 FROM missing")), "1;");
  EXPECT_EQ(text(run(rt, *p, "SELECT count(*) FROM t")), "1;");
  EXPECT_EQ(p->open_connections(), 1u);
}

// A connection the server ended while it was quiet is replaced before it is used: nothing fails. One
// ended under a statement fails that statement only.
TEST_F(PgPipelineTest, AnEndedConnectionIsReplacedAndOnlyTheStatementItCarriedFails) {
  Runtime rt(2);
  auto p = std::make_shared<PgPipeline>(url(), 1);
  auto backend = [&] {
    auto pid = text(run(rt, *p, "SELECT pg_backend_pid()"));
    return pid.substr(0, pid.size() - 1);
  };
  auto wait_until = [](const std::string& sql, const std::string& value) {
    for (int i = 0; i < 500 && psql_value(sql) != value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return psql_value(sql) == value;
  };
  const auto first = backend();
  ASSERT_EQ(psql_value("SELECT pg_terminate_backend(" + first + ")"), "t");
  ASSERT_TRUE(wait_until("SELECT count(*) FROM pg_stat_activity WHERE pid = " + first, "0"));
  const auto second = backend();
  EXPECT_NE(second, first);
  EXPECT_THAT(second, Not(HasSubstr("error")));

  auto sleeping = asio::co_spawn(rt.executor(), p->query("SELECT pg_sleep(30)", {}), asio::use_future);
  ASSERT_TRUE(wait_until("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " + second, "1"));
  ASSERT_EQ(psql_value("SELECT pg_terminate_backend(" + second + ")"), "t");
  const auto cut = sleeping.get();
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  EXPECT_THAT(cut->error().sqlstate, ::testing::AnyOf("57P01", "08006")) << cut->error().text;
  EXPECT_EQ(text(run(rt, *p, "SELECT $1::int", {"5"})), "5;");
}

TEST_F(PgPipelineTest, NoServerFailsEveryWaitingStatementAndIsTriedAgainLater) {
  Runtime rt(2);
  const auto port = quarn::testing::free_tcp_port();
  auto p = std::make_shared<PgPipeline>(
      "host=127.0.0.1 port=" + std::to_string(port) + " dbname=x user=x connect_timeout=5", 1);
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(asio::co_spawn(rt.executor(), p->query("SELECT 1", {}), asio::use_future));
  for (auto& a : answers) {
    const auto got = a.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Io);
    EXPECT_THAT(got.error().message, StartsWith("database connect: "));
  }
  EXPECT_EQ(p->open_connections(), 0u);
  EXPECT_FALSE(run(rt, *p, "SELECT 1"));  // a new attempt, failing the same way
}

TEST_F(PgPipelineTest, ARuntimeEndingWithAStatementOutLeavesNothingBehind) {
  auto p = std::make_shared<PgPipeline>(url(), 1);
  {
    Runtime rt(2);
    EXPECT_EQ(text(run(rt, *p, "SELECT 1")), "1;");
    asio::co_spawn(rt.executor(), p->query("SELECT pg_sleep(30)", {}), asio::detached);
    bool out = false;
    for (int i = 0; i < 500 && !out; ++i) {
      out = psql_value("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep%'") == "1";
      if (!out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(out);
  }  // the runtime goes first, with the statement unanswered
  EXPECT_EQ(p->open_connections(), 0u);
  p.reset();
}

}  // namespace
}  // namespace quarn::hub
