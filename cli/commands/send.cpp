/*
 * Turns a parsed `send` into one run of the reconnecting driver and reports how it ended. run_send
 * refuses bad options, codes and paths first, then fills the web-seed table, shows a fresh code
 * and calls run_send_driver, which packs everything the driver needs into one SendLadderArgs. Two
 * callbacks in it do the work during the run: one establishes a session for each request, the
 * other turns connection events into status lines. The replaceable services are process-wide state
 * behind a mutex, copied out before use.
 */
#include "cli/commands/send.hpp"
#include "core/proto.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/jobs/offer_scan.hpp"
#include "agent/report/progress.hpp"
#include "agent/session/establish.hpp"
#include "cli/commands/connect_options.hpp"
#include "cli/commands/room_code.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/interrupt.hpp"
#include "cli/shell/output.hpp"
#include "cli/commands/version_advice.hpp"
#include "cli/shell/printer.hpp"
#include "cli/shell/sas_prompt.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/storage/mirror_integration.hpp"
#include "core/code.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

// Guards current_services. Readers copy the whole struct out under the lock, so no service is ever
// called while it is held.
std::mutex services_mutex;
SendServices current_services;

// All parameters are taken by value: the coroutine may run after the call that created it has
// returned, so its frame has to own them.
asio::awaitable<Result<EstablishedSession>> establish_once(ConnectRequest request, quarn::ConnectOptions options,
                                                           std::string signal_url, TlsIdentity identity) {
  EstablishRequest req;
  req.options = std::move(options);
  // The request's hold replaces whatever signal_timeout the options carried. The cast drops any
  // fraction of a millisecond.
  req.options.signal_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.room_hold);
  req.signal_url = std::move(signal_url);
  req.room_code = std::move(request.room_code);
  req.identity = std::move(identity);
  req.role = Role::Sender;
  req.previous = request.preferred_route;
  req.pinned_fingerprint = std::move(request.pinned_fingerprint);
  // Set after the options were moved in, so the request's security wins over the one stored in
  // them.
  req.options.security = request.security;
  req.notice = stderr_line_sink();
  auto establishing = establish_session(std::move(req));
  auto established = co_await std::move(establishing);
  // Runs after every successful establishment, reconnects included; print_version_advice_once
  // itself keeps the line from being repeated.
  if (established) print_version_advice_once();
  co_return established;
}

// Only 2 reads as Https; every other byte, 0 and unknown values included, is shown as Quic.
RouteTransport route_transport(std::uint8_t byte) { return byte == 2 ? RouteTransport::Https : RouteTransport::Quic; }

// The driver's connection events as the status lines and the `connected` event show them.
std::function<void(const ReconnectEvent&)> ladder_event_reporter(Output out, std::string room_code,
                                                                std::string signal_url) {
  // Held by pointer because std::function may copy the closure: all copies then share one flag,
  // and the non-mutable lambda can still set it.
  auto connected_once = std::make_shared<bool>(false);
  return [out, connected_once, room_code = std::move(room_code),
          signal_url = std::move(signal_url)](const ReconnectEvent& event) {
    if (const auto* a = std::get_if<LadderAttempt>(&event)) {
      report_connection_status(out, conn_status::Connecting{a->attempt});
    } else if (const auto* c = std::get_if<LadderConnected>(&event)) {
      *connected_once = true;
      report_connection_status(
          out, conn_status::Connected{route_transport(c->transport), c->relayed, c->reconnected, c->ipv6, c->sas});
    } else if (const auto* r = std::get_if<LadderRetrying>(&event)) {
      // Fractions are kept: a delay of 1500 ms is reported as 1.5 seconds.
      const double secs = std::chrono::duration<double>(r->delay).count();
      conn_status::Lost lost{r->attempt, r->error, secs, *connected_once};
      // The code and address are copied, not moved, since the same closure reports every later
      // retry as well.
      if (r->nobody_joined) lost.waited_at.emplace(room_code, signal_url);
      report_connection_status(out, lost);
    }
  };
}

std::vector<std::filesystem::path> as_paths(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

// A path the user named that is neither a file nor a folder (a FIFO, a device, a socket) refuses
// the command line. Paths are taken in order; one that cannot be looked at is left to the offer's
// scan, which names it with its reason.
Result<void> check_named_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file passes. The first path that cannot
    // be looked at ends the check with success: for a missing path followed by a FIFO, it is the
    // scan that reports the missing one.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
      return fail(ErrorKind::Invalid, fmt::format("{}: not a regular file", to_valid_utf8(path)));
  }
  return {};
}

// Whether a path the user named is not there at all: the offer's scan names it with its reason,
// and the command line is refused.
bool names_a_missing_path(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st{};
    // ENOTDIR covers a path that goes through a file, such as "a.txt/b" where a.txt is a regular
    // file. Other errors, such as a folder that may not be searched, do not count as missing.
    // errno is read only after stat has failed, while it still holds that call's reason.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  }
  return false;
}

}  // namespace

