/*
 * Sends each line to one replaceable sink or to standard error, under one mutex.
 */
#include "gui/tags/tag_log.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace quarn::gui {
namespace {

std::mutex sink_mutex;
StderrSink current_sink;

}  // namespace

void write_stderr_line(std::string_view line) {
  std::string text(line);
  std::lock_guard lock(sink_mutex);
  if (current_sink) {
    // The mutex is still held here, so a sink must not call either function itself.
    current_sink(text);
    return;
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

StderrSink set_stderr_sink(StderrSink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(current_sink, std::move(sink));
}

}  // namespace quarn::gui
