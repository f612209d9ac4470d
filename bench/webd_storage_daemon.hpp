#pragma once
// What the daemon's storage benches share: the daemon's router served in this process on a
// loopback port with its storage connection opened on s3rver as the connect route opens it (its
// chooser a script that prints what the bench wrote), a child program run and timed, and medians.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/peak_rss.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "webd/api/s3api/s3api_state.hpp"
#include "webd/http/router.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::bench {

inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
  bool ok = false;
  double secs = 0;
  double peak_growth_mib = 0;
  std::string error;
  std::string output;
};

inline Run run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  const auto done = quarn::testing::run_command(argv, env, std::chrono::minutes(30));
  r.secs = seconds_since(t0);
  r.ok = done.exit_code == 0;
  r.output = done.output;
  if (!r.ok) r.error = argv.front() + ": " + done.output.substr(0, 1000);
  return r;
}

class StorageBenchDaemon {
 public:
  static constexpr const char* LOCAL_TOKEN = "bench-local-token";

  explicit StorageBenchDaemon(std::string dir) : dir_(std::move(dir)) {}

  std::string start(const quarn::testing::S3rver& s3) {
    namespace fs = std::filesystem;
    env_ = std::make_unique<EnvOverride>(EnvOverride::Values{{"QUARN_CONFIG_ROOT", dir_ + "/daemon-config"}});
    chooser_ = dir_ + "/chooser";
    std::ofstream(chooser_) << "#!/bin/sh\ncat '" << dir_ << "/choice'\n";
    fs::permissions(chooser_, fs::perms::owner_all);
    ::setenv("QUARN_WEBD_PICKER", chooser_.c_str(), 1);
    fs::create_directories(dl_);
    app_ = webd::make_app_state(
        {.csrf_token = csrf(), .signal_url = "ws://127.0.0.1:9/ws", .download_dir = dl_, .local_token = LOCAL_TOKEN});
    app_.granted_dirs->value.insert(fs::canonical(dl_));
    s3::Profile p;
    p.id = "bench";
    p.name = "bench";
    p.provider_id = "minio";
    p.endpoint = s3.endpoint();
    p.bucket = s3.bucket();
    p.access_key = quarn::testing::S3rver::access_key;
    p.path_style = true;
    p.allow_http = true;
    auto client = boost::asio::co_spawn(rt_.executor(), s3::open_storage_client(p, quarn::testing::S3rver::secret_key),
                                        boost::asio::use_future)
                      .get();
    if (!client) return "the storage connection: " + client.error().message;
    app_.storage->connection.with([&](auto& c) { c = webd::StorageConnection{"bench", std::move(*client)}; });
    auto [fd, port] = quarn::testing::listen_on_loopback(64);
    if (fd < 0) return "no port for the daemon";
    port_ = port;
    server_ = std::thread([this, fd = fd, router = webd::build_router(app_)] {
      (void)webd::serve(rt_, UniqueFd(fd), router);
    });
    return {};
  }

  ~StorageBenchDaemon() {
    if (app_.storage) app_.storage->connection.with([](auto& c) { c.reset(); });
    rt_.stop();
    if (server_.joinable()) server_.join();
    ::unsetenv("QUARN_WEBD_PICKER");
  }

  quarn::testing::DaemonClient client() const {
    return quarn::testing::DaemonClient("127.0.0.1", port_, LOCAL_TOKEN, csrf());
  }
  void choose(const std::string& path) { std::ofstream(dir_ + "/choice") << path << "\n"; }
  const std::string& download_dir() const { return dl_; }
  webd::AppState& app() { return app_; }
  Runtime& runtime() { return rt_; }

  // One request answered whole: its time, this process's peak growth over it and the body.
  Run request(const std::string& route, const std::string& body) {
    Run r;
    reset_peak_rss();
    const double before = status_mib("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = client().post(route, body);
    r.secs = seconds_since(t0);
    r.peak_growth_mib = status_mib("VmHWM:") - before;
    r.output = reply.body;
    auto parsed = json::parse(reply.body);
    const json::Value* ok = parsed && parsed->is_object() ? parsed->as_object()->find("ok") : nullptr;
    r.ok = ok && ok->as_bool() && *ok->as_bool();
    if (!r.ok) r.error = route + ": " + reply.body.substr(0, 1000);
    return r;
  }

  // A request that starts one transfer, then polls the progress route as the page does until the
  // transfer ends: its time and this process's peak growth over it.
  Run transfer(const std::string& route, const std::string& body) {
    Run r;
    reset_peak_rss();
    const double before = status_mib("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = client().post(route, body);
    auto started = json::parse(reply.body);
    std::string id;
    if (started && started->is_object())
      if (const auto* one = started->as_object()->find("id"); one && one->as_string()) id = *one->as_string();
    if (id.empty()) {
      r.error = route + " started nothing: " + reply.body;
      return r;
    }
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto shown = json::parse(client().get("/api/s3/progress").body);
      if (!shown || !shown->is_object()) continue;
      const json::Object* entry = nullptr;
      for (const auto& t : *shown->as_object()->find("transfers")->as_array())
        if (*t.as_object()->find("id")->as_string() == id) entry = t.as_object();
      if (!entry || *entry->find("active")->as_bool()) continue;
      r.secs = seconds_since(t0);
      r.peak_growth_mib = status_mib("VmHWM:") - before;
      r.ok = entry->find("error")->is_null() && !*entry->find("cancelled")->as_bool();
      if (!r.ok) r.error = route + ": " + json::to_string(*entry);
      return r;
    }
  }

 private:
  static std::string csrf() { return std::string(64, 'c'); }

  std::string dir_;
  std::string dl_ = dir_ + "/daemon-dl";
  std::string chooser_;
  std::unique_ptr<EnvOverride> env_;
  webd::AppState app_;
  Runtime rt_{4};
  std::uint16_t port_ = 0;
  std::thread server_;
};

}  // namespace quarn::bench
