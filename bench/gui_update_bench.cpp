// The updater's staging of a package beside what a user would otherwise run: the package served
// over TLS from a loopback site (a child process of this one, so its copy of the bytes is not
// counted here), staged by the real check and `stage_update` (the manifest signed with a key of
// this run, trusted through the updater's options for the loopback site only; SHA-256 while
// writing into an unnamed file, linked on a match), and the same URL fetched by `curl -o` and
// hashed by `sha256sum`. Figures per size: the seconds of each (median of 3 rounds, alternated),
// the staging's time as a share of curl + sha256sum's, and the growth of this process's peak
// resident size while staging. The staged and the downloaded file live under the build tree, one
// at a time, and are deleted after each round.
// QUARN_BENCH_UPDATE_MIB sets the large size (200; the small one is a quarter of it).

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/peak_rss.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "gui/update/updater.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/range_server.hpp"
#include "tests/support/release_signing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::RangeReply;
using quarn::testing::RangeRequest;
using quarn::testing::RangeServer;
using quarn::testing::ReleaseSigner;

std::uint64_t large_bytes() {
  const char* v = std::getenv("QUARN_BENCH_UPDATE_MIB");
  const std::uint64_t mib = v ? std::strtoull(v, nullptr, 10) : 200;
  return std::clamp<std::uint64_t>(mib, 4, 240) << 20;
}

// Bytes that do not repeat in any short period (xorshift).
std::string package_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// A loopback update site in a child process: the manifest, its signature and the package.
struct SiteChild {
  pid_t pid = -1;
  int hold_fd = -1;  // closing it ends the child
  std::string origin, ca_pem, sha256;

  SiteChild(std::uint64_t size, const ReleaseSigner& signer) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      serve(size, signer, report[1], hold[0]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_fd = hold[1];
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    const auto a = text.find('\n'), b = text.find('\n', a + 1);
    if (a == std::string::npos || b == std::string::npos) return;
    origin = text.substr(0, a);
    sha256 = text.substr(a + 1, b - a - 1);
    ca_pem = text.substr(b + 1);
  }
  ~SiteChild() {
    if (hold_fd >= 0) ::close(hold_fd);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool ok() const { return !origin.empty() && !ca_pem.empty(); }
  std::string package_url() const { return origin + "/pkg/quarn.deb"; }

  // The child: a single thread until the server starts its own.
  static void serve(std::uint64_t size, const ReleaseSigner& signer, int report_fd, int hold_fd) {
    const std::string package = package_bytes(size);
    const std::string digest = quarn::sha256_hex(package);
    std::string manifest;
    RangeServer server(
        std::move(package),
        [&](const RangeRequest& r) -> std::optional<RangeReply> {
          if (r.target == "/api/latest") return RangeReply{200, manifest};
          if (r.target == "/api/latest.sig") return RangeReply{200, signer.sign(manifest)};
          if (r.target == "/pkg/quarn.deb") return std::nullopt;  // 200 with every byte
          return RangeReply{404, "not here"};
        },
        {"127.0.0.1"});
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    manifest = R"({"version":"0.29.0","assets":[{"platform":")" + std::string(quarn::gui::UPDATE_PLATFORM) +
               R"(","kind":"deb","file":"quarn.deb","url":")" + origin + R"(/pkg/quarn.deb","sha256":")" + digest +
               R"("}]})";
    const std::string text = (server.ok() ? origin : std::string()) + "\n" + digest + "\n" + server.ca_pem();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(report_fd, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(report_fd);
    char c;
    while (::read(hold_fd, &c, 1) > 0) {
    }
  }
};

