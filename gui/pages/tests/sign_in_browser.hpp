#pragma once
// The user's browser for the sign-in tests: a BROWSER command that notes each address xdg-open hands
// it, waits until the test lets it go (or its folder is gone with the test), then has headless
// Chromium follow the address through the identity provider's pages as `login`
// (sign_in_browser.js beside this file) and write what it saw at the program's callback.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui::testing {

class SignInBrowser {
 public:
  explicit SignInBrowser(std::string login) : login_(std::move(login)) {}

  // Writes the command; its path is what BROWSER names.
  void write() {
    const std::string config =
        fmt::format(R"({{"login":"{}","profile":"{}","result":"{}"}})", login_, dir_.path() + "/profile", result_);
    std::ofstream(command_) << fmt::format(
        "#!/bin/sh\n"
        "printf '%s\\n' \"$1\" >> '{opened}'\n"
        "while [ ! -e '{go}' ]; do [ -d '{dir}' ] || exit 1; sleep 0.1; done\n"
        "export QUARN_PUPPETEER='{puppeteer}' QUARN_CHROMIUM='{chromium}'\n"
        "exec node '{driver}' \"$1\" '{config}' >> '{log}' 2>&1\n",
        fmt::arg("opened", opened_), fmt::arg("go", go_), fmt::arg("dir", dir_.path()),
        fmt::arg("puppeteer", quarn::testing::PageBrowser::env().at("QUARN_PUPPETEER")),
        fmt::arg("chromium", quarn::testing::PageBrowser::chromium()),
        fmt::arg("driver", quarn::testing::source_path("gui/pages/tests/sign_in_browser.js").string()), fmt::arg("config", config),
        fmt::arg("log", log_));
    ::chmod(command_.c_str(), 0755);
    std::filesystem::create_directories(no_desktop_);
  }
  const std::string& command() const { return command_; }
  // For XDG_DATA_DIRS and XDG_CONFIG_DIRS: no desktop's default web browser, so xdg-open goes to
  // BROWSER, as on a machine without a desktop.
  const std::string& no_desktop() const { return no_desktop_; }

  // The addresses it was given so far, one a line.
  std::string opened() const { return quarn::testing::read_file_text(opened_); }
  int opened_count() const {
    const std::string text = opened();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  void release() const { std::ofstream(go_) << "go"; }

  // What the browser saw at the end of its walk (origin, path, title, text, or error), once written.
  std::optional<std::map<std::string, std::string>> result() const {
    if (!std::filesystem::exists(result_)) return std::nullopt;
    auto parsed = json::parse(quarn::testing::read_file_text(result_));
    std::map<std::string, std::string> out;
    if (const json::Object* object = parsed ? parsed->as_object() : nullptr)
      for (const auto& member : *object)
        if (const std::string* text = member.value.as_string()) out[member.key] = *text;
    if (out.empty()) out["error"] = "unreadable: " + quarn::testing::read_file_text(result_);
    return out;
  }
  std::string log() const { return quarn::testing::read_file_text(log_); }

 private:
  std::string login_;
  quarn::testing::TempDir dir_{"quarn-sign-in-browser"};
  std::string command_ = dir_.path() + "/browser";
  std::string no_desktop_ = dir_.path() + "/no-desktop";
  std::string opened_ = dir_.path() + "/opened";
  std::string go_ = dir_.path() + "/go";
  std::string result_ = dir_.path() + "/result.json";
  std::string log_ = dir_.path() + "/browser.log";
};

}  // namespace quarn::gui::testing
