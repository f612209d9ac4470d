#include "signal-server/db/database.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <pqxx/nontransaction>

#include "core/runtime.hpp"

#include "tests/support/ports.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Captured {
  std::string err;
  Console console{[this](std::string_view l) { err.append(l).append("\n"); }, [](std::string_view) {}};
};

using DatabaseTest = quarn::testing::PostgresSuite;

int select_one(ConnectionPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return -1;
  pqxx::nontransaction tx(**lease);
  return tx.exec("SELECT 1")[0][0].as<int>();
}

TEST(OpenDatabase, NoAddressNoPoolNoLine) {
  Captured c;
  auto h = open_database(std::nullopt, c.console);
  EXPECT_FALSE(h.pool);
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(*h.flag);
}

TEST(OpenDatabase, UnterminatedQuote) {
  Captured c;
  auto h = open_database("host='db", c.console);
  EXPECT_FALSE(h.pool);
  EXPECT_EQ(c.err,
            "quarn-signal: bad QUARN_PG url: unterminated quoted connection parameter value (history disabled)\n");
}

TEST(OpenDatabase, ParserMessagesNeverShowThePassword) {
  for (std::string bad : {"postgres://hub:hunter2secret@[::1/hubdb", "postgresql://hub:hunter2secret%zz@db/hubdb",
                          "host=db password=hunter2secret sslmode", "postgres://hub:hunter2secret@db/x?hunter2secret=1",
                          "password=a hunter2secret=b"}) {
    Captured c;
    auto h = open_database(bad, c.console);
    EXPECT_FALSE(h.pool) << bad;
    EXPECT_THAT(c.err, HasSubstr("quarn-signal: bad QUARN_PG url: ")) << bad;
    EXPECT_THAT(c.err, HasSubstr("(history disabled)\n"));
    EXPECT_THAT(c.err, Not(HasSubstr("hunter2"))) << c.err;
  }
}

TEST(OpenDatabase, AcceptedFormsMakeALazyPool) {
  for (std::string good : {"postgres://hub:pw@db:5433/hubdb", "postgresql://db/hubdb", "host=db dbname=hubdb user=hub",
                           "host=db port=5433 sslmode=require connect_timeout=3"}) {
    Captured c;
    auto h = open_database(good, c.console);
    ASSERT_TRUE(h.pool) << good;
    EXPECT_EQ(h.pool->max_size(), 8u);
    EXPECT_EQ(h.pool->open_connections(), 0u);
    EXPECT_EQ(c.err, "");
  }
}

TEST(OpenDatabase, MissingPortMeansTheStandardPort) {
  if (quarn::testing::tcp_port_open(5432)) GTEST_SKIP() << "something listens on 5432 here";
  Captured c;
  auto h = open_database("postgresql://127.0.0.1/hubdb?connect_timeout=5", c.console);
  ASSERT_TRUE(h.pool);
  auto lease = h.pool->acquire();
  ASSERT_FALSE(lease);
  EXPECT_THAT(lease.error().message, HasSubstr("port 5432 failed"));
}

TEST(OpenDatabase, StoppedServerStillGivesAPoolAndTheFirstQueryFails) {
  Captured c;
  const auto port = quarn::testing::free_tcp_port();
  auto h = open_database("host=127.0.0.1 port=" + std::to_string(port) + " dbname=x user=x", c.console);
  ASSERT_TRUE(h.pool);
  auto lease = h.pool->acquire();
  ASSERT_FALSE(lease);
  EXPECT_THAT(lease.error().message, HasSubstr("database connect: "));
  // Its own kind, not a failed statement's: the replies above name the database by it.
  EXPECT_EQ(lease.error().kind, ErrorKind::ConnectionLost);
  EXPECT_EQ(h.pool->open_connections(), 0u);  // the failed slot is free again
}

TEST_F(DatabaseTest, UriAndKeywordFormsConnect) {
  Captured c;
  auto uri = open_database(cluster_->url(), c.console);
  ASSERT_TRUE(uri.pool);
  EXPECT_EQ(select_one(*uri.pool), 1);

  // The same server in keyword form, with the password quoted.
  const auto url = cluster_->url();
  const auto pw_start = url.find(':', url.find("//") + 2) + 1;
  const auto password = url.substr(pw_start, url.find('@') - pw_start);
  auto kw = open_database(
      "host=127.0.0.1 port=" + std::to_string(cluster_->port()) + " dbname=quarn user=quarn password='" + password + "'",
      c.console);
  ASSERT_TRUE(kw.pool);
  EXPECT_EQ(select_one(*kw.pool), 1);
  EXPECT_EQ(c.err, "");
}

TEST_F(DatabaseTest, ReturnedConnectionsAreReused) {
  Captured c;
  auto h = open_database(cluster_->url(), c.console);
  ASSERT_TRUE(h.pool);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(select_one(*h.pool), 1);
  EXPECT_EQ(h.pool->open_connections(), 1u);
}

