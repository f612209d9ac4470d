#include "webd/picker/native_picker.hpp"

#include "core/env.hpp"
#include "platform/file_picker.hpp"
#include "platform/firewall_os.hpp"
#include "platform/system_tools.hpp"

namespace quarn::webd {

Result<std::vector<PickedItem>> run_native_picker(bool folder) {
  if (const auto program = env_value(PICKER_ENV); program && !program->empty()) {
    // Run by argv with the kind as its one argument, never through a shell.
    platform::ProcessCommand cmd{*program, {folder ? "folder" : "files"}, {}};
    auto out = platform::SystemFirewallOs().run_capture(cmd);
    if (!out) return fail(ErrorKind::Io, "could not run " + *program);
    return picked_items_from_output(*out);
  }
  platform::PickRequest request;
  request.kind = folder ? platform::PickKind::Folder : platform::PickKind::Files;
  request.title = folder ? "quarn - choose a folder" : "quarn - choose file(s) to send";
  auto paths = platform::run_file_picker(request);
  if (!paths) return fail(ErrorKind::Io, paths.error().message);
  std::string lines;
  for (const auto& p : *paths) lines += p + "\n";
  return picked_items_from_output(lines);
}

}  // namespace quarn::webd
