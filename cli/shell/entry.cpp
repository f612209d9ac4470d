#include "cli/shell/entry.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cli/shell/dispatch.hpp"
#include "cli/shell/help_wrap.hpp"
#include "cli/shell/interrupt.hpp"
#include "cli/shell/output.hpp"
#include "core/auth/token_store.hpp"
#include "core/blocking_pool.hpp"
#include "core/display_text.hpp"
#include "core/notices.hpp"
#include "core/proto.hpp"
#include "core/runtime.hpp"
#include "core/userdirs.hpp"
#include "nat/socket.hpp"
#include "transport/tls_init.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

// Last resort for a fault nothing caught (the worker's own handler covers the usual case).
[[noreturn]] void on_terminate() {
  static constexpr char text[] = "quarn: internal fault\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(EXIT_INTERNAL_FAULT);
}

struct WorkerArgs {
  std::vector<std::string> args;
  bool fault = false;
};

void* worker_body(void* p) {
  auto* w = static_cast<WorkerArgs*>(p);
  try {
    cli_main(std::move(w->args));
  } catch (const std::exception& e) {
    try {
      write_stderr(fmt::format("quarn: internal fault: {}\n", e.what()));
    } catch (...) {
    }
    w->fault = true;
  } catch (...) {
    w->fault = true;
  }
  return nullptr;
}

}  // namespace

namespace {

// Each line made safe for the terminal; the line breaks of our own multi-line messages stay (the
// texts of a hub or a peer were escaped where they arrived, their line breaks included).
std::string terminal_lines(std::string_view message) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find('\n', start);
    out += escape_unsafe_chars(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}


// The error event, with the kinds a script tells a refused command line ("Usage") and the peer's
// cancellation ("PeerCancelled") by. This side's own interrupt ends the process in its handler and
// never comes here: a command that ends cancelled was cancelled by the other side.
// An error event of a kind the program names itself, which no retry undoes.
json::Value own_error_event(std::string_view kind, std::string_view message) {
  json::Object o;
  o.set("event", "error");
  o.set("kind", kind);
  o.set("message", message);
  o.set("transient", false);
  return o;
}

// `--json` among the options of a command line the parser refused (the words after "--" are
// paths and values).
bool asks_for_json(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

json::Value failure_event(const Error& error, const UsageMark& usage) {
  std::string_view own;
  if (usage.is_set()) own = "Usage";
  else if (!error.wire && error.kind == ErrorKind::Cancelled) own = "PeerCancelled";
  if (own.empty()) return error_event(error);
  return own_error_event(own, error.message);
}

}  // namespace

int report_failure(const Error& error, Output out, const UsageMark& usage) {
  abandon_stderr_prompt();
  // What this run held back as beside the point of a success may explain its failure.
  write_held_hints();
  write_stderr(fmt::format("quarn: error: {}\n", terminal_lines(error.message)));
  out.event(failure_event(error, usage));
  if (usage.is_set()) return EXIT_USAGE;
  return wire_kind(error) == WireErrorKind::VersionMismatch ? EXIT_VERSION_MISMATCH : EXIT_FAILURE_STATUS;
}

void cli_main(std::vector<std::string> args) {
  // The library's lines for the user (a legacy file it could not adopt, a sign-in's instructions)
  // are the program's own on standard error; like those, they never fail the command.
  set_notice_writer([](LineLevel level, std::string_view line) {
    try {
      write_stderr_line(level, line);
    } catch (const OutputError&) {
    }
  });
  init_tls_libraries();
  open_stored_account();
  install_command_arms();

  // Only success shuts the runtime down; every other ending leaves it running and ends the process.
  // Held by a static so that it stays reachable until then (a fault that exits through the C library
  // must not read as a leak).
  const bool json_asked = asks_for_json(args);
  static Runtime* runtime = nullptr;
  runtime = new Runtime(client_task_threads());
  auto future = asio::co_spawn(runtime->executor(), run_command(std::move(args)), asio::use_future);
  const DispatchOutcome outcome = future.get();  // a fault inside the command rethrows here
  // An interrupt ends the process itself once the peer knows; the command's own ending waits for it.
  while (interrupt_ending()) ::pause();
  if (const auto* ended = std::get_if<CommandEnding>(&outcome); ended && ended->result) {
    // Work the command started on the blocking pool (a ledger flush) reaches disk before exit.
    blocking_pool().wait_idle();
    delete runtime;
    return;
  }
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    const auto width = stdout_terminal_width();
    write_stdout(width ? wrap_help_text(exit->out, *width) : exit->out);
    write_stderr(exit->err);
    // A script that asked for events reads the refusal as one, like any other failure's.
    if (!exit->message.empty()) Output(json_asked).event(own_error_event("Usage", exit->message));
    ::_exit(exit->status);
  }
  // A failure ends the process at once; rows of the failed run are not waited for. The last packets
  // of its connection (a refusal, the close) are: still queued on a link, they would never reach
  // the peer, which would then wait out its idle time-out instead of learning why.
  const auto& ended = std::get<CommandEnding>(outcome);
  const int status = report_failure(ended.result.error(), ended.out, ended.usage);
  (void)wait_link_sends(LINK_SEND_DRAIN);
  ::_exit(status);
}

int quarn_main(int argc, char** argv) {
  // A closed output pipe becomes a write error (an internal fault), not death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);

  WorkerArgs work;
  for (int i = 1; i < argc; ++i) work.args.emplace_back(argv[i]);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker_body, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    const std::string text = fmt::format("spawn the worker thread: {}\n", std::strerror(rc));
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return EXIT_INTERNAL_FAULT;
  }
  pthread_setname_np(thread, "quarn");
  pthread_join(thread, nullptr);
  return work.fault ? EXIT_INTERNAL_FAULT : 0;
}

}  // namespace quarn::cli
