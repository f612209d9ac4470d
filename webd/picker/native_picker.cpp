#include "webd/picker/native_picker.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "platform/file_picker.hpp"
#include "platform/firewall_os.hpp"
#include "platform/system_tools.hpp"

namespace quarn::webd {

namespace {

// The desktop's chooser is run from its system place only, never looked up on PATH.
constexpr const char* ZENITY = "/usr/bin/zenity";

}  // namespace

Result<std::vector<PickedItem>> run_native_picker(bool folder) {
  if (const auto program = env_value(PICKER_ENV); program && !program->empty()) {
    // Run by argv with the kind as its one argument, never through a shell.
    platform::ProcessCommand cmd{*program, {folder ? "folder" : "files"}, {}};
    auto out = platform::SystemFirewallOs().run_capture(cmd);
    if (!out) return fail(ErrorKind::Io, "could not run " + *program);
    return picked_items_from_output(*out);
  }
  if (::access(ZENITY, X_OK) != 0) return fail(ErrorKind::NotFound, "zenity not found in /usr/bin");
  platform::PickRequest request;
  request.kind = folder ? platform::PickKind::Folder : platform::PickKind::Files;
  request.title = folder ? "quarn - choose a folder" : "quarn - choose file(s) to send";
  platform::ProcessCommand cmd{ZENITY, platform::zenity_args(request), {}};
  // A cancel (exit status 1) prints nothing, which reads as no items.
  auto out = platform::SystemFirewallOs().run_capture(cmd);
  if (!out) return fail(ErrorKind::Io, std::string("could not run ") + ZENITY);
  // Each chosen path ends at the separator; the lines are then read as any chooser's.
  std::replace(out->begin(), out->end(), platform::PICK_SEPARATOR, '\n');
  return picked_items_from_output(*out);
}

boost::asio::awaitable<Result<std::vector<PickedItem>>> choose_with_claim(DialogClaim claim, bool folder) {
  auto held = std::make_shared<std::optional<DialogClaim>>(std::move(claim));
  auto picked = std::make_shared<std::optional<Result<std::vector<PickedItem>>>>();
  std::function<void()> work = [held, picked, folder] {
    struct Release {
      std::optional<DialogClaim>& claim;
      ~Release() { claim.reset(); }
    } release{*held};
    picked->emplace(run_native_picker(folder));
  };
  held.reset();
  auto running = run_blocking(std::move(work));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!*picked) co_return fail(ErrorKind::Other, "no result");
  co_return std::move(**picked);
}

}  // namespace quarn::webd