// A send that has already taken its copy keeps the old services; only later calls of send_services
// see the new ones.
void set_send_services(SendServices services) {
  std::lock_guard lock(services_mutex);
  current_services = std::move(services);
}

SendServices send_services() {
  SendServices s;
  {
    std::lock_guard lock(services_mutex);
    s = current_services;
  }
  // The defaults go into the local copy after the lock is released, so current_services keeps its
  // empty members and each call fills them in anew.
  if (!s.ladder) s.ladder = reconnect_ladder;
  if (!s.open_integration) s.open_integration = saved_storage_integrations();
  return s;
}

EstablishFn send_establish(quarn::ConnectOptions options, std::string signal_url, TlsIdentity identity) {
  // The closure can be called once per attempt, so it hands out copies of its captures and moves
  // only the request, which belongs to that one attempt.
  return [options = std::move(options), signal_url = std::move(signal_url),
          identity = std::move(identity)](ConnectRequest request) {
    return establish_once(std::move(request), options, signal_url, identity);
  };
}

CompressionChoice compression_choice(const ConnArgs& args) {
  // Off names no codec, so the environment decides the whole choice and --compress-level has no
  // effect.
  if (args.compress == CompressCodec::Off) return compress_from_env();
  CompressionChoice c;
  c.codec = args.compress == CompressCodec::Zstd ? Codec::Zstd : Codec::Lz4;
  // The level crosses from one type to the other by its number, so both must number their levels
  // alike.
  c.level = static_cast<quarn::CompressLevel>(static_cast<std::uint8_t>(args.compress_level));
  return c;
}

// `ctx` and `conn` are references, so the caller must keep both alive until the awaitable has
// finished; the other arguments are owned by the coroutine's frame.
asio::awaitable<SendDriverRun> run_send_driver(const CommandContext& ctx, const ConnArgs& conn, std::string room_code,
                                               std::vector<std::string> paths, std::string printer_label,
                                               WebSeedTable web_seeds) {
  SendDriverRun run;
  run.progress = std::make_shared<ProgressMeter>();
  const auto executor = co_await asio::this_coro::executor;
  // Ctrl-C cancels this send's job alone.
  auto abort = std::make_shared<TransferAbort>();
  // The watch and args.abort below share one TransferAbort, which is how an interrupt reaches the
  // driver. The watch lasts until this coroutine ends.
  const InterruptWatch interrupts(
      executor, ctx.out(),
      [](bool ended) {
        return std::string(ended ? "quarn: interrupted — the receiver was told the transfer is cancelled\n"
                                 : "quarn: interrupted\n");
      },
      abort);
  std::optional<PrinterHandle> printer =
      spawn_progress_printer(executor, ctx.out(), run.progress, std::move(printer_label), Role::Sender);

  TransferConnectOptions options = ctx.settings ? build_connect_options(conn, *ctx.settings, ctx.security)
                                                : build_connect_options(conn, ctx.security);
  SendLadderArgs args;
  // LAN mode has no hub: nothing may reach the signalling address, not even the usage report.
  const std::string hub = hub_signal_url(conn, ctx.settings);
  args.signal_url = conn.lan ? std::string() : hub;
  args.room_code = std::move(room_code);
  args.room_hold = options.wait;
  args.send_rate_cap = options.bandwidth_cap;
  args.security = options.connect.security;
  // Without ctx.ask the confirm step is left as SendLadderArgs has it.
  if (ctx.ask) args.seams.confirm = job_sas_step(ctx.ask, args.security);
  args.files = as_paths(paths);
  args.progress = run.progress;
  args.compression = compression_choice(conn);
  // The parameter room_code was moved into `args` above, so the reporter takes its copy from
  // there. It must be built before `args` itself is moved into the driver.
  args.on_event = ladder_event_reporter(ctx.out(), args.room_code, hub);
  args.abort = abort;
  args.notice = stderr_bare_line_sink();
  // The text is written as it comes, with no line end added, and flushed so that an unfinished
  // line shows at once. Writing by length matters because a string_view need not end in a null
  // byte.
  args.hash_progress = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  args.web_seeds = std::move(web_seeds);
  // This moves options.connect away, so its security had to be copied into `args` earlier. A
  // context without an identity passes a default TlsIdentity.
  args.establish = send_establish(std::move(options.connect), hub, ctx.identity.value_or(TlsIdentity{}));

  const SendServices services = send_services();
  auto sending = services.ladder(std::move(args));
  // A failed result is stored rather than returned at once, so the printer is stopped in that case
  // too, before the caller writes anything more.
  run.result = co_await std::move(sending);
  stop_progress_printer(printer);
  co_return run;
}

