/*
 * Prepares a receive for the command line and hands it to the receive job. A set of seams decides
 * the replaceable steps: a member the caller left empty is taken from the process-wide set, then
 * from the defaults. receive_with_reconnect fills the set, turns the job's events into status
 * lines and moves the request into run_receive_job. The helpers in between turn parsed arguments
 * into a selection and a folder, and check listed indices against the offered files.
 */
#include "cli/commands/receive.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/selection_totals.hpp"
#include "cli/commands/version_advice.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/printer.hpp"
#include "cli/shell/sas_prompt.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/tag_services.hpp"
#include "core/display_text.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "nat/room.hpp"
#include "nat/route.hpp"

namespace quarn::cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Guards g_seams, which set_receive_seams replaces and filled_receive_seams copies.
std::mutex g_seams_mutex;
ReceiveSeams g_seams;

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // An error of the wait lands in `ec` instead of being thrown, so a wait cut short ends like one
  // that ran out.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The session, and the hub's advice once when this version is below its minimum.
asio::awaitable<Result<EstablishedSession>> establish_and_advise(EstablishRequest request) {
  auto establishing = establish_session(std::move(request));
  auto established = co_await std::move(establishing);
  if (established) print_version_advice_once();
  co_return established;
}

}  // namespace

// The empty request has no question and default security options, so an empty `confirm` is filled
// from the process-wide seams or else by sas_step.
ReceiveSeams filled_receive_seams(ReceiveSeams s, Output out, UsageMark usage) {
  return filled_receive_seams(std::move(s), out, usage, ReceiveRequest{});
}

ReceiveSeams filled_receive_seams(ReceiveSeams s, Output out, UsageMark usage, const ReceiveRequest& request) {
  ReceiveSeams global;
  {
    // Only the copy is made under the lock. The moves below empty `global` and leave g_seams whole
    // for the next receive.
    std::lock_guard lock(g_seams_mutex);
    global = g_seams;
  }
  if (!s.establish) s.establish = std::move(global.establish);
  if (!s.make_loop) s.make_loop = std::move(global.make_loop);
  if (!s.confirm) s.confirm = std::move(global.confirm);
  // The request's question comes after both sets of seams, so a replaced `confirm` wins over it.
  if (!s.confirm && request.ask) s.confirm = job_sas_step(request.ask, request.options.security);
  // A step of the command's own always has someone to ask, so its "no" is the user's.
  if (s.confirm) s.confirm_asks = true;
  if (!s.sleep) s.sleep = std::move(global.sleep);
  if (!s.now) s.now = std::move(global.now);
  if (!s.random) s.random = std::move(global.random);
  if (!s.usage) s.usage = std::move(global.usage);
  if (!s.flush_usage) s.flush_usage = std::move(global.flush_usage);
  if (!s.report) s.report = std::move(global.report);
  if (!s.printer) s.printer = std::move(global.printer);

  // From here on the product's own steps fill what is still empty. `random` and `usage` have none,
  // so they can leave this function empty.
  if (!s.establish) s.establish = establish_and_advise;
  if (!s.make_loop)
    s.make_loop = [usage](const ReceiveTarget& target) { return cli_receive_loop_for(target, usage); };
  if (!s.confirm) s.confirm = sas_step(request.options.security, {});
  if (!s.sleep) s.sleep = timer_sleep;
  if (!s.now) s.now = [] { return Clock::now(); };
  if (!s.flush_usage) s.flush_usage = flush_usage_report;
  if (!s.report) s.report = [out](const ConnStatus& status) { report_connection_status(out, status); };
  if (!s.printer) {
    s.printer = [out](asio::any_io_executor executor, std::shared_ptr<const ProgressMeter> meter,
                      std::string label) -> std::function<void()> {
      // The handle is shared so that copies of the returned stop call act on one printer, and so
      // that the closure can be copied, as std::function requires.
      auto handle = std::make_shared<std::optional<PrinterHandle>>(
          spawn_progress_printer(executor, out, std::move(meter), std::move(label), Role::Receiver));
      return [handle] { stop_progress_printer(*handle); };
    };
  }
  return s;
}

SelectMode recv_selection(const Recv& args) {
  if (args.pick) return SelectPick{};
  if (!args.files.empty()) {
    SelectListed listed;
    // Order and duplicates stay as given. An index that fits is unchanged, while 4294967296 is
    // stored as 4294967295.
    for (std::size_t i : args.files) {
      // An index beyond 32 bits names no catalog entry; the loop drops it like any other stray index.
      listed.indices.push_back(i > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                            : static_cast<std::uint32_t>(i));
    }
    return listed;
  }
  return SelectAll{};
}

Result<std::filesystem::path> recv_destination(const Recv& args, const std::optional<AppSettings>& settings) {
  // `--out` is taken as it stands; run_recv checks afterwards that the folder can be used. For the
  // settings' folder, trimming serves the blank test alone and the path keeps its spaces.
  if (args.out) return std::filesystem::path(*args.out);
  // The download folder the GUI and `quarn config set out_dir` chose; blanks alone choose nothing.
  if (settings && settings->out_dir && !trim_white_space(*settings->out_dir).empty())
    return std::filesystem::path(*settings->out_dir);
  std::string dir = default_download_dir();
  // Never fall back to the working folder: received names must land where the user expects.
  if (dir.empty())
    return fail(ErrorKind::NotFound, "no download folder (neither USERPROFILE nor HOME is set) — pass --out");
  return std::filesystem::path(std::move(dir));
}

