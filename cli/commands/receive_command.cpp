// The `recv` arm and the receive of an accepted identity-tag offer: set-up around the reconnecting
// driver, and what the user sees at the end.

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/jobs/selection_totals.hpp"
#include "agent/sink/sink.hpp"
#include "cli/commands/connect_options.hpp"
#include "cli/commands/receive.hpp"
#include "cli/commands/room_code.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/interrupt.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/tag_services.hpp"
#include "core/display_text.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

// Clears the prompt context however the receive of an offer ends.
struct PromptContextGuard {
  // A copy would clear the context from its own destructor, while the first guard still needs it.
  PromptContextGuard(const PromptContextGuard&) = delete;
  PromptContextGuard& operator=(const PromptContextGuard&) = delete;
  PromptContextGuard(std::string tag, std::string offer_id) { set_sas_prompt_context(std::move(tag), std::move(offer_id)); }
  ~PromptContextGuard() { clear(); }
  // Acts once: after an early call, `active` keeps the destructor from clearing a context that may
  // have been set since.
  void clear() {
    if (active) set_sas_prompt_context();
    active = false;
  }
  bool active = true;
};

// What a successful receive leaves to tell, gathered once for both the `done` event and the
// summary in plain text.
struct Finished {
  std::vector<std::string> files;
  std::int64_t bytes = 0;
  std::vector<std::string> notices;
};

Finished collect(ProgressMeter& meter, std::vector<std::string> files) {
  Finished f;
  f.files = std::move(files);
  const std::uint64_t done = meter.done_bytes.load();
  // Capped before the conversion to signed: a count above 9223372036854775807 would otherwise turn
  // negative. A count of 5000 passes unchanged.
  f.bytes = done > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(done);
  f.notices = take_notices(meter);
  return f;
}

// The notes on standard error, then the `done` event.
void report_finish(Output out, const Finished& f, const std::optional<std::string>& peer) {
  // Notes are escaped for the terminal only; the event below gets the strings as they were
  // collected.
  for (const std::string& n : f.notices) write_stderr("note: " + escape_unsafe_chars(n) + "\n");
  json::Object done;
  done.set("event", "done");
  done.set("role", "recv");
  // run_recv passes no peer, so its event lacks the key; an accepted offer passes the sender's tag
  // name.
  if (peer) done.set("peer", *peer);
  json::Array files;
  for (const std::string& file : f.files) files.emplace_back(file);
  done.set("files", std::move(files));
  done.set("bytes", f.bytes);
  json::Array notices;
  for (const std::string& n : f.notices) notices.emplace_back(n);
  done.set("notices", std::move(notices));
  out.event(done);
}

// Names are escaped because a received one may hold characters that would upset the terminal. An
// empty list gives an empty string.
std::string file_lines(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& file : files) out += "  " + escape_unsafe_chars(file) + "\n";
  return out;
}

// `progress` tells whether anything arrived: an interrupt at the code question has nothing to keep.
InterruptFarewell interrupted_receive_text(const std::filesystem::path& destination,
                                           std::shared_ptr<const ProgressMeter> progress) {
  // The text is made later, when the interrupt is handled, so the closure owns the escaped path.
  // run_recv moves its destination away in the meantime.
  return [where = escape_unsafe_chars(destination.string()), progress](bool ended) {
    if (!ended) return std::string("quarn: interrupted\n");
    // Both counters must be zero before the text says that nothing arrived; either one above zero
    // selects the text about resuming.
    if (progress->session_bytes.load() == 0 && progress->done_bytes.load() == 0)
      return std::string("quarn: interrupted — the sender was told; nothing had arrived\n");
    return fmt::format("quarn: interrupted — the sender was told; what arrived stays in {} (partial files "
                       "with their .quarn-resume journals), and the same receive run again resumes it\n",
                       where);
  };
}

