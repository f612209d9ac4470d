#include "gui/app/parallel_scan.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

namespace quarn::gui {

std::size_t parallel_scan(std::size_t count, const std::function<void(std::size_t)>& job, unsigned processors) {
  if (count == 0) return 0;
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(count, processors ? processors : 4));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  std::size_t started = 0;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back(work);
        ++started;
      } catch (const std::system_error&) {
        break;  // fewer workers: the ones running take the rest
      }
    }
    if (started == 0) work();  // no thread at all: the caller's own does the work
  }
  return started;
}

}  // namespace quarn::gui
