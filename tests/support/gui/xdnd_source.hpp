#pragma once
// A drag source of the test's own on the test's X server: it drops a list of local files onto a
// window the way a file manager does (XDND, the files as text/uri-list), so the window's toolkit
// delivers them through its drop callback.

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::testing {

class XdndSource {
 public:
  explicit XdndSource(const XvfbDisplay& display) : display_(display) {}

  // Enters `window` at (x, y) in its own pixels, waits for it to accept, drops `paths` (absolute
  // local paths) and waits until it has taken them; "" when it did, else what went wrong.
  std::string drop(unsigned long window, int x, int y, const std::vector<std::string>& paths,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  const XvfbDisplay& display_;
};

// "file://" and each path with every byte outside the unreserved set and "/" percent-escaped.
std::string file_uri(const std::string& path);

}  // namespace quarn::testing
