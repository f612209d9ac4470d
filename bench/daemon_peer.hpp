#pragma once
// A daemon program driven as its page drives it, for the transfer benches: BenchDaemon picks what
// its chooser gives and hosts it; PageJoin joins a code from its page (event socket, /api/join,
// every file asked for) and says when the last file is told.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "bench/peak_rss.hpp"
#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace quarn::bench {

using namespace std::chrono_literals;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;

// A member of a JSON object; null when absent.
inline const quarn::json::Value* member_of(const quarn::json::Value& v, const std::string& key) {
  return v.as_object() ? v.as_object()->find(key) : nullptr;
}

inline std::string text_member(const quarn::json::Value& v, const std::string& key) {
  const quarn::json::Value* m = member_of(v, key);
  return m && m->as_string() ? *m->as_string() : std::string();
}

// A member of a JSON reply's object; empty when absent or not text.
inline std::string member(const std::string& body, const std::string& key) {
  auto v = quarn::json::parse(body);
  return v ? text_member(*v, key) : std::string();
}

// A daemon program whose chooser gives `chosen` (the offered file or folder itself, as the page's
// picker would, or the folder to save into), its CSRF token fetched and `chosen` picked as `kind`
// ("files" or "folders").
class BenchDaemon {
 public:
  BenchDaemon(const std::string& chosen, const std::string& kind) {
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
    if (!home_->ok()) {
      error_ = home_->error();
      return;
    }
    const std::string script = home_->root() + "/chooser";
    std::ofstream(script) << "#!/bin/sh\necho '" + chosen + "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    proc_ = std::make_unique<DaemonProc>(
        home_, quarn::testing::DaemonOptions{.args = {"--no-open"}, .env = {{"QUARN_WEBD_PICKER", script}}});
    if (!proc_->ok()) {
      error_ = proc_->error();
      return;
    }
    client_ = std::make_unique<DaemonClient>("127.0.0.1", proc_->port(), proc_->token());
    if (!client_->fetch_csrf()) {
      error_ = "no CSRF token";
      return;
    }
    auto picked = client_->post("/api/pick", fmt::format(R"({{"kind":"{}"}})", kind));
    if (picked.status != 200 || picked.body.find("\"items\":[]") != std::string::npos)
      error_ = "the pick failed: " + picked.body;
  }
  const std::string& error() const { return error_; }
  DaemonClient& client() { return *client_; }
  DaemonProc& proc() { return *proc_; }
  pid_t pid() const { return proc_->pid(); }
  double peak_rss_mib() const { return quarn::bench::status_mib("VmHWM:", std::to_string(proc_->pid())); }

  // Hosts `path` under `code` and waits until its files are hashed (as `quarn send` has hashed its
  // offer before it waits in the room); empty when hosting, else the reason.
  std::string host(const std::string& code, const std::string& path, const std::string& hub) {
    auto r = client_->post("/api/host", fmt::format(R"({{"code":"{}","paths":[{}],"signalUrl":"{}"}})", code,
                                                    quarn::json::to_string(quarn::json::Value(path)), hub));
    if (r.status != 200) return "host: " + r.body;
    const std::string id = member(r.body, "transferId");
    const auto give_up = std::chrono::steady_clock::now() + 600s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto files = client_->post("/api/host/files", fmt::format(R"({{"transferId":"{}"}})", id));
      if (files.status != 200) return "host files: " + files.body;
      if (files.body.find("\"hashing\":true") == std::string::npos) return {};
      std::this_thread::sleep_for(20ms);
    }
    return "still hashing";
  }

 private:
  std::shared_ptr<DaemonHome> home_;
  std::unique_ptr<DaemonProc> proc_;
  std::unique_ptr<DaemonClient> client_;
  std::string error_;
};

// A receive joined from a daemon's page: the page's event socket, opened before /api/join, then
// every file of the catalog asked for; it ends when the page has been told of the last of `files`
// files, and fails on an "error" record.
class PageJoin {
 public:
  PageJoin(BenchDaemon& d, std::uint64_t files) : d_(d), files_(files), page_(d.proc().port(), {.token = d.proc().token()}) {}

  // Empty when joined and every file asked for, else the reason.
  std::string join_all(const std::string& code, const std::string& dest, const std::string& hub) {
    if (!page_.open()) return "no page socket";
    auto r = d_.client().post("/api/join",
                              fmt::format(R"({{"code":"{}","dest":"{}","signalUrl":"{}"}})", code, dest, hub));
    if (r.status != 200) return "join: " + r.body;
    id_ = member(r.body, "transferId");
    std::string indices;
    const bool listed = page_.wait_for(
        [&](const std::string& m) {
          auto v = quarn::json::parse(m);
          if (!v || text_member(*v, "state") != "catalog") return false;
          const quarn::json::Value* files = member_of(*v, "files");
          if (!files || !files->as_array()) return false;
          for (const quarn::json::Value& f : *files->as_array()) {
            const quarn::json::Value* i = member_of(f, "index");
            if (i) indices += (indices.empty() ? "" : ",") + quarn::json::to_string(*i);
          }
          return true;
        },
        600s);
    if (!listed) return "no catalog";
    auto asked =
        d_.client().post("/api/download", fmt::format(R"({{"transferId":"{}","indices":[{}]}})", id_, indices));
    return asked.status == 200 ? std::string() : "download: " + asked.body;
  }

  std::optional<bool> ended() {
    for (const std::string& m : page_.messages_from(seen_)) {
      ++seen_;
      auto v = quarn::json::parse(m);
      if (!v || text_member(*v, "transferId") != id_) continue;
      const std::string state = text_member(*v, "state");
      if (state == "fileReady" && ++ready_ >= files_) return true;
      if (state == "error") {
        why_ = text_member(*v, "error");
        return false;
      }
    }
    return std::nullopt;
  }
  const std::string& why() const { return why_; }

 private:
  BenchDaemon& d_;
  std::uint64_t files_;
  quarn::webd::testing::PageSocket page_;
  std::string id_, why_;
  std::size_t seen_ = 0;
  std::uint64_t ready_ = 0;
};

}  // namespace quarn::bench
