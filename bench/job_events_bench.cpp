// What the transfer jobs' event stream costs a process that runs many of them: 20 jobs at once, each
// sampling its progress 4 times a second into progress events (and a file event for each file it
// begins), every event encoded by the command line's encoder into its --json line, and a front end
// polling each job's snapshot for what changed, 4 times a second too. The jobs' transfers only
// count (a timer adds to each job's progress record every 50 ms), so the same 20 jobs without
// events give the counting alone, and the difference is the event stream's cost. Beside them, 20 of
// the command line's own progress printers in JSON mode at the same rate: the same lines as 20
// `quarn --json` processes would print them. CPU is this process's user+system time over the
// window, as a share of one core. One line per figure; nothing is asserted.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/jobs/transfer_job.hpp"
#include "agent/report/progress.hpp"
#include "cli/shell/printer.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace {

using namespace quarn;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int JOBS = 20;
constexpr auto EVERY = 250ms;  // 4 events a second per job
constexpr auto COUNT_EVERY = 50ms;
constexpr auto WINDOW = 20s;
constexpr std::uint64_t FILE_BYTES = 64ull << 20;

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A transfer that only counts: 1 MiB more every 50 ms (20 MiB/s), a new file every 64 MiB.
asio::awaitable<Result<void>> count(std::shared_ptr<ProgressMeter> meter, std::shared_ptr<std::atomic<bool>> stop, int job) {
  meter->total_bytes = 1ull << 40;
  meter->total_chunks = 1ull << 20;
  std::uint64_t done = 0;
  int file = 0;
  store_label(*meter, "job" + std::to_string(job) + "/file" + std::to_string(file));
  while (!stop->load()) {
    co_await sleep_for(COUNT_EVERY);
    done += 1ull << 20;
    meter->done_bytes = done;
    meter->done_chunks = done >> 20;
    if (done / FILE_BYTES != static_cast<std::uint64_t>(file)) {
      file = static_cast<int>(done / FILE_BYTES);
      store_label(*meter, "job" + std::to_string(job) + "/file" + std::to_string(file));
    }
  }
  co_return Result<void>{};
}

// A front end polling every job's snapshot for what changed since its last poll.
asio::awaitable<void> poll_all(std::vector<std::shared_ptr<TransferJob>> jobs, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<std::atomic<std::uint64_t>> changes) {
  std::vector<std::uint64_t> cursors(jobs.size(), 0);
  while (!stop->load()) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const jobs::SnapshotDelta delta = jobs[i]->poll(cursors[i]);
      cursors[i] = delta.cursor;
      changes->fetch_add(1);
    }
    co_await sleep_for(EVERY);
  }
}

struct BenchRow {
  double cpu = 0;
  double wall = 0;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;  // of the encoded lines
};

// The lines a window's front ends encoded, counted from any thread.
struct LineCount {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> bytes{0};
  void add(std::size_t line_size) {
    events.fetch_add(1);
    bytes.fetch_add(line_size + 1);
  }
};

// One window's clocks from its start, and its row once it ended.
struct Window {
  double cpu0 = cpu_seconds();
  Clock::time_point t0 = Clock::now();
  BenchRow row(const LineCount& lines) const {
    BenchRow r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    r.events = lines.events.load();
    r.bytes = lines.bytes.load();
    return r;
  }
};

