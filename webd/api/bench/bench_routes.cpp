#include "webd/api/bench/bench_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/bench/benchmark.hpp"
#include "core/httpd/reply.hpp"
#include "core/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/text.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

constexpr std::string_view ALREADY_RUNNING = "a benchmark is already running";

bool running(const BenchState& bench) { return bench.ended && !bench.ended->load(); }

// The folder the disk stage measures: the receive folder when it is set (as written, spaces and
// all), else the default download folder.
std::filesystem::path bench_folder(const AppState& state) {
  const AppSettings settings = load_settings();
  if (settings.out_dir && !trim_white_space(*settings.out_dir).empty()) return *settings.out_dir;
  return state.download_dir;
}

// The report the settings file holds; one that does not read counts as none.
std::optional<BenchReport> stored_report() {
  const AppSettings settings = load_settings();
  if (!settings.hw_bench) return std::nullopt;
  auto decoded = decode_bench_report(*settings.hw_bench);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The smaller of two figures, passing over one that is not a number.
double min_known(double a, double b) { return std::fmin(a, b); }

// Stores the report as `hw_bench` in the user's own settings file. A file that cannot be read
// (a locked profile, say) is left alone, and a failed write changes nothing in memory.
asio::awaitable<void> store_report(const AppState& state, const BenchReport& report) {
  auto value = json::parse(encode_bench_report(report));
  if (!value) co_return;
  auto guard = co_await state.settings_lock->lock();
  auto work = [value = std::move(*value)]() mutable {
    return update_user_settings([&value](AppSettings& settings) -> Result<void> {
      settings.hw_bench = std::move(value);
      return {};
    });
  };
  auto op = spawn_blocking(std::move(work), "settings task", ErrorKind::Other);
  (void)co_await std::move(op);
}

// The stage moves on; a test's hook runs on the blocking pool, so it may wait.
asio::awaitable<void> enter_stage(BenchState& bench, std::string_view stage) {
  {
    std::lock_guard l(bench.lock);
    bench.stage = std::string(stage);
  }
  if (!bench.on_stage) co_return;
  auto hook = [&bench, stage]() -> Result<void> {
    bench.on_stage(stage);
    return {};
  };
  auto waiting = spawn_blocking(std::move(hook));
  (void)co_await std::move(waiting);
}

// Disk, hash, AES-256-GCM, ChaCha20-Poly1305; the first failure ends the run.
asio::awaitable<Result<BenchReport>> measure(BenchState& bench, std::filesystem::path folder) {
  BenchReport report;
  report.mib = bench.mib;
  report.dir = folder.string();
  auto entering = enter_stage(bench, "disk");
  co_await std::move(entering);
  auto disk_stage = disk_bench(folder, bench.mib, bench.cancel);
  auto disk = co_await std::move(disk_stage);
  if (!disk) co_return std::unexpected(std::move(disk.error()));
  report.disk = *disk;

  entering = enter_stage(bench, "hash");
  co_await std::move(entering);
  auto hash = co_await hash_bench(bench.mib);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  report.hash_bps = *hash;

  entering = enter_stage(bench, "crypto");
  co_await std::move(entering);
  auto aes = co_await cpu_bench_aes(bench.mib);
  if (!aes) co_return std::unexpected(std::move(aes.error()));
  report.crypto_bps = *aes;
  auto chacha = co_await cpu_bench_chacha(bench.mib);
  if (!chacha) co_return std::unexpected(std::move(chacha.error()));
  report.crypto_chacha_bps = *chacha;

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  report.when_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  co_return report;
}

asio::awaitable<void> bench_task(AppState state, std::filesystem::path folder, std::shared_ptr<std::atomic<bool>> ended) {
  struct EndsRun {
    std::shared_ptr<std::atomic<bool>> ended;
    ~EndsRun() { ended->store(true); }
  } ends{ended};
  BenchState& bench = *state.bench;
  auto measuring = measure(bench, std::move(folder));
  auto report = co_await std::move(measuring);
  if (!report) {
    // A cancelled disk stage leaves no trace; any other failure is shown, whatever its words.
    if (report.error().kind == ErrorKind::Cancelled) co_return;
    std::lock_guard l(bench.lock);
    bench.error = report.error().message;
    ended->store(true);
    co_return;
  }
  const AeadRates rates = aead_rates_from_report(*report);
  state.cipher_figures->set(CipherFigures{rates.aes_256_gcm_bps, rates.chacha20_poly1305_bps});
  auto storing = store_report(state, *report);
  co_await std::move(storing);
  // The report and the end together: a status read sees either the run going on or its report.
  std::lock_guard l(bench.lock);
  bench.last = std::move(*report);
  ended->store(true);
}

}  // namespace

