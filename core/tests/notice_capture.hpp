#pragma once
// The library's notice lines while a capture lives, in place of a program's writer (a test has
// none, so without a capture they are dropped).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/notices.hpp"

namespace quarn::test {

class NoticeCapture {
 public:
  NoticeCapture() {
    set_notice_writer([lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->text += line;
    });
  }
  ~NoticeCapture() { set_notice_writer({}); }
  NoticeCapture(const NoticeCapture&) = delete;
  NoticeCapture& operator=(const NoticeCapture&) = delete;

  // The lines written since the last take, and no longer held.
  std::string take() {
    std::lock_guard lock(lines_->mutex);
    return std::exchange(lines_->text, std::string());
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace quarn::test
