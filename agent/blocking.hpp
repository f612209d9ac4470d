#pragma once
// Blocking work off the runtime's worker threads: file I/O, hashing and other long computations.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quarn {

// Runs `work` on a thread of its own and resumes the awaiting coroutine on its executor when `work`
// has finished. Gives nothing on success, or the description of the exception `work` ended with.
// `work` must own what it uses: if the awaiting coroutine is destroyed, the thread still runs on.
boost::asio::awaitable<std::optional<std::string>> run_blocking(std::function<void()> work);

}  // namespace quarn
