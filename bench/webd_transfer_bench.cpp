// Transfers hosted and joined from the daemon's page API beside `quarn send` / `quarn recv`, all
// through one hub program on loopback (the same direct route), one run each: a single file of
// QUARN_BENCH_BYTES (1 GiB) and a folder of QUARN_BENCH_FILES (4000, under the 4096 entries a
// catalog may hold) files of QUARN_BENCH_FILE_BYTES (16 KiB). Rows: command line to command line,
// daemon host to daemon join, daemon host to `quarn recv`, `quarn send` to daemon join. Each row
// gives the rate from the first byte on disk to the last file in place, the time from the receiver's
// start (`quarn recv` started, or /api/join posted) to the first byte on disk, and the daemons'
// peak resident size. Then `/api/host/upload` of QUARN_BENCH_UPLOAD_BYTES (1 GiB) from curl beside
// `cp` of the same file into the staging folder, with the daemon's peak resident size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/peak_rss.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/process.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::uint64_t FILE_BYTES = env_number("QUARN_BENCH_BYTES", std::uint64_t{1} << 30);
const std::uint64_t FOLDER_FILES = env_number("QUARN_BENCH_FILES", 4000);
const std::uint64_t FOLDER_FILE_BYTES = env_number("QUARN_BENCH_FILE_BYTES", 16 * 1024);
const std::uint64_t UPLOAD_BYTES = env_number("QUARN_BENCH_UPLOAD_BYTES", std::uint64_t{1} << 30);

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// What the sending side offers: the file alone, or the folder.
struct Offer {
  std::string path;        // as hosted or sent
  std::string name;        // what lands in the receiver's folder
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The sources, written once for every row.
struct Sources {
  quarn::testing::TempDir dir{"quarn-webd-transfer-bench"};
  Offer file, folder;
  Sources() {
    file = {dir.path() + "/src/big.bin", "big.bin", 1, FILE_BYTES};
    quarn::e2e::write_random_file(file.path, FILE_BYTES, 7);
    folder = {dir.path() + "/src/many", "many", FOLDER_FILES, FOLDER_FILES * FOLDER_FILE_BYTES};
    for (std::uint64_t i = 0; i < FOLDER_FILES; ++i)
      quarn::e2e::write_random_file(fmt::format("{}/d{:02}/f{:05}.bin", folder.path, i % 50, i), FOLDER_FILE_BYTES,
                                    100 + i);
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

const Offer& offer_of(const benchmark::State& state) { return state.range(0) == 0 ? sources().file : sources().folder; }

// Files under `root`: any byte at all (partials included), and the finished ones.
struct Landed {
  bool any_byte = false;
  std::uint64_t finished = 0;
};
Landed look(const std::string& root) {
  Landed l;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (it->file_size(ec) > 0) l.any_byte = true;
    if (!it->path().string().ends_with(".quarn")) ++l.finished;
  }
  return l;
}

// Timings of one receive: its start, its first byte on disk and its last file in place.
struct Watch {
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first, done;
};

// Polls `root` until the offer's files are all in place (or `limit`), noting the first byte.
bool watch_until_done(const std::string& root, const Offer& offer, Watch& w, std::chrono::seconds limit,
                      const std::function<bool()>& still_going = {}) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    const Landed l = look(root);
    if (!w.first && l.any_byte) w.first = Clock::now();
    if (l.finished >= offer.files && l.finished > 0) {
      w.done = Clock::now();
      if (!w.first) w.first = w.done;
      return true;
    }
    if (still_going && !still_going()) return false;
    std::this_thread::sleep_for(offer.files == 1 ? 2ms : 50ms);
  }
  return false;
}

bool same_content(const Offer& offer, const std::string& out) {
  if (offer.files == 1) {
    auto a = quarn::hash_file(offer.path);
    auto b = quarn::hash_file(out + "/" + offer.name);
    return a && b && *a == *b;
  }
  return quarn::e2e::compare_trees(offer.path, out + "/" + offer.name).empty();
}

