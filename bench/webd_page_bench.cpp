// The daemon's page in headless Chromium against the daemon program: the time from navigation to
// the drawn frame (median of 7 loads), the DOM nodes of a 10,000-file list beside a plain table of
// the same rows, the Settings view's time to drawn (median of 7), the main thread's busy share of
// the idle page beside the speed-test view reading its status every 400 ms (each for
// QUARN_BENCH_POLL_SECONDS, default 30), and the JS heap and DOM nodes each minute while three
// transfers report four events a second each (QUARN_BENCH_MINUTES, default 10); the Cloud view
// signed in to the hub program: a folder of 10,000 entries from the click on it to its scrollable
// list and from the listing's reply, with its DOM nodes, beside `quarn cloud ls` of the same folder
// (median of 5 each), and over written answers the busy share while 20 transfers are read every
// 500 ms; beside them the hub's own share page of a folder from navigation to its listing (median
// of 7). Prints one line per figure. BM_PageUpload stages one big file by cp, curl and the page.
// BM_PeopleAndStoragePage: the Storage view's folder of 10,000 objects on s3rver and the People
// view's chat of 1,000 messages at the hub (PostgreSQL, a real OpenID provider), each beside the
// command line listing the same data, and an inbox message from the socket to its drawn line
// beside `quarn tag listen` printing it. BM_LongChatPage: the chat of 20,000 messages windowed
// beside the same drawn whole, its nodes, heap and frames while scrolling.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/cloud_folder_hub.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "s3/storage_client.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace quarn::bench {
namespace {

// SQL on the database at `url` as its owner; psql's output.
quarn::testing::CommandResult sql_at(const std::string& url, const std::string& statement) {
  return quarn::testing::run_command({"psql", url, "-v", "ON_ERROR_STOP=1", "-qAtc", statement}, {}, std::chrono::minutes(2));
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

void BM_DaemonPage(benchmark::State& state) {
  using quarn::testing::PageBrowser;
  if (auto why = PageBrowser::absent(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The hub with the folder, and one device sign-in in the daemon's home that the daemon and
  // the command line both use.
  constexpr std::size_t CLOUD_ENTRIES = 10000;
  // The folder the hub's share page shows, shared by a link without a password.
  constexpr std::size_t SHARED_ENTRIES = 20;
  FolderHub hub;
  if (!hub.start(state)) return;
  if (!hub.fill("big", CLOUD_ENTRIES) || !hub.fill("small", SHARED_ENTRIES)) {
    state.SkipWithError("the cloud folder could not be filled");
    return;
  }
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  const std::map<std::string, std::string> sign_in = {{"QUARN_OIDC_ISSUER", hub.issuer}, {"QUARN_OIDC_CLIENT_ID", "quarn-native"}};
  const auto cli_env = home->env(sign_in);
  const auto login = quarn::testing::run_command({quarn::testing::program_path("quarn"), "login", "--device", "--signal", hub.signal_url()}, cli_env,
                                                 std::chrono::minutes(2));
  if (login.exit_code != 0) {
    state.SkipWithError(("quarn login: " + login.output).c_str());
    return;
  }
  quarn::testing::DaemonOptions options;
  options.args = {"--no-open", "--signal", hub.signal_url()};
  options.env = sign_in;
  quarn::testing::DaemonProc daemon(home, options);
  if (!daemon.ok()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  // The command line's listing of the same folder, one warm-up run first: the whole program run.
  std::vector<double> cli_ms;
  for (int i = 0; i < 6; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto ls = quarn::testing::run_command({quarn::testing::program_path("quarn"), "cloud", "--signal", hub.signal_url(), "ls", "big"}, cli_env,
                                                std::chrono::minutes(10));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ls.exit_code != 0 || ls.output.find("09999.txt") == std::string::npos) {
      state.SkipWithError(("quarn cloud ls: " + ls.output.substr(0, 500)).c_str());
      return;
    }
    if (i > 0) cli_ms.push_back(ms);
  }
  std::sort(cli_ms.begin(), cli_ms.end());
  // A link to the small folder, made by the command line; its token is what follows "/s/".
  const auto shared = quarn::testing::run_command(
      {quarn::testing::program_path("quarn"), "cloud", "--signal", hub.signal_url(), "share", "small", "--dir"}, cli_env,
      std::chrono::minutes(2));
  const auto at = shared.output.find("/s/");
  if (shared.exit_code != 0 || at == std::string::npos) {
    state.SkipWithError(("quarn cloud share: " + shared.output).c_str());
    return;
  }
  std::string share_token;
  for (std::size_t i = at + 3; i < shared.output.size() && std::isalnum(static_cast<unsigned char>(shared.output[i])); ++i)
    share_token += shared.output[i];
  const double load_before = load_average();
  const char* minutes = std::getenv("QUARN_BENCH_MINUTES");
  const char* poll = std::getenv("QUARN_BENCH_POLL_SECONDS");
  const std::string config = fmt::format(
      R"({{"entry":"{}","minutes":{},"pollSecs":{},"cloudFolder":"big","cloudEntries":{},"shareUrl":"http://127.0.0.1:{}/storage/s/{}","sharedEntries":{}}})",
      daemon.entry_url(), minutes && *minutes ? std::atof(minutes) : 10.0, poll && *poll ? std::atof(poll) : 30.0,
      CLOUD_ENTRIES, hub.port, share_token, SHARED_ENTRIES);
  for (auto _ : state) {
    const auto out = PageBrowser::run_script(quarn::testing::source_path() / "bench" / "webd_page_bench.js",
                                             config, std::chrono::hours(2));
    for (const auto& [name, value] : out) fmt::print("{}: {}\n", name, value);
    fmt::print("quarn cloud ls of {} entries: ms (median of 5): {:.0f}\n", CLOUD_ENTRIES, cli_ms[cli_ms.size() / 2]);
  }
  fmt::print("load average: {:.0f} -> {:.0f}\n", load_before, load_average());
}
BENCHMARK(BM_DaemonPage)->Iterations(1)->Unit(benchmark::kSecond);

// The page beside the desktop program's own figures (gui_window_bench): its ready time, the idle
// page's CPU over QUARN_BENCH_IDLE_SECONDS (default 60; the whole browser and the daemon, from
// /proc) and its renderer's resident size with the Cloud view's folder of 10,000 entries shown,
// signed in to the hub program as BM_DaemonPage is.
void BM_PageBesideGui(benchmark::State& state) {
  using quarn::testing::PageBrowser;
  if (auto why = PageBrowser::absent(); !why.empty()) return state.SkipWithError(why.c_str());
  constexpr std::size_t CLOUD_ENTRIES = 10000;
  FolderHub hub;
  if (!hub.start(state)) return;
  if (!hub.fill("big", CLOUD_ENTRIES)) return state.SkipWithError("the cloud folder could not be filled");
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  const std::map<std::string, std::string> sign_in = {{"QUARN_OIDC_ISSUER", hub.issuer}, {"QUARN_OIDC_CLIENT_ID", "quarn-native"}};
  const auto login = quarn::testing::run_command(
      {quarn::testing::program_path("quarn"), "login", "--device", "--signal", hub.signal_url()}, home->env(sign_in),
      std::chrono::minutes(2));
  if (login.exit_code != 0) return state.SkipWithError(("quarn login: " + login.output).c_str());
  quarn::testing::DaemonOptions options;
  options.args = {"--no-open", "--signal", hub.signal_url()};
  options.env = sign_in;
  quarn::testing::DaemonProc daemon(home, options);
  if (!daemon.ok()) return state.SkipWithError(daemon.error().c_str());
  const char* idle = std::getenv("QUARN_BENCH_IDLE_SECONDS");
  const std::string config =
      fmt::format(R"({{"entry":"{}","flow":"beside-gui","idleSecs":{},"daemonPid":{},"cloudFolder":"big","cloudEntries":{}}})",
                  daemon.entry_url(), idle && *idle ? std::atof(idle) : 60.0, daemon.pid(), CLOUD_ENTRIES);
  const double load_before = load_average();
  for (auto _ : state) {
    const auto out = PageBrowser::run_script(quarn::testing::source_path() / "bench" / "webd_page_bench.js", config,
                                             std::chrono::minutes(30));
    for (const auto& [name, value] : out) fmt::print("{}: {}\n", name, value);
    if (out.contains("error")) return state.SkipWithError("the page's run failed");
  }
  fmt::print("load average: {:.1f} -> {:.1f}\n", load_before, load_average());
}
BENCHMARK(BM_PageBesideGui)->Iterations(1)->Unit(benchmark::kSecond);

// A file of QUARN_BENCH_UPLOAD_MIB MiB (default 4096) staged by the daemon three ways, each once:
// `cp` to a folder beside the daemon's staging folder, curl's streamed POST to /api/host/upload,
// and the page's "Upload from this browser…" field in headless Chromium. Each copy is removed
// before the next. Prints MiB/s of each and the page's share of cp.
void BM_PageUpload(benchmark::State& state) {
  using quarn::testing::PageBrowser;
  if (auto why = PageBrowser::absent(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const char* size_env = std::getenv("QUARN_BENCH_UPLOAD_MIB");
  const std::uint64_t mib = size_env && *size_env ? std::strtoull(size_env, nullptr, 10) : 4096;
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  quarn::testing::DaemonOptions options;
  options.args = {"--no-open"};
  quarn::testing::DaemonProc daemon(home, options);
  if (!daemon.ok()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  quarn::testing::DaemonClient client("127.0.0.1", daemon.port(), daemon.token());
  if (!client.fetch_csrf()) {
    state.SkipWithError("no CSRF token");
    return;
  }
  const std::string source = home->root() + "/source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::error_code size_error;
  if (std::filesystem::file_size(source, size_error) != (mib << 20)) {
    std::filesystem::remove(source);
    state.SkipWithError("the source file could not be written whole (disk full?)");
    return;
  }
  const auto seconds_of = [](auto f) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1.0;
  };
  // Where a reply says the daemon staged the file.
  const auto staged_path = [](const std::string& body) {
    auto v = json::parse(body);
    const json::Value* p = v && v->as_object() ? v->as_object()->find("path") : nullptr;
    return p && p->as_string() ? *p->as_string() : std::string();
  };
  for (auto _ : state) {
    const std::string copy = home->tmp_dir() + "/cp-copy.bin";
    const double cp_s = seconds_of([&] {
      return quarn::testing::run_command({"cp", source, copy}, {}, std::chrono::hours(1)).exit_code == 0;
    });
    std::filesystem::remove(copy);
    const std::string reply_file = home->root() + "/curl-reply.json";
    const double curl_s = seconds_of([&] {
      const auto r = quarn::testing::run_command(
          {"curl", "-sS", "-X", "POST", "-T", source, "-o", reply_file, "-w", "%{http_code}", "-H", "Expect:",
           "-H", "content-type: application/octet-stream", "-H", "x-quarn-token: " + daemon.token(), "-H",
           "x-quarn-csrf: " + *client.csrf, "-H", "origin: http://" + daemon.addr(),
           "http://" + daemon.addr() + "/api/host/upload?name=curl.bin"},
          {}, std::chrono::hours(1));
      return r.exit_code == 0 && r.output == "200";
    });
    const std::string curl_staged = staged_path(quarn::testing::read_file_text(reply_file));
    if (curl_s < 0 || curl_staged.empty()) {
      state.SkipWithError(("curl's upload failed: " + quarn::testing::read_file_text(reply_file)).c_str());
      return;
    }
    std::filesystem::remove(curl_staged);
    const std::string config = fmt::format(R"({{"entry":"{}","csrf":"{}","file":"{}"}})", daemon.entry_url(),
                                           *client.csrf, source);
    const auto out = PageBrowser::run_script(quarn::testing::source_path() / "bench" / "webd_page_upload.js",
                                             config, std::chrono::hours(1));
    const auto ms = out.find("ms");
    if (ms == out.end() || out.contains("error") || !out.at("faults").empty()) {
      state.SkipWithError(("the page's upload failed: " + (out.contains("error") ? out.at("error") : "")).c_str());
      return;
    }
    std::filesystem::remove(out.at("staged"));
    const double page_s = std::atof(ms->second.c_str()) / 1000.0;
    const double size = static_cast<double>(mib);
    fmt::print("upload of {} MiB: cp: {:.1f} s, {:.0f} MiB/s\n", mib, cp_s, size / cp_s);
    fmt::print("upload of {} MiB: curl POST /api/host/upload: {:.1f} s, {:.0f} MiB/s\n", mib, curl_s, size / curl_s);
    fmt::print("upload of {} MiB: page in Chromium: {:.1f} s, {:.0f} MiB/s ({:.0f} % of cp)\n", mib, page_s,
               size / page_s, 100.0 * cp_s / page_s);
  }
  std::filesystem::remove(source);
}
BENCHMARK(BM_PageUpload)->Iterations(1)->Unit(benchmark::kSecond);


double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A program run to its end, timed; a failed run stops the row with its output.
struct Timed {
  double ms = -1;
  std::string output;
};
Timed timed_run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = quarn::testing::run_command(argv, env, std::chrono::minutes(10));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {r.exit_code == 0 ? ms : -1, std::move(r.output)};
}

// The objects `folder/obj-00000.bin` … of the folder, 16 puts at a time over one connection.
std::string fill_bucket(const quarn::testing::S3rver& s3, const std::string& folder, std::size_t count) {
  namespace asio = boost::asio;
  quarn::Runtime rt(2);
  s3::Profile p;
  p.id = "fill";
  p.name = "fill";
  p.provider_id = "minio";
  p.endpoint = s3.endpoint();
  p.bucket = s3.bucket();
  p.access_key = quarn::testing::S3rver::access_key;
  p.path_style = true;
  p.allow_http = true;
  auto client = asio::co_spawn(rt.executor(), s3::open_storage_client(p, quarn::testing::S3rver::secret_key), asio::use_future).get();
  if (!client) return client.error().message;
  auto store = std::get<std::shared_ptr<s3::ObjectStore>>(client->backend);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto worker = [store, next, folder, count]() -> asio::awaitable<std::string> {
    for (std::size_t i; (i = (*next)++) < count;) {
      auto putting = store->put(fmt::format("{}/obj-{:05}.bin", folder, i), std::string(64, 'x'));
      if (auto stored = co_await std::move(putting); !stored) co_return stored.error().message;
    }
    co_return std::string();
  };
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < 16; ++i) running.push_back(asio::co_spawn(rt.executor(), worker(), asio::use_future));
  std::string failed;
  for (auto& f : running)
    if (std::string e = f.get(); !e.empty()) failed = e;
  return failed;
}

// The People view and the Storage view against real servers: the hub program with its tag service
// on PostgreSQL and sign-in at an OpenID provider; the daemon program as "ann" holding @ann, and
// the command line as "bob" holding @bob, trusted contacts of each other with 1,000 older messages
// from bob put into the hub's table (one CLI run would spend one of the account's ten key fetches
// a minute per message); s3rver with a folder of 10,000 objects the daemon is connected to. In the
// same run: `quarn s3 list` of the folder and `quarn tag log` of the conversation (its most, 200),
// medians of 5 after a warm-up; then five messages from bob's command line, each timed from the
// send to `quarn tag listen` (ann's, beside the daemon's inbox) printing it and to the page drawing
// it, and in the page from its socket message to the drawn line.
// What the daemon and `quarn` need to sign in at `op` and reach the tag service of the hub on `port`.
std::map<std::string, std::string> tag_env_at(const quarn::testing::OidcProvider& op, int port) {
  return {{"QUARN_OIDC_ISSUER", op.issuer()},
          {"QUARN_OIDC_CLIENT_ID", op.client_id()},
          {"QUARN_TAG_URL", fmt::format("http://127.0.0.1:{}/tag", port)},
          {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
}

void BM_PeopleAndStoragePage(benchmark::State& state) {
  using quarn::testing::PageBrowser;
  namespace fs = std::filesystem;
  if (auto why = PageBrowser::absent(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  constexpr std::size_t OBJECTS = 10000;
  constexpr std::size_t SMALL_OBJECTS = 100;
  constexpr std::size_t MESSAGES = 1000;
  constexpr int PROBES = 5;
  const auto skip = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
  const double load_before = load_average();
  const std::string quarn_program = quarn::testing::program_path("quarn");

  quarn::testing::PostgresCluster pg;
  quarn::testing::OidcProvider op;
  quarn::testing::S3rver s3;
  quarn::testing::KeyringSession bob_keyring;
  if (!pg.ok() || !op.ok() || !s3.ok() || !bob_keyring.ok())
    return skip("a server did not start: " + pg.error() + op.error() + s3.error() + bob_keyring.error());
  hub::testing::HubChild hub(std::vector<std::string>{"-addr", "127.0.0.1:0"}, hub::testing::signed_in_hub_env(pg.url(), op.issuer()));
  const auto hub_port = hub::testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  if (!hub_port) return skip("the hub did not start");
  const std::string signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub_port);
  if (const std::string failed = fill_bucket(s3, "big", OBJECTS); !failed.empty()) return skip("filling the bucket: " + failed);
  if (const std::string failed = fill_bucket(s3, "small", SMALL_OBJECTS); !failed.empty()) return skip("filling the bucket: " + failed);

  // ann: the daemon's home, which `quarn` shares; bob: a home and keyring of his own.
  const std::map<std::string, std::string> tag_env = tag_env_at(op, *hub_port);
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  const auto ann_env = home->env(tag_env);
  quarn::testing::TempDir bob_dir("quarn-bench-bob");
  const auto bob_env = op.person_env(bob_dir.path(), bob_keyring.bus_address(), *hub_port);
  for (const auto& [login, env] : {std::pair{std::string("ann"), ann_env}, std::pair{std::string("bob"), bob_env}}) {
    op.forget_browser_session();
    const std::string failed = op.sign_in_device({quarn_program, "login", "--device", "--signal", signal_url}, env, login,
                                                 bob_dir.path() + "/login-" + login + ".log");
    if (!failed.empty()) return skip("sign-in of " + login + ": " + failed);
    const auto claimed = timed_run({quarn_program, "tag", "--signal", signal_url, "claim", login}, env);
    if (claimed.ms < 0) return skip("claim of " + login + ": " + claimed.output);
  }
  const auto seeded = sql_at(pg.url(),
      "insert into tag_contacts select a.user_sub, b.user_sub, 'trusted', 1, 1 from tag_users a, tag_users b "
      "where a.user_sub <> b.user_sub; "
      "insert into tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
      "select 'old' || i, b.user_sub, a.user_sub, 'old ' || i, extract(epoch from now())::bigint - 100000 + i, 1 "
      "from generate_series(1, " + std::to_string(MESSAGES) + ") i, tag_users a, tag_users b where a.tag = 'ann' and b.tag = 'bob'");
  if (seeded.exit_code != 0) return skip("the chat's rows: " + seeded.output);

  quarn::testing::DaemonProc daemon(home, quarn::testing::DaemonOptions{.args = {"--no-open", "--signal", signal_url}, .env = tag_env});
  if (!daemon.ok()) return skip(daemon.error());
  quarn::testing::DaemonClient client("127.0.0.1", daemon.port(), daemon.token());
  if (!client.fetch_csrf()) return skip("no CSRF token");
  bool inbox_up = false;
  for (int i = 0; i < 1200 && !inbox_up; ++i) {
    inbox_up = client.get("/api/tag/me").body.find(R"("inboxUp":true)") != std::string::npos;
    if (!inbox_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!inbox_up) return skip("the daemon's inbox did not come up: " + daemon.log());
  const auto saved = client.post("/api/s3/save", fmt::format(R"({{"name":"bench","provider":"minio","endpoint":"{}","bucket":"{}",)"
                                                             R"("accessKey":"{}","secret":"{}","pathStyle":true,"allowHttp":true}})",
                                                             s3.endpoint(), s3.bucket(), quarn::testing::S3rver::access_key,
                                                             quarn::testing::S3rver::secret_key));
  auto saved_reply = json::parse(saved.body);
  const json::Value* id = saved_reply && saved_reply->as_object() ? saved_reply->as_object()->find("id") : nullptr;
  if (saved.status != 200 || !id || !id->as_string()) return skip("saving the connection: " + saved.body);
  if (const auto c = client.post("/api/s3/connect", R"({"id":")" + *id->as_string() + R"("})"); c.status != 200)
    return skip("connecting: " + c.body);

  // The command line's listings of the same data, each a whole program run.
  const auto added = timed_run({quarn_program, "s3", "add", "--name", "bench", "--provider", "minio", "--bucket", s3.bucket(), "--endpoint",
                                s3.endpoint(), "--access-key", quarn::testing::S3rver::access_key, "--secret",
                                quarn::testing::S3rver::secret_key, "--path-style", "--allow-http"},
                               bob_env);
  if (added.ms < 0) return skip("s3 add: " + added.output);
  std::vector<double> s3_ms, log_ms;
  for (int i = 0; i < 6; ++i) {
    const auto listed = timed_run({quarn_program, "s3", "list", "bench", "big"}, bob_env);
    if (listed.ms < 0 || listed.output.find(fmt::format("obj-{:05}.bin", OBJECTS - 1)) == std::string::npos)
      return skip("quarn s3 list: " + listed.output.substr(0, 500));
    if (i > 0) s3_ms.push_back(listed.ms);
  }
  for (int i = 0; i < 4; ++i) {
    const auto logged = timed_run({quarn_program, "tag", "--signal", signal_url, "log", "bob", "--limit", "200"}, ann_env);
    if (logged.ms < 0 || logged.output.find(fmt::format("old {}", MESSAGES)) == std::string::npos)
      return skip("quarn tag log: " + logged.output.substr(0, 500));
    if (i > 0) log_ms.push_back(logged.ms);
  }

  // ann's listener beside the daemon's inbox; the page meets the bench at each probe.
  const std::string listen_log = bob_dir.path() + "/listen.log";
  fs::create_directories(bob_dir.path() + "/listen-out");
  quarn::testing::ChildProcess listener({quarn_program, "tag", "--signal", signal_url, "listen", "--out", bob_dir.path() + "/listen-out"},
                                        listen_log, ann_env);
  quarn::testing::TempDir sync("quarn-bench-sync");
  const std::string config = fmt::format(
      R"({{"flow":"people","entry":"{}","sync":"{}","folders":[["big",{}],["small",{}]],"messages":{},"probes":{}}})",
      daemon.entry_url(), sync.path(), OBJECTS, SMALL_OBJECTS, MESSAGES, PROBES);
  for (auto _ : state) {
    auto script = std::async(std::launch::async, [&] {
      return PageBrowser::run_script(quarn::testing::source_path() / "bench" / "webd_page_bench.js", config, std::chrono::minutes(30));
    });
    const auto reached = [&](const std::string& name) {
      while (!fs::exists(fs::path(sync.path()) / (name + ".ready")))
        if (script.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return false;
      return true;
    };
    std::vector<double> sent_at, printed_at;
    std::string failed;
    for (int i = 0; i < PROBES && failed.empty(); ++i) {
      const std::string name = fmt::format("probe-{}", i);
      if (!reached(name)) break;
      std::ofstream(fs::path(sync.path()) / (name + ".go")).put('\n');
      const std::size_t seen = quarn::testing::read_file_text(listen_log).size();
      auto printed = std::async(std::launch::async, [&, seen] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (quarn::testing::read_file_text(listen_log).find(name, seen) == std::string::npos) {
          if (std::chrono::steady_clock::now() > deadline) return -1.0;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return epoch_ms();
      });
      sent_at.push_back(epoch_ms());
      const auto sent = timed_run({quarn_program, "tag", "--signal", signal_url, "msg", "ann", name}, bob_env);
      printed_at.push_back(printed.get());
      if (sent.ms < 0) failed = "quarn tag msg: " + sent.output;
      else if (printed_at.back() < 0) failed = "quarn tag listen printed nothing: " + quarn::testing::read_file_text(listen_log);
    }
    auto out = script.get();
    if (!failed.empty() || out.contains("error")) {
      state.SkipWithError((failed + (out.contains("error") ? " page: " + out["error"] : "")).c_str());
      return;
    }
    for (const auto& [name, value] : out)
      if (!name.starts_with("probe ")) fmt::print("{}: {}\n", name, value);
    fmt::print("quarn s3 list of {} objects: ms (median of 5): {:.0f}\n", OBJECTS, median_of(s3_ms));
    fmt::print("quarn tag log of the chat (--limit 200, its most): ms (median of 3): {:.0f}\n", median_of(log_ms));
    std::vector<double> to_listen, to_page, socket_to_drawn;
    for (int i = 0; i < static_cast<int>(sent_at.size()); ++i) {
      const double frame = std::atof(out[fmt::format("probe {} socket epoch ms", i)].c_str());
      const double drawn = std::atof(out[fmt::format("probe {} drawn epoch ms", i)].c_str());
      to_listen.push_back(printed_at[i] - sent_at[i]);
      to_page.push_back(drawn - sent_at[i]);
      socket_to_drawn.push_back(drawn - frame);
      fmt::print("inbox message {}: send to quarn tag listen printed {:.0f} ms, to the page's socket message {:.0f} ms, to drawn {:.0f} ms\n",
                 i, to_listen.back(), frame - sent_at[i], to_page.back());
    }
    fmt::print("inbox message: socket message to drawn ms (median / max of {}): {:.1f} / {:.1f}\n", socket_to_drawn.size(),
               median_of(socket_to_drawn), *std::max_element(socket_to_drawn.begin(), socket_to_drawn.end()));
    fmt::print("inbox message: send to quarn tag listen printed ms (median): {:.0f}; send to drawn in the page ms (median): {:.0f}\n",
               median_of(to_listen), median_of(to_page));
  }
  fmt::print("load average: {:.0f} -> {:.0f}\n", load_before, load_average());
}
BENCHMARK(BM_PeopleAndStoragePage)->Iterations(1)->Unit(benchmark::kSecond);

// The People view's chat of 20,000 messages at the hub program (PostgreSQL, a real OpenID
// provider): the daemon as "ann" holding @ann, and @carol a handle put straight into the hub's
// tables, a trusted contact with the whole history from her. Every page loaded, the windowed list
// beside the same messages drawn whole: nodes, JS heap, and the frames while each scrolls.
void BM_LongChatPage(benchmark::State& state) {
  using quarn::testing::PageBrowser;
  if (auto why = PageBrowser::absent(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  constexpr std::size_t MESSAGES = 20000;
  const auto skip = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
  const double load_before = load_average();
  const std::string quarn_program = quarn::testing::program_path("quarn");
  quarn::testing::PostgresCluster pg;
  quarn::testing::OidcProvider op;
  if (!pg.ok() || !op.ok()) return skip("a server did not start: " + pg.error() + op.error());
  hub::testing::HubChild hub(std::vector<std::string>{"-addr", "127.0.0.1:0"}, hub::testing::signed_in_hub_env(pg.url(), op.issuer()));
  const auto hub_port = hub::testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  if (!hub_port) return skip("the hub did not start");
  const std::string signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub_port);
  const std::map<std::string, std::string> tag_env = tag_env_at(op, *hub_port);
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  const auto ann_env = home->env(tag_env);
  quarn::testing::TempDir logs("quarn-bench-long-chat");
  const std::string failed = op.sign_in_device({quarn_program, "login", "--device", "--signal", signal_url}, ann_env, "ann",
                                               logs.path() + "/login-ann.log");
  if (!failed.empty()) return skip("sign-in of ann: " + failed);
  const auto claimed = timed_run({quarn_program, "tag", "--signal", signal_url, "claim", "ann"}, ann_env);
  if (claimed.ms < 0) return skip("claim of ann: " + claimed.output);
  const auto seeded = sql_at(pg.url(),
      "insert into tag_users (user_sub, tag, created_at, updated_at) values ('bench-carol', 'carol', 1, 1); "
      "insert into tag_contacts select a.user_sub, b.user_sub, 'trusted', 1, 1 from tag_users a, tag_users b "
      "where a.user_sub <> b.user_sub; "
      "insert into tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
      "select 'long' || i, 'bench-carol', a.user_sub, case when i % 7 = 0 then 'old ' || i || E'\\n' || "
      "repeat('a longer line ', 40) else 'old ' || i end, extract(epoch from now())::bigint - 100000 + i, 1 "
      "from generate_series(1, " + std::to_string(MESSAGES) + ") i, tag_users a where a.tag = 'ann'");
  if (seeded.exit_code != 0) return skip("the chat's rows: " + seeded.output);
  quarn::testing::DaemonProc daemon(home, quarn::testing::DaemonOptions{.args = {"--no-open", "--signal", signal_url}, .env = tag_env});
  if (!daemon.ok()) return skip(daemon.error());
  const std::string config = fmt::format(R"({{"flow":"long-chat","entry":"{}","longPeer":"carol","longMessages":{}}})",
                                         daemon.entry_url(), MESSAGES);
  for (auto _ : state) {
    auto out = PageBrowser::run_script(quarn::testing::source_path() / "bench" / "webd_page_bench.js", config, std::chrono::minutes(30));
    if (out.contains("error")) return skip("page: " + out["error"]);
    for (const auto& [name, value] : out) fmt::print("{}: {}\n", name, value);
  }
  fmt::print("load average: {:.0f} -> {:.0f}\n", load_before, load_average());
}
BENCHMARK(BM_LongChatPage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarn::bench
