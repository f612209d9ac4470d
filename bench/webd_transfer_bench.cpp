// Transfers hosted and joined from the daemon's page API beside `quarn send` / `quarn recv`, all
// through one hub program on loopback (the same direct route), one run each: a single file of
// QUARN_BENCH_BYTES (2 GiB), the same file at an eighth of that (to show the resident size does not
// grow with the bytes moved), and a folder of QUARN_BENCH_FILES (4096, the most files a catalog may
// hold) files of QUARN_BENCH_FILE_BYTES (16 KiB). Rows: command line to command line, daemon host to
// daemon join, daemon host to `quarn recv`, `quarn send` to daemon join. Each row gives the rate from
// the first byte on disk to the end (`quarn recv` exited, or the joining daemon's page told of its
// last file), the time from the receiver's start (`quarn recv` started, or /api/join posted) to the
// first byte on disk, the CPU seconds each side spent from that start to the end, and each side's
// peak resident size and largest anonymous resident size. Then `/api/host/upload` of
// QUARN_BENCH_UPLOAD_BYTES (4 GiB) from curl beside `cp` of the same file into the staging folder,
// with the daemon's peak resident size before and after. Last, one daemon's resident size after 20
// and after 200 sessions hosted and disconnected.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "agent/catalog/catalog.hpp"
#include "bench/daemon_peer.hpp"
#include "bench/peak_rss.hpp"
#include "bench/server_cpu.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/process.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::bench::BenchDaemon;
using quarn::bench::member;
using quarn::bench::member_of;
using quarn::bench::PageJoin;
using quarn::bench::text_member;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::uint64_t FILE_BYTES = env_number("QUARN_BENCH_BYTES", std::uint64_t{2} << 30);
const std::uint64_t FOLDER_FILES = env_number("QUARN_BENCH_FILES", quarn::MAX_CATALOG_ENTRIES);
const std::uint64_t FOLDER_FILE_BYTES = env_number("QUARN_BENCH_FILE_BYTES", 16 * 1024);
const std::uint64_t UPLOAD_BYTES = env_number("QUARN_BENCH_UPLOAD_BYTES", std::uint64_t{4} << 30);
const std::uint64_t HOST_CYCLES = std::max<std::uint64_t>(env_number("QUARN_BENCH_CYCLES", 200), 20);

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// What the sending side offers: a file alone, or the folder.
struct Offer {
  std::string path;        // as hosted or sent
  std::string name;        // what lands in the receiver's folder
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool folder = false;
};

// The sources, written once for every row.
struct Sources {
  quarn::testing::TempDir dir{"quarn-webd-transfer-bench"};
  Offer file, small, folder;
  Sources() {
    const std::string src = fs::canonical(dir.path()).string() + "/src";
    file = {src + "/big.bin", "big.bin", 1, FILE_BYTES};
    quarn::e2e::write_random_file(file.path, file.bytes, 7);
    small = {src + "/small.bin", "small.bin", 1, FILE_BYTES / 8};
    quarn::e2e::write_random_file(small.path, small.bytes, 8);
    folder = {src + "/many", "many", FOLDER_FILES, FOLDER_FILES * FOLDER_FILE_BYTES, true};
    quarn::e2e::write_random_folder(folder.path, FOLDER_FILES, FOLDER_FILE_BYTES);
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

// Argument 0: the file; 1: the folder; 2: the file at an eighth of the size.
const Offer& offer_of(const benchmark::State& state) {
  switch (state.range(0)) {
    case 0: return sources().file;
    case 1: return sources().folder;
    default: return sources().small;
  }
}

// True once a file under `root` holds a written byte. The receiver sets each file's length before
// writing it, so the length alone says nothing; the blocks the file system gave it do. The resume
// notes beside a file are not its bytes.
bool first_byte_landed(const std::string& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(".quarn-resume") != std::string::npos) continue;
    struct ::stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks > 0) return true;
  }
  return false;
}