void report(benchmark::State& state, const Offer& offer, const Watch& w) {
  state.counters["MB_per_s"] = static_cast<double>(offer.bytes) / 1e6 / std::max(secs(*w.first, *w.done), 1e-6);
  state.counters["first_byte_ms"] = secs(w.start, *w.first) * 1000;
  state.counters["total_s"] = secs(w.start, *w.done);
}

// A member of a JSON reply's object; empty when absent or not text.
std::string member(const std::string& body, const std::string& key) {
  auto v = quarn::json::parse(body);
  const quarn::json::Value* m = v && v->as_object() ? v->as_object()->find(key) : nullptr;
  return m && m->as_string() ? *m->as_string() : std::string();
}

// The sender is in its room once the hub says so.
bool sender_waits(quarn::e2e::Hub& hub) { return hub.proc().wait_for_err("\"role\":\"sender\"", 600s); }

// A daemon program with a chooser that grants `folder`, its CSRF token fetched and the folder picked.
class BenchDaemon {
 public:
  explicit BenchDaemon(const std::string& folder) {
    home_ = std::make_shared<DaemonHome>(QUARN_WEBD_BIN);
    if (!home_->ok()) {
      error_ = home_->error();
      return;
    }
    const std::string script = home_->root() + "/chooser";
    std::ofstream(script) << "#!/bin/sh\necho '" + folder + "'\n";
    fs::permissions(script, fs::perms::owner_all);
    proc_ = std::make_unique<DaemonProc>(
        home_, quarn::testing::DaemonOptions{.args = {"--no-open"}, .env = {{"QUARN_WEBD_PICKER", script}}});
    if (!proc_->ok()) {
      error_ = proc_->error();
      return;
    }
    client_ = std::make_unique<DaemonClient>("127.0.0.1", proc_->port(), proc_->token());
    if (!client_->fetch_csrf()) error_ = "no CSRF token";
    else if (client_->post("/api/pick", R"({"kind":"folders"})").status != 200) error_ = "the pick failed";
  }
  const std::string& error() const { return error_; }
  DaemonClient& client() { return *client_; }
  DaemonProc& proc() { return *proc_; }
  double peak_rss_mib() const { return quarn::bench::status_mib("VmHWM:", std::to_string(proc_->pid())); }

  // Hosts `path` under `code` and waits until its files are hashed (as `quarn send` has hashed its
  // offer before it waits in the room); empty when hosting, else the reason.
  std::string host(const std::string& code, const std::string& path, const std::string& hub) {
    auto r = client_->post("/api/host", fmt::format(R"({{"code":"{}","paths":[{}],"signalUrl":"{}"}})", code,
                                                    quarn::json::to_string(quarn::json::Value(path)), hub));
    if (r.status != 200) return "host: " + r.body;
    const std::string id = member(r.body, "transferId");
    const auto give_up = Clock::now() + 600s;
    while (Clock::now() < give_up) {
      auto files = client_->post("/api/host/files", fmt::format(R"({{"transferId":"{}"}})", id));
      if (files.status != 200) return "host files: " + files.body;
      if (files.body.find("\"hashing\":true") == std::string::npos) return {};
      std::this_thread::sleep_for(20ms);
    }
    return "still hashing";
  }

  // Joins `code` into `dest`, then asks for every file of the catalog; empty when asked, else the reason.
  std::string join_all(const std::string& code, const std::string& dest, const std::string& hub) {
    quarn::webd::testing::PageSocket page(proc_->port(), {.token = proc_->token()});
    if (!page.open()) return "no page socket";
    auto r = client_->post("/api/join",
                           fmt::format(R"({{"code":"{}","dest":"{}","signalUrl":"{}"}})", code, dest, hub));
    if (r.status != 200) return "join: " + r.body;
    std::string indices;
    const bool listed = page.wait_for(
        [&](const std::string& m) {
          auto v = quarn::json::parse(m);
          if (!v || !v->as_object()) return false;
          const quarn::json::Value* state = v->as_object()->find("state");
          if (!state || !state->as_string() || *state->as_string() != "catalog") return false;
          const quarn::json::Value* files = v->as_object()->find("files");
          if (!files || !files->as_array()) return false;
          for (const quarn::json::Value& f : *files->as_array()) {
            const quarn::json::Value* i = f.as_object() ? f.as_object()->find("index") : nullptr;
            if (i) indices += (indices.empty() ? "" : ",") + quarn::json::to_string(*i);
          }
          return true;
        },
        600s);
    if (!listed) return "no catalog";
    const std::string id = member(r.body, "transferId");
    auto asked = client_->post("/api/download", fmt::format(R"({{"transferId":"{}","indices":[{}]}})", id, indices));
    return asked.status == 200 ? std::string() : "download: " + asked.body;
  }

