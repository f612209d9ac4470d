#pragma once
// A throw-away PostgreSQL cluster for the history tests, one fresh database per test, a captured
// console, and a runner that drives one task to its end on a small runtime.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <zlib.h>

#include "core/runtime.hpp"
#include "signal-server/store/store.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::hub::test {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Decompresses every member in order; counts the members.
inline std::string gunzip_all(const std::string& data, int* members = nullptr) {
  std::string out;
  z_stream zs{};
  inflateInit2(&zs, 31);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int n = 0;
  char buf[4096];
  while (!data.empty()) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      ++n;
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
    } else if (rc != Z_OK) {
      ADD_FAILURE() << "bad gzip data";
      break;
    }
  }
  inflateEnd(&zs);
  if (members) *members = n;
  return out;
}

struct Lines {
  std::mutex mutex;
  std::string text;
  Console console() {
    return Console{[this](std::string_view l) {
                     std::lock_guard lock(mutex);
                     text.append(l).append("\n");
                   },
                   [](std::string_view) {}};
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Every wait ends: a task that does not finish within this bound fails the test instead of hanging it.
inline constexpr auto TASK_BOUND = std::chrono::seconds(120);

template <class T>
T drive(Runtime& rt, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (fut.wait_for(TASK_BOUND) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

class HistoryDbTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("h");
  }

  // A store whose retention never starts on its own (the tests run passes themselves).
  HistoryStore store(std::map<std::string, std::string> env = {}) {
    auto s = open_history_store(url(), lines_.console(),
                                [env = std::move(env)](const std::string& n) -> std::optional<std::string> {
                                  auto it = env.find(n);
                                  return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
                                });
    s.shared->start_retention = [this](const HistoryStore&, const boost::asio::any_io_executor&) { ++retention_starts_; };
    return s;
  }

  pqxx::result query(const std::string& sql) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    return tx.exec(sql);
  }

  std::int64_t count(const std::string& where = "TRUE") {
    return query("SELECT count(*) FROM sessions WHERE " + where)[0][0].as<std::int64_t>();
  }

  Lines lines_;
  std::atomic<int> retention_starts_{0};
  Runtime rt_{2};
};

}  // namespace quarn::hub::test