// Stops at the first index past the end, in the order given. With 3 files offered, the list 0, 5,
// 9 is refused for 5, and the message gives 0 to 2 as the range.
std::optional<std::string> listed_out_of_range(const SelectMode& selection, std::size_t offered) {
  const auto* listed = std::get_if<SelectListed>(&selection);
  if (!listed) return std::nullopt;
  for (std::uint32_t i : listed->indices) {
    if (i < offered) continue;
    // No range can be named here: `offered - 1` is unsigned and would wrap from 0 to the largest
    // value.
    if (offered == 0) return fmt::format("no file selected: --files {} is out of range; the sender offers no file", i);
    return fmt::format("no file selected: --files {} is out of range; the sender offers {} file(s), indices 0 to {}", i,
                       offered, offered - 1);
  }
  return std::nullopt;
}

namespace {

// `--files` naming an index the catalog does not have is the user's mistake: the receive ends with
// a usage error, and the sender learns that nothing was selected.
std::function<std::optional<std::string>(const std::vector<FileManifest>&)> listed_selection_check(SelectMode selection,
                                                                                               UsageMark usage) {
  // Other selections get an empty function, which stands for no check. The check itself has to
  // wait for the catalog, since the number of files is known only then.
  if (!std::holds_alternative<SelectListed>(selection)) return {};
  return [selection = std::move(selection), usage](const std::vector<FileManifest>& files) {
    std::optional<std::string> refused = listed_out_of_range(selection, files.size());
    if (refused) usage.set();
    return refused;
  };
}

}  // namespace

SelectionTerminal stdio_selection_terminal() {
  SelectionTerminal t;
  t.write = [](std::string_view text) {
    // A string_view need not end in a null byte, so the length is passed along. The flush shows
    // the text before read_line blocks, even if stderr has been given a buffer.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  t.read_line = []() -> std::optional<std::string> {
    std::string line;
    if (std::getline(std::cin, line)) return line;
    // The end of input counts as an empty answer, and only another read failure gives none. A last
    // line without a line end is still returned above, because getline succeeds on it.
    if (std::cin.eof()) return std::string();
    return std::nullopt;
  };
  return t;
}

ReceiveLoop cli_receive_loop_for(const ReceiveTarget& target, UsageMark usage) {
  ReceiveTarget t = target;
  // Replaces whatever check the target carried. The selection is read from `target`, so `t` keeps
  // its own for the loop.
  t.check_selection = listed_selection_check(target.selection, std::move(usage));
  // A terminal the caller supplied, even in part, is kept.
  if (!t.terminal.write && !t.terminal.read_line) t.terminal = stdio_selection_terminal();
  return receive_loop_for(t, [](std::string_view line) { write_stderr(std::string(line) + "\n"); });
}

// Replaces the whole set, so passing an empty one brings the defaults back. A receive that has
// already filled its seams keeps its own copies.
void set_receive_seams(ReceiveSeams seams) {
  std::lock_guard lock(g_seams_mutex);
  g_seams = std::move(seams);
}

asio::awaitable<Result<ReceiveOutcome>> receive_with_reconnect(ReceiveRequest request, ReceiveSeams seams) {
  ReceiveSeams filled = filled_receive_seams(std::move(seams), request.out, request.usage);
  // Copies only the base part of the set. `flush_usage`, `report` and `printer` belong to the
  // command line and stay behind in `filled`.
  ReceiveJobSeams job = filled;
  // The job's connection events are the status lines; the rest the printer and the end report show.
  auto reporter = std::make_shared<jobs::JobReporter>([report = filled.report](const jobs::JobEvent& event) {
    if (const auto* e = std::get_if<jobs::Connecting>(&event)) report(*e);
    else if (const auto* e = std::get_if<jobs::RouteReached>(&event)) report(*e);
    else if (const auto* e = std::get_if<jobs::ConnectionLost>(&event)) report(*e);
    else if (const auto* e = std::get_if<jobs::Notice>(&event)) write_stderr_line(e->level, e->text + "\n");
  });
  // The output mode and the usage mark are not passed on, since they went into filling the seams
  // above. `progress` and `abort` are shared pointers: a caller that wants to read the counts or
  // cancel keeps its own copy, as run_recv does.
  ReceiveJobRequest r;
  r.room_code = std::move(request.room_code);
  r.options = std::move(request.options);
  r.signal_url = std::move(request.signal_url);
  r.identity = std::move(request.identity);
  r.policy = request.policy;
  r.target = std::move(request.target);
  r.progress = std::move(request.progress);
  r.abort = std::move(request.abort);
  auto receiving = run_receive_job(std::move(r), std::move(job), std::move(reporter));
  co_return co_await std::move(receiving);
}

}  // namespace quarn::cli
