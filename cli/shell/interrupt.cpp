#include "cli/shell/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/command_line/transfer_abort.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/terminal_line.hpp"
#include "nat/socket.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> end_interrupted(int signal_number, InterruptFarewell farewell) {
  auto aborting = abort_running_transfer();
  const bool ended = co_await std::move(aborting);
  StderrTerminal::stop_running();
  const std::string line = farewell ? farewell(ended) : std::string("quarn: interrupted\n");
  try {
    write_stderr(line);
    std::string message = line;
    if (message.starts_with("quarn: ")) message.erase(0, 7);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    emit_json_event(error_event(Error(ErrorKind::Cancelled, std::move(message))));
  } catch (const OutputError&) {
  }
  // The close is still queued on a link; it goes out before the process does.
  (void)wait_link_sends(LINK_SEND_DRAIN);
  ::_exit(128 + signal_number);
}

// The handlers hold the set weakly: the watch owns it, and a wait cancelled by its end finds it gone.
void arm(std::weak_ptr<asio::signal_set> weak, asio::any_io_executor executor, InterruptFarewell farewell, bool first) {
  auto signals = weak.lock();
  if (!signals) return;
  signals->async_wait([weak, executor, farewell, first](const boost::system::error_code& ec, int number) {
    if (ec) return;
    if (!first) ::_exit(128 + number);
    arm(weak, executor, farewell, false);
    asio::co_spawn(executor, end_interrupted(number, farewell), asio::detached);
  });
}

}  // namespace

InterruptWatch::InterruptWatch(const asio::any_io_executor& executor, InterruptFarewell farewell)
    : signals_(std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM)) {
  arm(signals_, executor, std::move(farewell), true);
}

InterruptWatch::~InterruptWatch() {
  boost::system::error_code ec;
  signals_->cancel(ec);
}

}  // namespace quarn::cli
