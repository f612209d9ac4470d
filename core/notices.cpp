#include "core/notices.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace quarn {

namespace {

std::mutex g_mutex;
std::shared_ptr<const NoticeWriter> g_writer;

}  // namespace

void set_notice_writer(NoticeWriter writer) {
  auto held = writer ? std::make_shared<const NoticeWriter>(std::move(writer)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_writer = std::move(held);
}

void write_notice(std::string_view line, LineLevel level) {
  std::shared_ptr<const NoticeWriter> writer;
  {
    std::lock_guard lock(g_mutex);
    writer = g_writer;
  }
  // Outside the lock: a writer may itself take locks (the command line's terminal line).
  if (writer) writer->write(level, line);
}

}  // namespace quarn
