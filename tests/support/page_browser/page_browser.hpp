#pragma once
// The distribution's headless Chromium, driven through puppeteer-core (pinned under
// tools/npm/puppeteer-core) by a small node script of a test's folder. A script prints a flat JSON
// object of what it saw as its last line; `run_script` hands it back as texts by name. The hub's
// public pages and the daemon's page are both tested this way; daemon_page.js beside this file is
// the daemon page's driver.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/host_network.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

class PageBrowser {
 public:
  static std::string chromium() { return "/usr/bin/chromium"; }
  static std::filesystem::path puppeteer_dir() {
    return quarn::testing::source_path() / "tools" / "npm" / "puppeteer-core";
  }
  // Where a test's screenshots go: build/artefacts/ui/ beside the test binary's folder.
  static std::filesystem::path shots_dir() {
    return quarn::testing::source_path() / "build" / "artefacts" / "ui";
  }

  // Why the browser tests cannot run here; empty when node and chromium are installed.
  static std::string absent() {
    if (!have_program("node")) return "node is not installed: run scripts/setup";
    if (!std::filesystem::exists(chromium())) return "chromium is not installed: run scripts/setup";
    return {};
  }

  // Starts the browser once for the process; empty when it started, else what went wrong with the
  // versions of both halves, which must agree on the protocol.
  static const std::string& probe() {
    static const std::string failure = [] {
      const auto module = puppeteer_dir() / "node_modules" / "puppeteer-core";
      if (!std::filesystem::exists(module / "package.json"))
        return "puppeteer-core is not installed (" + puppeteer_dir().string() + "): run scripts/setup";
      const std::string script =
          "const p = require(process.env.QUARN_PUPPETEER);"
          "p.launch({executablePath: process.env.QUARN_CHROMIUM, headless: true, args: ['--no-sandbox']})"
          ".then(b => b.version().then(v => { console.log(v); return b.close(); }))"
          ".catch(e => { console.log(String(e)); process.exit(1); });";
      const HostNetworkLock calm(HostNetworkLock::Mode::Browse);
      const auto started = run_command({"node", "-e", script}, env(), std::chrono::seconds(120));
      if (started.exit_code == 0) return std::string();
      const auto browser = run_command({chromium(), "--version"});
      const auto driver = run_command({"node", "-p", "require('" + (module / "package.json").string() + "').version"});
      return fmt::format("headless chromium did not start ({} with puppeteer-core {}): {}", browser.output,
                         driver.output, started.output);
    }();
    return failure;
  }

  // Runs the node script at `script` with the JSON object `config`; `browsing`, when given, is
  // called once the browser may run (the host network lock, whose files are in `lock_dir`, held),
  // before the script starts.
  static std::map<std::string, std::string> run_script(const std::filesystem::path& script, const std::string& config,
                                                       std::chrono::seconds timeout = std::chrono::seconds(240),
                                                       const std::function<void()>& browsing = {},
                                                       const std::string& lock_dir = "/tmp") {
    std::map<std::string, std::string> out;
    const HostNetworkLock calm(HostNetworkLock::Mode::Browse, std::chrono::seconds(15), lock_dir);
    if (browsing) browsing();
    const auto done = run_command({"node", script.string(), config}, env(), timeout);
    const auto last = done.output.rfind("\n{");
    if (last == std::string::npos) {
      out["error"] = "no result: " + done.output;
      return out;
    }
    auto parsed = json::parse(std::string_view(done.output).substr(last + 1));
    const json::Object* object = parsed ? parsed->as_object() : nullptr;
    if (!object) {
      out["error"] = "unreadable result: " + done.output;
      return out;
    }
    for (const auto& member : *object)
      if (const std::string* text = member.value.as_string()) out[member.key] = *text;
    if (done.exit_code != 0 && !out.contains("error")) out["error"] = done.output;
    return out;
  }

  static std::map<std::string, std::string> env() {
    return {{"QUARN_PUPPETEER", (puppeteer_dir() / "node_modules" / "puppeteer-core").string()},
            {"QUARN_CHROMIUM", chromium()},
            {"QUARN_SOURCE", quarn::testing::source_path().string()}};
  }
};

// Skips the test when the browser cannot be had here, fails it when it is here and does not start.
#define QUARN_NEED_BROWSER()                                                                              \
  do {                                                                                                    \
    if (const std::string why = ::quarn::testing::PageBrowser::absent(); !why.empty()) GTEST_SKIP() << why; \
    ASSERT_EQ(::quarn::testing::PageBrowser::probe(), "");                                                \
  } while (0)

}  // namespace quarn::testing