// One side's process, read while it runs (a program that has ended keeps its last reading): CPU
// seconds since the row's start, its peak resident size over its life (the kernel's mark, which
// counts the pages of files it maps, as whole-file hashing does), and the largest anonymous
// resident size seen during the receive (its own memory, without mapped files).
class Sampled {
 public:
  explicit Sampled(pid_t pid) : pid_(pid), cpu_at_start_(quarn::bench::process_cpu_seconds(pid)) { sample(); }
  void sample() {
    const std::string pid = std::to_string(pid_);
    if (!fs::exists("/proc/" + pid + "/status")) return;
    const double hwm = quarn::bench::status_mib("VmHWM:", pid), anon = quarn::bench::status_mib("RssAnon:", pid);
    const double cpu = quarn::bench::process_cpu_seconds(pid_);
    if (hwm > 0) peak_mib_ = std::max(peak_mib_, hwm);
    anon_mib_ = std::max(anon_mib_, anon);
    if (cpu > 0) cpu_ = cpu;
  }
  double cpu_seconds() const { return std::max(cpu_ - cpu_at_start_, 0.0); }
  double peak_mib() const { return peak_mib_; }
  double anon_mib() const { return anon_mib_; }

 private:
  pid_t pid_;
  double cpu_at_start_ = 0, cpu_ = 0, peak_mib_ = 0, anon_mib_ = 0;
};

// Timings of one receive: its start, its first byte on disk and its end.
struct Watch {
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first, done;
};

// Polls until `ended` says the receive is over (true: finished, false: failed) or `limit`, noting
// the first byte under `root` and sampling both sides.
bool watch_until_done(const std::string& root, Watch& w, Sampled& sender, Sampled& receiver,
                      const std::function<std::optional<bool>()>& ended, std::chrono::seconds limit) {
  const auto give_up = w.start + limit;
  while (Clock::now() < give_up) {
    if (!w.first && first_byte_landed(root)) w.first = Clock::now();
    sender.sample();
    receiver.sample();
    if (auto e = ended()) {
      w.done = Clock::now();
      if (!w.first) w.first = w.done;
      return *e;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool same_content(const Offer& offer, const std::string& out) {
  if (!offer.folder) {
    auto a = quarn::hash_file(offer.path);
    auto b = quarn::hash_file(out + "/" + offer.name);
    return a && b && *a == *b;
  }
  return quarn::e2e::compare_trees(offer.path, out + "/" + offer.name).empty();
}

void report(benchmark::State& state, const Offer& offer, const Watch& w, const Sampled& sender,
            const Sampled& receiver) {
  state.counters["MB_per_s"] = static_cast<double>(offer.bytes) / 1e6 / std::max(secs(*w.first, *w.done), 1e-6);
  state.counters["first_byte_ms"] = secs(w.start, *w.first) * 1000;
  state.counters["total_s"] = secs(w.start, *w.done);
  state.counters["send_cpu_s"] = sender.cpu_seconds();
  state.counters["recv_cpu_s"] = receiver.cpu_seconds();
  state.counters["send_rss_MiB"] = sender.peak_mib();
  state.counters["recv_rss_MiB"] = receiver.peak_mib();
  state.counters["send_anon_MiB"] = sender.anon_mib();
  state.counters["recv_anon_MiB"] = receiver.anon_mib();
}

// The sender is in its room once the hub says so.
bool sender_waits(quarn::e2e::Hub& hub) { return hub.proc().wait_for_err("\"role\":\"sender\"", 600s); }

// A `quarn recv` ends the receive when it exits.
std::function<std::optional<bool>()> exit_of(quarn::e2e::Proc& recv) {
  return [&recv]() -> std::optional<bool> {
    if (recv.running()) return std::nullopt;
    return recv.wait(0s) == 0;
  };
}

// The joining side's folder, granted by its chooser.
std::string fresh_folder(const quarn::testing::TempDir& work, const char* name) {
  const std::string d = work.path() + "/" + name;
  fs::create_directories(d);
  return fs::canonical(d).string();
}

// A daemon that hosts `offer`: its chooser gives the offered file or folder itself.
BenchDaemon hosting_daemon(const Offer& offer) { return BenchDaemon(offer.path, offer.folder ? "folders" : "files"); }

// A daemon hosting `offer` under `code` until its host has joined the room; empty, or why not.
std::string start_hosting(BenchDaemon& host, const std::string& code, const Offer& offer, quarn::e2e::Hub& hub) {
  if (!host.error().empty()) return host.error();
  if (auto e = host.host(code, offer.path, hub.url()); !e.empty()) return e;
  if (!sender_waits(hub)) return "the host never joined its room";
  return {};
}

void BM_CliToCli(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-transfer-run");
    const std::string out = fresh_folder(work, "out"), code = quarn::e2e::fresh_code();
    quarn::e2e::Peer sender, receiver;
    auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, offer.path});
    if (!sender_waits(hub)) {
      state.SkipWithError(("sender: " + send.err()).c_str());
      return;
    }
    Watch w;
    auto recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
    Sampled send_side(send.pid()), recv_side(recv.pid());
    if (!watch_until_done(out, w, send_side, recv_side, exit_of(recv), 1800s) || !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + recv.err() + send.err()).c_str());
      return;
    }
    report(state, offer, w, send_side, recv_side);
  }
}

