#pragma once
// The hub's plain console lines ("quarn-signal: ..."), separate from the JSON log. A seam so the
// start-up can run inside tests with its output captured.

#include <functional>
#include <string_view>

namespace quarn::hub {

struct Console {
  // Each call writes one whole line; the line feed is added.
  std::function<void(std::string_view)> err;
  std::function<void(std::string_view)> out;

  // Standard error and standard output, each line written in one piece under one lock.
  static Console process();
};

}  // namespace quarn::hub
