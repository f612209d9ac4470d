/*
 * Turns SIGINT or SIGTERM into an orderly end of the process. The watch arms a wait on a shared
 * signal set; the first signal renews the wait and spawns a coroutine that aborts the job, stops
 * the meter, writes the farewell and exits. A second signal exits straight from the handler. A
 * process-wide flag tells the thread waiting on the command that an ending is under way.
 */
#include "cli/shell/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/jobs/transfer_abort.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/terminal_line.hpp"
#include "nat/socket.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

std::atomic<bool> g_ending{false};

asio::awaitable<bool> abort_job(const std::shared_ptr<TransferAbort>& job) {
  if (!job) co_return false;
  auto aborting = job->abort();
  co_return co_await std::move(aborting);
}

asio::awaitable<void> end_interrupted(int signal_number, Output out, InterruptFarewell farewell,
                                      std::shared_ptr<TransferAbort> job) {
  // Set before the abort begins, so a command that finishes because of it finds the flag up and
  // leaves the exit status to this coroutine.
  g_ending.store(true);
  auto aborting = abort_job(job);
  const bool ended = co_await std::move(aborting);
  StderrTerminal::stop_running();
  const std::string line = farewell ? farewell(ended) : std::string("quarn: interrupted\n");
  try {
    write_stderr(line);
    std::string message = line;
    // The event carries the bare text: "quarn: interrupted\n" becomes "interrupted".
    if (message.starts_with("quarn: ")) message.erase(0, 7);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    out.event(error_event(Error(ErrorKind::Cancelled, std::move(message))));
  } catch (const OutputError&) {
  }
  // The close is still queued on a link; it goes out before the process does.
  (void)wait_link_sends(LINK_SEND_DRAIN);
  ::_exit(128 + signal_number);
}

// The handlers hold the set weakly: the watch owns it, and a wait cancelled by its end finds it gone.
void arm(std::weak_ptr<asio::signal_set> weak, asio::any_io_executor executor, Output out, InterruptFarewell farewell,
         std::shared_ptr<TransferAbort> job, bool first) {
  auto signals = weak.lock();
  if (!signals) return;
  signals->async_wait([weak, executor, out, farewell, job, first](const boost::system::error_code& ec, int number) {
    if (ec) return;
    if (!first) ::_exit(128 + number);
    // One async_wait serves one signal, so the next wait is armed before the ending starts; SIGINT
    // (2) then exits with 130 at once.
    arm(weak, executor, out, farewell, job, false);
    asio::co_spawn(executor, end_interrupted(number, out, farewell, job), asio::detached);
  });
}

}  // namespace

bool interrupt_ending() { return g_ending.load(); }

InterruptWatch::InterruptWatch(const asio::any_io_executor& executor, Output out, InterruptFarewell farewell,
                               std::shared_ptr<TransferAbort> job)
    : signals_(std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM)) {
  arm(signals_, executor, out, std::move(farewell), std::move(job), true);
}

InterruptWatch::~InterruptWatch() {
  boost::system::error_code ec;
  // The pending handler completes with an error and returns; an ending already spawned runs on, as
  // it holds no reference to the set.
  signals_->cancel(ec);
}

}  // namespace quarn::cli
