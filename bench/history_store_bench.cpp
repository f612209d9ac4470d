// The session history: rows per second written by insert_session_row with 16 writers at once (a
// throw-away PostgreSQL cluster, the store's own pool of 16), one 5000-row archive batch
// (compress, append, flush to disk) and the rewrite of a 100,000-line month file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "signal-server/store/store.hpp"
#include "signal-server/store/store_archive.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace quarn::hub;
namespace asio = boost::asio;

// Feeds made-up session rows and archive text to three benchmarks of the history code. The rows
// built here go one by one to a database through concurrent coroutines, while the JSON text from
// lines() is appended as a fresh archive in one benchmark and rewritten in place in another. Each
// benchmark does its set-up before the timed loop and turns its row or line count into a rate over
// wall time. What an iteration leaves behind, such as the ids used or the renamed user, carries
// into the next one.
LiveSession entry(std::uint64_t id) {
  LiveSession e;
  e.id = id;
  e.connected_at = 1'700'000'000 + static_cast<std::int64_t>(id);
  e.last_seen = e.connected_at + 60;
  e.ip = "203.0.113.7";
  e.plan = "free";
  e.role = "sender";
  e.transport = "quic-direct";
  e.bytes = 123456789;
  e.app_version = "0.28.1";
  e.platform = "linux";
  e.sig_rev = 3;
  e.rungs = std::vector<quarn::RungOutcome>{{"ice", 120, ""}, {"quic-direct", 0, ""}};
  return e;
}

std::string archive_line(int i) {
  return fmt::format(
      R"({{"app_version":"0.28.1","bytes":{},"city":null,"connected_at":{},"country":"NL","disconnected_at":{},)"
      R"("id":{},"ip":"203.0.113.{}","plan":"free","platform":"linux","rejected":null,"role":"sender",)"
      R"("rungs":[{{"ms":120,"rung":"ice"}}],"session_id":{},"sig_rev":3,"transport":"quic-direct",)"
      R"("user_sub":"user-{}","username":null,"wire_rev":null}})",
      i * 977, 1'700'000'000 + i, 1'700'000'060 + i, i, i % 256, i, i % 1000);
}

std::string lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += archive_line(i) + "\n";
  return text;
}

void BM_InsertSessionRow16Writers(benchmark::State& state) {
  quarn::testing::PostgresCluster cluster;
  if (!cluster.ok()) {
    // SkipWithError only marks the run as failed, so the return is needed to keep the rest from
    // running without a database.
    state.SkipWithError(cluster.error().c_str());
    return;
  }
  quarn::Runtime rt(4);
  const Console quiet{[](std::string_view) {}, [](std::string_view) {}};
  auto store = open_history_store(cluster.url(), quiet, [](const std::string&) { return std::nullopt; });
  store.shared->start_retention = nullptr;
  constexpr int WRITERS = 16;
  constexpr int ROWS_PER_WRITER = 200;
  // First id not yet used. It carries over between iterations so that no id is inserted twice: in
  // the second iteration it is 3200, and writer 3 starts at 3200 + 3 * 200 = 3800.
  std::uint64_t next = 0;
  for (auto _ : state) {
    std::vector<std::future<void>> writers;
    for (int w = 0; w < WRITERS; ++w) {
      // The start id is captured by value because w and next change while the writers run.
      // co_spawn gets the lambda itself, not its awaitable, and so keeps the captures alive as
      // long as the coroutine.
      writers.push_back(asio::co_spawn(
          rt.executor(),
          [store, first = next + static_cast<std::uint64_t>(w) * ROWS_PER_WRITER]() -> asio::awaitable<void> {
            for (int i = 0; i < ROWS_PER_WRITER; ++i) {
              auto e = entry(first + static_cast<std::uint64_t>(i));
              co_await insert_session_row(store, std::move(e));
            }
          },
          asio::use_future));
    }
    // Waits for the slowest writer and rethrows an exception from any of them.
    for (auto& f : writers) f.get();
    next += WRITERS * ROWS_PER_WRITER;
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
}
// This thread mostly waits on futures, so its CPU time would miss the work; real time also becomes
// the base of the rate counter.
BENCHMARK(BM_InsertSessionRow16Writers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ArchiveBatch5000(benchmark::State& state) {
  quarn::testing::TempDir dir;
  const auto text = lines(5000);
  const Console quiet{[](std::string_view) {}, [](std::string_view) {}};
  // Names the next file and also counts the batches: after 10 iterations it is 10, giving 50,000
  // rows for the rate.
  int n = 0;
  for (auto _ : state) {
    // A fresh file each time, so the torn-tail check does not grow with the iterations.
    const std::map<std::string, std::string> one{{fmt::format("sessions-{}.jsonl.gz", n++), text}};
    auto ok = append_archive_batch(dir.path(), one, quiet);
    if (!ok) state.SkipWithError(ok.error().message.c_str());
  }
  state.counters["rows_per_s"] = benchmark::Counter(5000.0 * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArchiveBatch5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RewriteMonth100k(benchmark::State& state) {
  quarn::testing::TempDir dir;
  const Console quiet{[](std::string_view) {}, [](std::string_view) {}};
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the first rewrite.
  std::ofstream(dir.path() + "/sessions-2023-11.jsonl.gz", std::ios::binary) << gzip_member(lines(100000));
  // Renames one user's lines and back again, so every iteration rewrites the file.
  std::string from = "user-7", to = "gone";
  for (auto _ : state) {
    auto n = rewrite_archives(
        dir.path(),
        [&](const quarn::json::Value& v) {
          const auto* sub = v.as_object() ? v.as_object()->find("user_sub") : nullptr;
          // Lines that are not objects, or whose user_sub is missing or not a string, are kept as
          // they are.
          if (!sub || !sub->as_string() || *sub->as_string() != from) return LineDecision::keep();
          auto copy = *v.as_object();
          copy.set("user_sub", to);
          return LineDecision::replace(quarn::json::to_string(quarn::json::Value(std::move(copy))));
        },
        quiet);
    // A count of zero is an error too, since the run would then have timed a scan without a
    // replacement.
    if (!n || *n == 0) state.SkipWithError("rewrite changed nothing");
    // Without the swap the second iteration would look for a name that the first one had already
    // replaced.
    std::swap(from, to);
  }
  // Counts every line in the file, not just the 100 that change.
  state.counters["lines_per_s"] =
      benchmark::Counter(100000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RewriteMonth100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