// The driver with the printer around it; the usage report is awaited only after success, and the
// printer is stopped whatever the outcome.
asio::awaitable<Result<std::vector<std::string>>> run_driver(ReceiveRequest request, std::string label) {
  // The seams are filled and the printer started before `request` is moved away, since both read
  // from it. The driver gets a copy of the seams, so `flush_usage` can still be called afterwards.
  ReceiveSeams seams = filled_receive_seams({}, request.out, request.usage, request);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::function<void()> stop_printer = seams.printer(executor, request.progress, std::move(label));
  // Covers the ways out that skip the explicit stop below, such as an exception or the coroutine
  // being destroyed while suspended. It refers to `stop_printer` itself, so once that is null the
  // destructor does nothing.
  struct StopGuard {
    std::function<void()>& stop;
    ~StopGuard() {
      if (stop) std::exchange(stop, nullptr)();
    }
  } guard{stop_printer};

  auto driving = receive_with_reconnect(std::move(request), seams);
  auto outcome = co_await std::move(driving);
  if (outcome) {
    auto flushing = seams.flush_usage(std::move(outcome->usage));
    co_await std::move(flushing);
  }
  // Stopped before the result goes back, so that the caller's summary does not mix with the
  // progress line. The exchange empties the function first, which keeps the guard from stopping it
  // again.
  std::exchange(stop_printer, nullptr)();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->files);
}

}  // namespace

asio::awaitable<CommandResult> run_recv(CommandContext& ctx) {
  const Recv& args = std::get<Recv>(ctx.cli.command);
  // Before the code is asked for: nobody types a code for a hub that cannot be dialled.
  if (auto usable = check_signal_option(args.path_args.conn); !usable)
    co_return ctx.usage.failure(std::move(usable.error()));
  if (auto relays = check_relay_flags(args.path_args.conn, ctx.security); !relays)
    co_return ctx.usage.failure(std::move(relays.error()));
  // The code comes from the command line, then the environment, and only then from a typed line. A
  // code that fails the check is a usage error whichever way it came.
  auto resolving = resolve_recv_code(args.path_args);
  auto code = co_await std::move(resolving);
  if (!code) co_return ctx.usage.failure(std::move(code.error()));
  set_web_seed_override(args.web_seed);
  auto destination = recv_destination(args, ctx.settings);
  // Having no download folder is a matter of the environment and not of the arguments, so this
  // error goes back without the usage mark.
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  // Before the room is joined: a sender must not wait on a receive that cannot store anything.
  // A destination that is no folder (a file) refuses the command line; one that cannot be written is
  // this side's failure.
  if (auto usable = check_destination_folder(*destination); !usable) {
    // The prefix tells where the path came from, "--out" or "download folder". The kind is carried
    // over because the next test branches on it.
    Error refused(usable.error().kind, fmt::format("{} {}: {}", args.out ? "--out" : "download folder",
                                                   destination->string(), usable.error().message));
    if (refused.kind == ErrorKind::Invalid) co_return ctx.usage.failure(std::move(refused));
    co_return std::unexpected(std::move(refused));
  }
  // Must come before the request is filled, which dereferences the identity.
  if (!ctx.identity) co_return std::unexpected(Error(ErrorKind::Other, "recv: no certificate for this session"));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Ctrl-C cancels this receive's job alone.
  auto abort = std::make_shared<TransferAbort>();
  // One meter serves the whole receive: the job gets it to count in, the printer and the interrupt
  // text read it meanwhile, and `collect` reads it at the end.
  auto progress = std::make_shared<ProgressMeter>();
  // Has to be created before `*destination` is moved into the request, because its text names the
  // folder. It lives until the coroutine ends, and so spans the whole driver run.
  const InterruptWatch interrupts(executor, ctx.out(), interrupted_receive_text(*destination, progress), abort);

  // `policy` is not set, so the receive reconnects by receive_default_policy().
  ReceiveRequest request;
  request.abort = abort;
  request.out = ctx.out();
  request.usage = ctx.usage;
  request.room_code = std::move(*code);
  request.signal_url = hub_signal_url(args.path_args.conn, ctx.settings);
  request.identity = *ctx.identity;
  request.target.selection = recv_selection(args);
  request.target.destination = std::move(*destination);
  request.target.web_seed = args.web_seed;
  request.progress = progress;
  request.options = build_connect_options(args.path_args.conn, ctx.security).connect;
  request.ask = ctx.ask;

  auto driving = run_driver(std::move(request), "Receiving");
  auto received = co_await std::move(driving);
  if (!received) co_return std::unexpected(std::move(received.error()));

  const Finished f = collect(*progress, std::move(*received));
  report_finish(ctx.out(), f, std::nullopt);
  if (!ctx.out().json()) {
    // An empty list arrives here as a success, so the command still ends without an error and the
    // `done` event carries an empty `files`.
    if (f.files.empty()) write_stdout("nothing selected\n");
    else write_stdout(fmt::format("receive complete ({} file(s)):\n", f.files.size()) + file_lines(f.files));
  }
  co_return CommandResult{};
}

