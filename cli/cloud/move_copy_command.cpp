// `quarn cloud mv` and `cp`: the hub moves or copies in one request; a refusal because the
// destination exists is followed by the advice that fits the switch.
#include <string>

#include <fmt/core.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/shell/output.hpp"
#include "cloud/files.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"

namespace quarn::cli::cloudcmd {

namespace {

// Binds each file verb to a handler that takes its own record out of the command and returns the
// awaitable doing the work. Move and copy are folded into one coroutine, which sends a single
// request, turns a failure into an error with fitting advice, and reports success as an event and,
// outside JSON mode, a line of text. The number here is the HTTP status for a conflict.
constexpr unsigned DESTINATION_EXISTS = 409;

}  // namespace

asio::awaitable<CommandResult> run_move_or_copy(const CloudClient& client, MoveOrCopy verb, bool json) {
  const bool copy = verb.op == Transfer::Copy;
  // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
  auto sending = quarn::cloud::cloud_copy_or_move(client, copy ? "copy" : "move", verb.from, verb.to, verb.dir,
                                                  verb.overwrite);
  // An asio awaitable can be moved but not copied, so the named object has to be handed over as an
  // rvalue; it is spent afterwards.
  auto done = co_await std::move(sending);
  if (!done) {
    // Other statuses fall through to the plain error, without the advice to overwrite.
    if (quarn::cloud::cloud_error_status(done.error()) == DESTINATION_EXISTS)
      co_return failed(done.error(), verb.dir ? " \u2014 re-run with --overwrite to merge into the existing folder "
                                                "(same-named files are replaced)"
                                              : " \u2014 re-run with --overwrite to replace the existing file");
    co_return failed(done.error());
  }
  json::Object event;
  event.set("bytes", done->bytes);
  event.set("count", done->count);
  event.set("dir", verb.dir);
  event.set("event", copy ? "copied" : "moved");
  event.set("from", verb.from);
  event.set("to", verb.to);
  Output(json).event(event);
  if (json) co_return CommandResult{};
  const std::string size = format_size(done->bytes);
  // A folder shows its file count next to the size; a single file shows the size alone.
  const std::string detail = verb.dir ? fmt::format(" ({} file(s), {})", done->count, size) : fmt::format(" ({})", size);
  write_stdout(fmt::format("{} {} \u2192 {}{}\n", copy ? "Copied" : "Moved", verb.from, verb.to, detail));
  co_return CommandResult{};
}

void install_file_verbs() {
  namespace v = cli::cloud;
  register_cloud_verb<v::Status>([](const CloudCommand&, const CloudClient& c, bool json) { return run_status(c, json); });
  register_cloud_verb<v::Ls>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_ls(c, std::get<v::Ls>(cmd), json);
  });
  register_cloud_verb<v::Mkdir>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_mkdir(c, std::get<v::Mkdir>(cmd), json);
  });
  register_cloud_verb<v::Rm>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_rm(c, std::get<v::Rm>(cmd), json);
  });
  // The temporary MoveOrCopy is taken by value, so it lives on in the coroutine's frame after this
  // lambda returns. The client is held by reference and must outlive the awaitable.
  register_cloud_verb<v::Mv>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    const auto& m = std::get<v::Mv>(cmd);
    return run_move_or_copy(c, MoveOrCopy{Transfer::Move, m.from, m.to, m.dir, m.overwrite}, json);
  });
  register_cloud_verb<v::Cp>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    const auto& m = std::get<v::Cp>(cmd);
    return run_move_or_copy(c, MoveOrCopy{Transfer::Copy, m.from, m.to, m.dir, m.overwrite}, json);
  });
}

}  // namespace quarn::cli::cloudcmd