asio::awaitable<CommandResult> run_send(const CommandContext& ctx, const Send& send) {
  // Refusals of the request itself go through ctx.usage.failure; failures of the work, such as an
  // upload or the transfer, are returned as plain errors. A new check has to pick the matching
  // kind.
  if (auto usable = check_signal_option(send.path_args.conn); !usable)
    co_return ctx.usage.failure(std::move(usable.error()));
  auto code = resolve_send_code(send.path_args);
  if (!code) co_return ctx.usage.failure(std::move(code.error()));
  if (auto named = check_named_paths(send.file); !named) co_return ctx.usage.failure(std::move(named.error()));
  if (auto relays = check_relay_flags(send.path_args.conn, ctx.security); !relays)
    co_return ctx.usage.failure(std::move(relays.error()));
  // Before anything is uploaded or a room code shown: nobody is asked to join a send that cannot
  // happen.
  auto checked = check_send_paths_counted(as_paths(send.file));
  if (!checked) {
    if (names_a_missing_path(send.file)) co_return ctx.usage.failure(std::move(checked.error()));
    // More entries than any receiver takes is the request itself, not a file that failed.
    if (checked.error().wire == WireErrorKind::BadCatalog) co_return ctx.usage.failure(std::move(checked.error()));
    // Reached when every named path could be found but the scan failed for another reason: the
    // command line was right, so this is not a usage error.
    co_return std::unexpected(std::move(checked.error()));
  }

  // mirror_to_s3 takes open_integration by reference, so this copy has to stay in the frame while
  // the upload is awaited. run_send_driver fetches its own copy later.
  const SendServices services = send_services();
  WebSeedTable seeds;
  if (send.mirror_s3) {
    auto mirroring = mirror_to_s3(send.file, *send.mirror_s3, services.open_integration, seeds);
    auto mirrored = co_await std::move(mirroring);
    if (!mirrored) co_return std::unexpected(std::move(mirrored.error()));
  }
  // Comes after the mirroring because an entry overwrites its name in the table: with --mirror-s3
  // and --web-seed a.iso=URL, the offer carries the user's URL for a.iso.
  if (auto added = add_web_seed_entries(send.web_seed, seeds); !added)
    co_return std::unexpected(std::move(added.error()));
  if (!seeds.empty()) write_stderr(fmt::format("advertising {} web-seed mirror(s)\n", seeds.size()));

  // Only a fresh code is shown; one from --code or QUARN_CODE is already known to the user. An
  // empty QUARN_CODE counts as unset here as in resolve_send_code, so a fresh code is still shown.
  if (!send.path_args.code && !room_code_from_env())
    write_stderr(fmt::format("room code (share it with the receiver):\n\n    {}\n\n", *code));
  // The files inside folders count: a folder of 14 files is 14 on offer, not one.
  write_stderr(fmt::format("offering {} file(s); waiting for the receiver's selection…\n", *checked));

  // The code and the seeds are moved out here, after their last use in the messages above.
  auto driving = run_send_driver(ctx, send.path_args.conn, std::move(*code), send.file, "Sending", std::move(seeds));
  SendDriverRun run = co_await std::move(driving);
  if (!run.result) co_return std::unexpected(std::move(run.result.error()));

  const std::vector<std::string> notices = take_notices(*run.progress);
  json::Array notice_values;
  for (const std::string& notice : notices) {
    // Escaped for the terminal only; the event below carries the notice unchanged.
    write_stderr(fmt::format("note: {}\n", escape_unsafe_chars(notice)));
    notice_values.emplace_back(notice);
  }
  json::Object done;
  done.set("bytes", run.progress->done_bytes.load());
  done.set("event", "done");
  done.set("notices", std::move(notice_values));
  // Counts the arguments, not the files: a folder of 14 files is 1 here, though the offering line
  // said 14.
  done.set("paths", send.file.size());
  done.set("role", "send");
  ctx.out().event(done);
  if (!ctx.out().json()) write_stdout("send complete\n");
  co_return CommandResult{};
}

CommandResult run_code(const Code& code) {
  write_stdout((code.words ? generate_word_code() : generate_base32_code()) + "\n");
  return {};
}

void install_send_command_arms() {
  // The returned coroutine keeps references to `ctx` and to the command inside it, so `ctx` must
  // outlive the run. std::get throws if the command holds another type, so each arm must be
  // registered under the type it reads.
  register_command_arm<Send>([](CommandContext& ctx) { return run_send(ctx, std::get<Send>(ctx.cli.command)); });
  register_command_arm<Batch>([](CommandContext& ctx) { return run_batch(ctx, std::get<Batch>(ctx.cli.command)); });
  // run_code is an ordinary function, so this lambda is itself the coroutine. It captures nothing,
  // so its body does not depend on the closure staying alive.
  register_command_arm<Code>([](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    co_return run_code(std::get<Code>(ctx.cli.command));
  });
}

}  // namespace quarn::cli