// The 20 counting jobs for one window: with events encoded by the command line's encoder or none,
// and with a poller beside them or not.
BenchRow run_jobs(bool events, bool poll) {
  Runtime rt(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto lines = std::make_shared<LineCount>();
  std::vector<std::shared_ptr<TransferJob>> jobs;
  const Window window;
  for (int i = 0; i < JOBS; ++i) {
    JobOptions options;
    options.progress_every = events ? std::chrono::milliseconds(EVERY) : std::chrono::milliseconds(0);
    options.listener = [lines](const jobs::JobEvent& event) {
      std::string line;
      if (const auto* p = std::get_if<jobs::Progress>(&event)) line = json::to_string(cli::progress_event_json(*p));
      else if (const auto* f = std::get_if<jobs::FileStarted>(&event)) line = json::to_string(cli::file_event_json(*f));
      else return;
      lines->add(line.size());
    };
    auto job = std::make_shared<TransferJob>(rt.executor(), std::move(options));
    job->start([meter = job->progress(), stop, i] { return count(meter, stop, i); });
    jobs.push_back(std::move(job));
  }
  auto changes = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (poll) asio::co_spawn(rt.executor(), poll_all(jobs, stop, changes), asio::detached);
  std::this_thread::sleep_for(WINDOW);
  stop->store(true);
  for (auto& job : jobs) {
    auto ended = asio::co_spawn(rt.executor(), job->finished(), asio::use_future);
    ended.wait();
  }
  return window.row(*lines);
}

// 20 of the command line's progress printers in JSON mode over counting records, each ticked 4
// times a second: what 20 `quarn --json` transfers draw, in one process.
BenchRow run_printers() {
  Runtime rt(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto lines = std::make_shared<LineCount>();
  std::vector<std::future<Result<void>>> counting;
  std::vector<std::future<void>> printing;
  const Window window;
  for (int i = 0; i < JOBS; ++i) {
    auto meter = std::make_shared<ProgressMeter>();
    counting.push_back(asio::co_spawn(rt.executor(), count(meter, stop, i), asio::use_future));
    auto printer = [](std::shared_ptr<ProgressMeter> meter, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<LineCount> lines) -> asio::awaitable<void> {
      cli::ProgressPrinter p(meter, "Receiving", Role::Receiver, Clock::now(), true);
      while (!stop->load()) {
        co_await sleep_for(EVERY);
        for (const json::Value& e : p.tick(Clock::now()).events) lines->add(json::to_string(e).size());
      }
    };
    printing.push_back(asio::co_spawn(rt.executor(), printer(meter, stop, lines), asio::use_future));
  }
  std::this_thread::sleep_for(WINDOW);
  stop->store(true);
  for (auto& f : counting) f.wait();
  for (auto& f : printing) f.wait();
  return window.row(*lines);
}

void print(const char* label, const BenchRow& row, const BenchRow* base) {
  std::printf("%-62s cpu %6.3f s in %5.2f s = %5.2f %% of a core; %6llu events (%.1f/s per transfer), %llu bytes",
              label, row.cpu, row.wall, 100.0 * row.cpu / row.wall, static_cast<unsigned long long>(row.events),
              static_cast<double>(row.events) / row.wall / JOBS, static_cast<unsigned long long>(row.bytes));
  if (base && row.events > 0) {
    const double extra = row.cpu / row.wall - base->cpu / base->wall;
    std::printf("; over the counting alone %+.2f %% of a core, %.1f us per event", 100.0 * extra,
                1e6 * (row.cpu - base->cpu * row.wall / base->wall) / static_cast<double>(row.events));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  char load[64] = "?\n";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(load, sizeof load, f)) std::snprintf(load, sizeof load, "?\n");
    std::fclose(f);
  }
  std::printf("%d transfers at once, %lld ms between samples, %lld s per row; load at the start: %s", JOBS,
              static_cast<long long>(std::chrono::milliseconds(EVERY).count()),
              static_cast<long long>(std::chrono::seconds(WINDOW).count()), load);
  const BenchRow base = run_jobs(false, false);
  print("20 jobs counting, no events", base, nullptr);
  const BenchRow events = run_jobs(true, false);
  print("20 jobs, progress and file events through the CLI encoder", events, &base);
  const BenchRow polled = run_jobs(true, true);
  print("20 jobs, the same events and a snapshot poll of each 4/s", polled, &base);
  const BenchRow printers = run_printers();
  print("20 CLI progress printers (--json) over counting records", printers, &base);
  return 0;
}
