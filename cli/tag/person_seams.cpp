#include "cli/tag/person_seams.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signal/tag_inbox.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

std::mutex seams_mutex;
PersonSeams current_seams;

asio::awaitable<Result<PersonInbox>> open_hub_inbox(std::string signal_url) {
  auto opening = open_tag_inbox(std::move(signal_url));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto inbox = std::make_shared<TagInbox>(std::move(*opened));
  PersonInbox out;
  out.next = [inbox]() { return next_inbox_event(*inbox); };
  out.next_within = [inbox](std::chrono::milliseconds limit) -> asio::awaitable<InboxStep> {
    auto waiting = next_inbox_event_until(*inbox, std::chrono::steady_clock::now() + limit);
    auto got = co_await std::move(waiting);
    if (std::holds_alternative<SignalTimedOut>(got)) co_return InboxTimedOut{};
    co_return std::move(std::get<0>(got));
  };
  co_return out;
}

asio::awaitable<Result<void>> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return Result<void>();
}

}  // namespace

void set_person_seams(PersonSeams seams) {
  std::lock_guard lock(seams_mutex);
  current_seams = std::move(seams);
}

PersonSeams person_seams() {
  PersonSeams s;
  {
    std::lock_guard lock(seams_mutex);
    s = current_seams;
  }
  if (!s.open_inbox) s.open_inbox = open_hub_inbox;
  if (!s.sleep) s.sleep = timer_sleep;
  if (!s.input_is_terminal) s.input_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  return s;
}

}  // namespace quarn::cli