// Connections pooled across a database restart are replaced when they are next taken, by threads
// and by tasks alike: no borrower's first statement fails.
TEST_F(DatabaseTest, ConnectionsEndedByARestartAreReplacedWhenTaken) {
  Captured c;
  auto h = open_database(cluster_->url(), c.console, 3);
  ASSERT_TRUE(h.pool);
  auto pool = h.pool;
  auto run_three = [&] {
    std::vector<ConnectionPool::Lease> held;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool->acquire();
      if (!lease) return std::string("acquire: ") + lease.error().message;
      held.push_back(std::move(*lease));
    }
    try {
      for (auto& l : held) pqxx::nontransaction(*l).exec("SELECT 1");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  ASSERT_EQ(run_three(), "ok");
  ASSERT_EQ(pool->open_connections(), 3u);
  ASSERT_TRUE(cluster_->stop());
  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  // One through a task first, then the three through threads.
  boost::asio::io_context io;
  auto task = boost::asio::co_spawn(
      io,
      [pool]() -> boost::asio::awaitable<std::string> {
        auto lease = co_await pool->acquire_async();
        if (!lease) co_return "acquire_async: " + lease.error().message;
        try {
          pqxx::nontransaction(**lease).exec("SELECT 1");
        } catch (const std::exception& e) {
          co_return std::string(e.what());
        }
        co_return "ok";
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(task.get(), "ok");
  EXPECT_EQ(run_three(), "ok");
  EXPECT_EQ(pool->open_connections(), 3u);
}

TEST_F(DatabaseTest, NinthBorrowerWaitsFirstComeFirstServed) {
  Captured c;
  auto h = open_database(cluster_->url(), c.console);
  ASSERT_TRUE(h.pool);
  auto& pool = *h.pool;
  std::vector<ConnectionPool::Lease> held;
  for (int i = 0; i < 8; ++i) {
    auto l = pool.acquire();
    ASSERT_TRUE(l) << l.error().message;
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(pool.open_connections(), 8u);

  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<bool> released_{false};
  const auto borrower = [&](int id) {
    auto l = pool.acquire();
    ASSERT_TRUE(l);
    {
      std::lock_guard lock(order_mutex);
      order.push_back(id);
    }
    // Keep the connection until the test lets go of it.
    while (!released_.load()) std::this_thread::yield();
  };
  const auto wait_for_waiters = [&](std::size_t n) {
    while (pool.waiting() != n) std::this_thread::yield();
  };
  std::thread ninth(borrower, 9);
  wait_for_waiters(1);
  std::thread tenth(borrower, 10);
  wait_for_waiters(2);

  held.pop_back();  // one connection back: the ninth gets it, the tenth still waits
  wait_for_waiters(1);
  while (true) {
    std::lock_guard lock(order_mutex);
    if (order.size() == 1) break;
  }
  EXPECT_EQ(order, std::vector<int>{9});
  held.pop_back();
  wait_for_waiters(0);
  released_ = true;
  ninth.join();
  tenth.join();
  EXPECT_EQ(order, (std::vector<int>{9, 10}));
  EXPECT_EQ(pool.open_connections(), 8u);
}

// Far more tasks than the blocking pool has threads, each waiting for one of two connections and
// then querying on the blocking pool: tasks that waited there would take every thread the holders'
// queries need, and nothing would move again. Waiting on the task's own executor, all finish, first
// come first served with the tasks and threads that waited (a thread borrower among them).
TEST_F(DatabaseTest, TasksWaitingForAConnectionLeaveTheBlockingPoolToTheHolders) {
  Captured c;
  auto h = open_database(cluster_->url(), c.console, 2);
  ASSERT_TRUE(h.pool);
  auto pool = h.pool;
  constexpr int TASKS = 200;
  boost::asio::io_context io;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < TASKS; ++i) {
    boost::asio::co_spawn(
        io,
        [&, pool]() -> boost::asio::awaitable<void> {
          auto lease = co_await pool->acquire_async();
          if (!lease) {
            ++failed;
            co_return;
          }
          auto held = std::make_shared<ConnectionPool::Lease>(std::move(*lease));
          auto query = [held]() -> Result<int> {
            pqxx::nontransaction tx(**held);
            return tx.exec("SELECT 1 FROM pg_sleep(0.001)").size() == 1 ? 1 : 0;
          };
          auto got = co_await spawn_blocking(std::move(query));
          if (got && *got == 1) ++done;
          else ++failed;
        },
        boost::asio::detached);
  }
  std::thread thread_borrower([&] { EXPECT_EQ(select_one(*pool), 1); });
  std::thread runner([&] { io.run(); });
  runner.join();
  thread_borrower.join();
  EXPECT_EQ(done.load(), TASKS);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_EQ(pool->open_connections(), 2u);
}

TEST(ConnectionPool, AnUnreachableServerFailsEveryTaskWithTheConnectError) {
  auto pool = std::make_shared<ConnectionPool>(
      fmt::format("postgresql://nobody:x@127.0.0.1:{}/none?connect_timeout=2", quarn::testing::free_tcp_port()), 1);
  boost::asio::io_context io;
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        io,
        [&, pool]() -> boost::asio::awaitable<void> {
          auto lease = co_await pool->acquire_async();
          errors.push_back(lease ? std::string("leased") : lease.error().message);
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_THAT(e, HasSubstr("database connect: ")) << e;
  EXPECT_EQ(pool->open_connections(), 0u);
}

}  // namespace
}  // namespace quarn::hub
