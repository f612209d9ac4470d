#pragma once
// A page script run beside a test that acts at its named steps: the script runs on a thread of its
// own, writes "<step>.ready" into a sync folder when it gets to a step and waits there for the
// test's "<step>.go" (daemon_page.js's `handshake`). The daemon's suite and the desktop program's
// suite both drive pages this way.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

class PageSteps {
 public:
  using Outcome = std::map<std::string, std::string>;

  // `lock_dir`: where the host network lock's files are (the lock's own tests use a folder of theirs).
  explicit PageSteps(std::string lock_dir = "/tmp") : lock_dir_(std::move(lock_dir)) {}

  // Runs the node script at `script` with `config`, the sync folder added as "sync"; `limit` bounds
  // the script once its browser may run.
  std::future<Outcome> run(const std::filesystem::path& script, json::Object config,
                           std::chrono::seconds limit = std::chrono::seconds(600)) const {
    config.set("sync", sync_.path());
    std::string text;
    json::Writer(text).value(json::Value(std::move(config)));
    return run_text(script, std::move(text), limit);
  }

  // The same with a config already written out, which names `sync_dir()` as its "sync" itself.
  std::future<Outcome> run_text(const std::filesystem::path& script, std::string config,
                                std::chrono::seconds limit = std::chrono::seconds(600)) const {
    const std::filesystem::path browsing = browsing_file();
    return std::async(std::launch::async, [text = std::move(config), script, browsing, limit, dir = lock_dir_] {
      return PageBrowser::run_script(script, text, limit, [&] { std::ofstream{browsing}; }, dir);
    });
  }

  // Waits for the script's step `name`; false when the script ended first (or never got there).
  // The limit counts from when the script's browser could start: the wait for other tests' browsers
  // and interface changes (the host network lock) is theirs, not the step's.
  bool reached(const std::string& name, std::future<Outcome>& script,
               std::chrono::seconds limit = std::chrono::seconds(300)) const {
    const auto file = std::filesystem::path(sync_.path()) / (name + ".ready");
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file)) {
      // A script that ended just after its step still got there.
      if (script.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return std::filesystem::exists(file);
      const auto now = std::chrono::steady_clock::now();
      if (!std::filesystem::exists(browsing_file())) deadline = std::max(deadline, now + limit);
      if (now > deadline) return false;
    }
    return true;
  }

  void go(const std::string& name) const { std::ofstream(std::filesystem::path(sync_.path()) / (name + ".go")); }

  // A file the script reads at a step (written before `go`).
  void hand(const std::string& name, const std::string& text) const {
    std::ofstream(std::filesystem::path(sync_.path()) / name) << text;
  }

  // The script's error once it ended, for a step it never reached.
  static std::string ended(std::future<Outcome>& script) {
    if (script.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "the script did not reach the step";
    return script.get()["error"];
  }

  const std::string& sync_dir() const { return sync_.path(); }

 private:
  // Made once the script's browser holds the host network lock.
  std::filesystem::path browsing_file() const { return std::filesystem::path(sync_.path()) / ".browsing"; }

  std::string lock_dir_;
  TempDir sync_{"quarn-page-sync"};
};

}  // namespace quarn::testing