 private:
  std::shared_ptr<DaemonHome> home_;
  std::unique_ptr<DaemonProc> proc_;
  std::unique_ptr<DaemonClient> client_;
  std::string error_;
};

// The joining side's folder, granted by its chooser.
std::string fresh_folder(const quarn::testing::TempDir& work, const char* name) {
  const std::string d = work.path() + "/" + name;
  fs::create_directories(d);
  return fs::canonical(d).string();
}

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
    const bool done = watch_until_done(out, offer, w, 1800s) && recv.wait(300s) == 0;
    if (!done || !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + recv.err() + send.err()).c_str());
      return;
    }
    report(state, offer, w);
  }
}

void BM_DaemonToDaemon(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-transfer-run");
    const std::string out = fresh_folder(work, "out"), code = quarn::e2e::fresh_code();
    BenchDaemon host(fs::canonical(fs::path(offer.path).parent_path()).string()), join(out);
    if (!join.error().empty()) {
      state.SkipWithError(join.error().c_str());
      return;
    }
    if (auto e = start_hosting(host, code, offer, hub); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    Watch w;
    if (auto e = join.join_all(code, out, hub.url()); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    if (!watch_until_done(out, offer, w, 1800s) || !same_content(offer, out)) {
      state.SkipWithError("transfer failed");
      return;
    }
    report(state, offer, w);
    state.counters["host_rss_MiB"] = host.peak_rss_mib();
    state.counters["join_rss_MiB"] = join.peak_rss_mib();
  }
}

void BM_DaemonToCli(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-transfer-run");
    const std::string out = fresh_folder(work, "out"), code = quarn::e2e::fresh_code();
    BenchDaemon host(fs::canonical(fs::path(offer.path).parent_path()).string());
    if (auto e = start_hosting(host, code, offer, hub); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    quarn::e2e::Peer receiver;
    Watch w;
    auto recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
    const bool done = watch_until_done(out, offer, w, 1800s) && recv.wait(300s) == 0;
    if (!done || !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + recv.err()).c_str());
      return;
    }
    report(state, offer, w);
    state.counters["host_rss_MiB"] = host.peak_rss_mib();
  }
}

void BM_CliToDaemon(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-webd-transfer-run");
    const std::string out = fresh_folder(work, "out"), code = quarn::e2e::fresh_code();
    BenchDaemon join(out);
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
    Watch w;
    if (auto e = join.join_all(code, out, hub.url()); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    if (!watch_until_done(out, offer, w, 1800s) || !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + send.err()).c_str());
      return;
    }
    report(state, offer, w);
    state.counters["join_rss_MiB"] = join.peak_rss_mib();
  }
}

// curl's body into /api/host/upload beside cp of the same file into the staging folder.
void BM_HostUpload(benchmark::State& state) {
  for (auto _ : state) {
    quarn::testing::TempDir work("quarn-webd-upload-run");
    const std::string file = work.path() + "/up.bin";
    quarn::e2e::write_random_file(file, UPLOAD_BYTES, 9);
    BenchDaemon d(work.path());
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

// Argument 0: the single file; 1: the folder.
BENCHMARK(BM_CliToCli)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DaemonToDaemon)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DaemonToCli)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CliToDaemon)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HostUpload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
