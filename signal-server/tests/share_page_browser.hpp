#pragma once
// The hub's public pages in headless Chromium (tests/support/page_browser), driven by the node
// scripts of this folder against the test's own hub.

#include <map>
#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/page_browser/page_browser.hpp"

namespace quarn::hub::testing {

struct PageBrowser : quarn::testing::PageBrowser {
  // Runs signal-server/tests/<script> with the JSON object `config`.
  static std::map<std::string, std::string> run(const std::string& script, const std::string& config) {
    return run_script(quarn::testing::source_path().string() + "/signal-server/tests/" + script, config);
  }
};

}  // namespace quarn::hub::testing
