#pragma once
// Large buffers handed back once their bytes have gone, for the next range or part to fill: glibc
// maps and unmaps a fresh block of many MiB each time, so a transfer that took a new one per piece
// faulted every page in again and spent more CPU on that than on the bytes.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quarn::s3 {

class BufferPool {
 public:
  // Empty, with the storage of one given back when there is one.
  std::string take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string out = std::move(free_.back());
    free_.pop_back();
    out.clear();
    return out;
  }
  void give(std::string buffer) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

}  // namespace quarn::s3