// The parameters are taken by value because a coroutine keeps only its own copies across a
// suspension; a reference could outlive what the caller passed.
asio::awaitable<PersonTransferEnd> receive_tag_offer(AcceptedOffer offer, std::filesystem::path destination,
                                                     ConnArgs conn, TlsIdentity identity, Output out,
                                                     SecurityOptions security, SasHandler ask) {
  // Set before the driver runs, so the context is in place when the security code is asked for.
  PromptContextGuard context(offer.from_tag, offer.offer_id);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto abort = std::make_shared<TransferAbort>();
  auto progress = std::make_shared<ProgressMeter>();
  const InterruptWatch interrupts(executor, out, interrupted_receive_text(destination, progress), abort);

  ReceiveRequest request;
  request.abort = abort;
  request.out = out;
  // Copied, not moved, like the destination below: the offer and the folder are still needed for
  // closing and for the summary.
  request.room_code = offer.room_code;
  request.signal_url = conn.signal;
  request.identity = std::move(identity);
  // Set in place of a selection, which keeps its default. No `--files` list can be refused here,
  // so the request's usage mark is left alone too.
  request.target.every_file = true;
  request.target.destination = destination;
  request.progress = progress;
  request.options = build_connect_options(conn, security).connect;
  request.ask = std::move(ask);

  auto driving = run_driver(std::move(request), fmt::format("Receiving from @{}", offer.from_tag));
  auto received = co_await std::move(driving);
  // The driver has returned and asks no more codes, so the context goes now and does not linger
  // through the awaits below.
  context.clear();
  // An identity alarm raised by the prompt outweighs whatever the driver made of the refusal.
  if (std::optional<std::string> alarm = take_sas_prompt_text()) co_return identity_alarm_end(std::move(*alarm));
  if (!received) co_return PersonTransferEnd{std::unexpected(std::move(received.error()))};

  // Reached only after a success; a failed receive has returned above without closing the offer.
  // What the closing returns does not change the command's result.
  auto closing = close_finished_offer(offer.offer_id);
  co_await std::move(closing);

  const Finished f = collect(*progress, std::move(*received));
  report_finish(out, f, offer.from_tag);
  if (!out.json()) {
    // `collect` gives no negative count, so the zero branch is just a floor for the conversion
    // back to unsigned.
    const std::uint64_t bytes = f.bytes < 0 ? 0 : static_cast<std::uint64_t>(f.bytes);
    write_stdout(fmt::format("received {} file(s) from @{} ({}) → {}\n", f.files.size(),
                             escape_unsafe_chars(offer.from_tag), format_size(bytes),
                             escape_unsafe_chars(destination.string())) +
                 file_lines(f.files));
  }
  co_return PersonTransferEnd{};
}

void install_receive_command_arm() { register_command_arm<Recv>(run_recv); }

}  // namespace quarn::cli