void BM_DaemonToDaemon(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-transfer-run");
    const std::string out = fresh_folder(work, "out"), code = quarn::e2e::fresh_code();
    BenchDaemon host = hosting_daemon(offer), join(out, "folders");
    if (!join.error().empty()) {
      state.SkipWithError(join.error().c_str());
      return;
    }
    if (auto e = start_hosting(host, code, offer, hub); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    PageJoin page(join, offer.files);
    Sampled send_side(host.pid()), recv_side(join.pid());
    Watch w;
    if (auto e = page.join_all(code, out, hub.url()); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    if (!watch_until_done(out, w, send_side, recv_side, [&] { return page.ended(); }, 1800s) ||
        !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + page.why()).c_str());
      return;
    }
    report(state, offer, w, send_side, recv_side);
  }
}

void BM_DaemonToCli(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-transfer-run");
    const std::string out = fresh_folder(work, "out"), code = quarn::e2e::fresh_code();
    BenchDaemon host = hosting_daemon(offer);
    if (auto e = start_hosting(host, code, offer, hub); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    quarn::e2e::Peer receiver;
    Watch w;
    auto recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
    Sampled send_side(host.pid()), recv_side(recv.pid());
    if (!watch_until_done(out, w, send_side, recv_side, exit_of(recv), 1800s) || !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + recv.err()).c_str());
      return;
    }
    report(state, offer, w, send_side, recv_side);
  }
}

void BM_CliToDaemon(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-transfer-run");
    const std::string out = fresh_folder(work, "out"), code = quarn::e2e::fresh_code();
    BenchDaemon join(out, "folders");
    if (!join.error().empty()) {
      state.SkipWithError(join.error().c_str());
      return;
    }
    quarn::e2e::Peer sender;
    auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, offer.path});
    if (!sender_waits(hub)) {
      state.SkipWithError(("sender: " + send.err()).c_str());
      return;
    }
    PageJoin page(join, offer.files);
    Sampled send_side(send.pid()), recv_side(join.pid());
    Watch w;
    if (auto e = page.join_all(code, out, hub.url()); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    if (!watch_until_done(out, w, send_side, recv_side, [&] { return page.ended(); }, 1800s) ||
        !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + page.why() + send.err()).c_str());
      return;
    }
    report(state, offer, w, send_side, recv_side);
  }
}

