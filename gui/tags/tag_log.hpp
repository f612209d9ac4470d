#pragma once
// The desktop program's lines on standard error ("[tag] profile fetch failed: …"): one writer for
// every part of gui/, so the texts stay as they are and tests can read them without a terminal.

#include <functional>
#include <string>
#include <string_view>

namespace quarn::gui {

// Writes `line` and a newline to standard error, or hands it to the installed sink. Any thread.
void write_stderr_line(std::string_view line);

// Installs a sink that takes every line instead of standard error (empty: standard error again).
// Returns the sink it replaced.
using StderrSink = std::function<void(const std::string&)>;
StderrSink set_stderr_sink(StderrSink sink);

}  // namespace quarn::gui