double seconds_of(const std::function<bool()>& f, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct SizeFigures {
  double stage_s = 0, curl_s = 0, rss_growth_mib = 0;
  bool ok = false;
};

// Rounds of staging and of curl + sha256sum against one site.
SizeFigures measure(const SiteChild& site, const ReleaseSigner& signer, const fs::path& work, quarn::Runtime& runtime) {
  using namespace quarn::gui;
  SizeFigures out;
  out.ok = site.ok();
  if (!out.ok) return out;
  ::setenv("QUARN_SITE_URL", site.origin.c_str(), 1);
  set_updater_options({{site.ca_pem}, 30s, {signer.public_key()}});
  const std::string ca_file = (work / "ca.pem").string();
  std::ofstream(ca_file) << site.ca_pem;
  const std::string downloaded = (work / "curl.deb").string();
  std::vector<double> stage_times, curl_times, growths;
  for (int round = 0; round < 3; ++round) {
    // The check is not timed: it fetches a few hundred bytes and records the verified offer.
    Shared<UpdateState> state;
    boost::asio::co_spawn(runtime.executor(), check_for_update(state), boost::asio::use_future).get();
    const UpdateState offered = state.copy();
    const auto* available = std::get_if<UpdateAvailable>(&offered);
    if (!available) {
      if (const auto* f = std::get_if<UpdateFailed>(&offered)) std::fprintf(stderr, "check: %s\n", f->error.c_str());
      out.ok = false;
      return out;
    }
    state.set(UpdateDownloading{});
    quarn::bench::reset_peak_rss();
    const double before = quarn::bench::status_mib("VmRSS:");
    stage_times.push_back(seconds_of(
        [&] {
          boost::asio::co_spawn(runtime.executor(), stage_update(available->version, available->asset, state),
                                boost::asio::use_future)
              .get();
          return true;
        },
        out.ok));
    growths.push_back(quarn::bench::status_mib("VmHWM:") - before);
    const UpdateState staged = state.copy();
    const auto* ready = std::get_if<UpdateReady>(&staged);
    if (!ready) {
      if (const auto* f = std::get_if<UpdateFailed>(&staged)) std::fprintf(stderr, "stage: %s\n", f->error.c_str());
      out.ok = false;
      return out;
    }
    // Let go of the held descriptor too, so that the file leaves the disk now.
    std::error_code ec;
    fs::remove(ready->installer, ec);
    forget_staged_update();

    curl_times.push_back(seconds_of(
        [&] {
          const auto got = quarn::testing::run_command(
              {"curl", "-s", "-f", "--cacert", ca_file, "-o", downloaded, site.package_url()});
          if (got.exit_code != 0) return false;
          const auto sum = quarn::testing::run_command({"sha256sum", downloaded});
          return sum.exit_code == 0 && sum.output.starts_with(site.sha256);
        },
        out.ok));
    fs::remove(downloaded, ec);
  }
  out.stage_s = median(stage_times);
  out.curl_s = median(curl_times);
  out.rss_growth_mib = *std::max_element(growths.begin(), growths.end());
  return out;
}

void BM_StageBesideCurlAndSha256sum(benchmark::State& state) {
  const std::uint64_t large = large_bytes(), small = large / 4;
  const ReleaseSigner signer = ReleaseSigner::fresh();
  // Both sites start before this process has threads of its own.
  const SiteChild small_site(small, signer), large_site(large, signer);
  quarn::testing::TempDir work("update-bench", fs::path(quarn::testing::program_path("gui_update_bench")).parent_path().string());
  ::setenv("XDG_DATA_HOME", work.path().c_str(), 1);
  fs::create_directories(work.path());
  quarn::Runtime runtime{2};
  for (auto _ : state) {
    const SizeFigures s = measure(small_site, signer, work.path(), runtime);
    const SizeFigures l = measure(large_site, signer, work.path(), runtime);
    if (!s.ok || !l.ok) {
      state.SkipWithError("staging or curl failed");
      break;
    }
    state.counters["large_MiB"] = static_cast<double>(large >> 20);
    state.counters["large_stage_s"] = l.stage_s;
    state.counters["large_curl_sha256sum_s"] = l.curl_s;
    state.counters["large_stage_share_of_curl"] = l.stage_s / l.curl_s;
    state.counters["large_stage_MBps"] = static_cast<double>(large) / 1e6 / l.stage_s;
    state.counters["large_rss_growth_MiB"] = l.rss_growth_mib;
    state.counters["small_MiB"] = static_cast<double>(small >> 20);
    state.counters["small_stage_s"] = s.stage_s;
    state.counters["small_curl_sha256sum_s"] = s.curl_s;
    state.counters["small_stage_share_of_curl"] = s.stage_s / s.curl_s;
    state.counters["small_rss_growth_MiB"] = s.rss_growth_mib;
  }
  quarn::gui::set_updater_options({});
  ::unsetenv("QUARN_SITE_URL");
}
BENCHMARK(BM_StageBesideCurlAndSha256sum)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