// curl's body into /api/host/upload beside cp of the same file into the staging folder.
void BM_HostUpload(benchmark::State& state) {
  for (auto _ : state) {
    quarn::testing::TempDir work("quarn-webd-upload-run");
    const std::string file = work.path() + "/up.bin";
    quarn::e2e::write_random_file(file, UPLOAD_BYTES, 9);
    BenchDaemon d(work.path(), "folders");
    if (!d.error().empty()) {
      state.SkipWithError(d.error().c_str());
      return;
    }
    const std::string base = fmt::format("http://127.0.0.1:{}", d.proc().port());
    const auto before = d.peak_rss_mib();
    const auto t0 = Clock::now();
    auto sent = quarn::testing::run_command(
        {"curl", "-sS", "-X", "POST", "-T", file, "-H", "Content-Type: application/octet-stream", "-H",
         "x-quarn-token: " + d.proc().token(), "-H", "x-quarn-csrf: " + d.client().csrf.value_or(""), "-H",
         "Origin: " + base, base + "/api/host/upload?name=up.bin"},
        {}, std::chrono::minutes(30));
    const double upload_s = secs(t0, Clock::now());
    auto reply = quarn::json::parse(sent.output);
    const quarn::json::Value* path = reply && reply->as_object() ? reply->as_object()->find("path") : nullptr;
    if (sent.exit_code != 0 || !path || !path->as_string()) {
      state.SkipWithError(("upload: " + sent.output.substr(0, 500)).c_str());
      return;
    }
    const std::string staged = *path->as_string();
    auto a = quarn::hash_file(file), b = quarn::hash_file(staged);
    if (!a || !b || *a != *b) {
      state.SkipWithError("the staged copy differs");
      return;
    }
    const std::string copy = fs::path(staged).parent_path().string() + "/cp.bin";
    const auto t1 = Clock::now();
    auto copied = quarn::testing::run_command({"cp", file, copy}, {}, std::chrono::minutes(30));
    const double cp_s = secs(t1, Clock::now());
    if (copied.exit_code != 0) {
      state.SkipWithError(("cp: " + copied.output).c_str());
      return;
    }
    fs::remove(copy);
    state.counters["upload_MB_per_s"] = static_cast<double>(UPLOAD_BYTES) / 1e6 / upload_s;
    state.counters["cp_MB_per_s"] = static_cast<double>(UPLOAD_BYTES) / 1e6 / cp_s;
    state.counters["upload_vs_cp"] = cp_s / upload_s;
    state.counters["daemon_rss_before_MiB"] = before;
    state.counters["daemon_rss_MiB"] = d.peak_rss_mib();
  }
}

// Hosting a picked file and disconnecting it, over and over, against one daemon: its resident size
// after 20 such sessions and after QUARN_BENCH_CYCLES (200; what a session leaves behind would show
// as the difference).
void BM_HostDisconnectCycles(benchmark::State& state) {
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-cycles-run");
    Offer offer{fs::canonical(work.path()).string() + "/one.bin", "one.bin", 1, 64 * 1024};
    quarn::e2e::write_random_file(offer.path, offer.bytes, 10);
    BenchDaemon d = hosting_daemon(offer);
    if (!d.error().empty()) {
      state.SkipWithError(d.error().c_str());
      return;
    }
    quarn::webd::testing::PageSocket page(d.proc().port(), {.token = d.proc().token()});
    if (!page.open()) {
      state.SkipWithError("no page socket");
      return;
    }
    const std::string pid = std::to_string(d.pid());
    const auto cycle = [&]() -> std::string {
      auto r = d.client().post("/api/host", fmt::format(R"({{"code":"","paths":[{}],"signalUrl":"{}"}})",
                                                          quarn::json::to_string(quarn::json::Value(offer.path)), hub.url()));
      if (r.status != 200) return "host: " + r.body;
      const std::string id = member(r.body, "transferId");
      const auto in_state = [&](const char* wanted) {
        return page.wait_for(
            [&](const std::string& m) {
              auto v = quarn::json::parse(m);
              return v && text_member(*v, "transferId") == id && text_member(*v, "state") == wanted;
            },
            120s);
      };
      if (!in_state("hosting")) return "never hosting";
      auto ended = d.client().post("/api/disconnect", fmt::format(R"({{"transferId":"{}"}})", id));
      if (ended.status != 200) return "disconnect: " + ended.body;
      if (!in_state("disconnected")) return "never disconnected";
      return {};
    };
    double rss_20 = 0, anon_20 = 0;
    for (std::uint64_t i = 1; i <= HOST_CYCLES; ++i) {
      if (auto e = cycle(); !e.empty()) {
        state.SkipWithError(fmt::format("cycle {}: {}", i, e).c_str());
        return;
      }
      if (i == 20) {
        rss_20 = quarn::bench::status_mib("VmRSS:", pid);
        anon_20 = quarn::bench::status_mib("RssAnon:", pid);
      }
    }
    state.counters["rss_after_20_MiB"] = rss_20;
    state.counters["rss_after_all_MiB"] = quarn::bench::status_mib("VmRSS:", pid);
    state.counters["anon_after_20_MiB"] = anon_20;
    state.counters["anon_after_all_MiB"] = quarn::bench::status_mib("RssAnon:", pid);
    state.counters["cycles"] = static_cast<double>(HOST_CYCLES);
  }
}

// Argument 0: the file; 1: the folder; 2: the file at an eighth of the size.
BENCHMARK(BM_CliToCli)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DaemonToDaemon)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DaemonToCli)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CliToDaemon)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HostUpload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HostDisconnectCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