json::Value bench_report_view(const BenchReport& r) {
  const DiskBench& d = r.disk;
  json::Object disk;
  disk.set("writeBps", d.write_bps);
  disk.set("readBps", d.read_bps);
  disk.set("randReadBps", d.rand_read_bps);
  disk.set("randReadIops", d.rand_read_iops);
  disk.set("randWriteBps", d.rand_write_bps);
  disk.set("randWriteIops", d.rand_write_iops);
  // A head rate of 0 (or not a number) has nothing to sink from.
  const double droop = d.write_head_bps > 0 ? std::max(0.0, 1.0 - d.write_tail_bps / d.write_head_bps) : 0.0;
  disk.set("writeDroop", std::isnan(droop) ? 0.0 : droop);

  json::Object out;
  out.set("whenMs", r.when_ms);
  out.set("mib", r.mib);
  out.set("dir", r.dir);
  out.set("disk", std::move(disk));
  out.set("hashBps", r.hash_bps);
  out.set("cryptoBps", r.crypto_bps);
  out.set("cryptoChachaBps", r.crypto_chacha_bps ? json::Value(*r.crypto_chacha_bps) : json::Value(nullptr));
  out.set("sendCeilingBps", min_known(min_known(r.hash_bps, d.read_bps), r.crypto_bps));
  out.set("recvCeilingBps", min_known(min_known(r.hash_bps, d.write_bps), r.crypto_bps));
  return out;
}

asio::awaitable<void> post_bench_start(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  BenchState& bench = *req.state.bench;
  const auto executor = co_await asio::this_coro::executor;
  bool started = false;
  {
    // Held from the check to the new run's handle, so two starts cannot both begin one.
    std::lock_guard handle(bench.handle);
    if (!running(bench)) {
      bench.cancel->store(false);
      // The report stored by an earlier daemon stays on show while this run measures.
      std::optional<BenchReport> stored = stored_report();
      {
        std::lock_guard l(bench.lock);
        bench.error.reset();
        bench.stage = "disk";
        if (!bench.last) bench.last = std::move(stored);
      }
      bench.ended = std::make_shared<std::atomic<bool>>(false);
      asio::co_spawn(executor, bench_task(req.state, bench_folder(req.state), bench.ended), asio::detached);
      started = true;
    }
  }
  auto reply = started ? httpd::empty_reply(httpd::http::status::ok) : text_reply(409, ALREADY_RUNNING);
  co_await req.respond(std::move(reply));
}

asio::awaitable<void> get_bench_status(WebRequest& req) {
  BenchState& bench = *req.state.bench;
  std::shared_ptr<std::atomic<bool>> ended;
  {
    std::lock_guard handle(bench.handle);
    ended = bench.ended;
  }
  bool is_running = false;
  std::optional<BenchReport> report;
  std::string stage;
  std::optional<std::string> error;
  {
    // A run's end and its report or error are set under this lock, so they are read together.
    std::lock_guard l(bench.lock);
    is_running = ended && !ended->load();
    report = bench.last;
    stage = bench.stage;
    error = bench.error;
  }
  // After a restart the stored report stands in. While a run goes on, the settings file may
  // already hold that run's report before the run has ended, so it is not read then.
  if (!report && !is_running) report = stored_report();
  json::Object out;
  out.set("running", is_running);
  out.set("stage", stage);
  out.set("report", report ? bench_report_view(*report) : json::Value(nullptr));
  out.set("error", error ? json::Value(*error) : json::Value(nullptr));
  auto reply = json_reply(200, json::to_string(out));
  co_await req.respond(std::move(reply));
}

asio::awaitable<void> post_bench_cancel(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  req.state.bench->cancel->store(true);
  auto reply = httpd::empty_reply(httpd::http::status::ok);
  co_await req.respond(std::move(reply));
}

}  // namespace quarn::webd
