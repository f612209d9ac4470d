#pragma once
// The desktop's file chooser: zenity, run by argv, never through a shell. A choice comes back as
// absolute paths; a cancel is no choice. The chooser blocks a short-lived thread of its own and its
// result waits in a slot the window drains at frame start, so the window keeps drawing meanwhile.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace quarn::platform {

// Save asks before a chosen file that exists is replaced.
enum class PickKind { Files, File, Folder, Save };

// One named filter of the chooser: the files whose names end in "." and one of the extensions,
// in lower or upper case.
struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct PickRequest {
  PickKind kind = PickKind::Files;  // Files: one or more; File: exactly one
  std::string title;
  std::string start;  // a folder to start in, or for Save the proposed path; empty for none
  std::optional<PickFilter> filter;
};

// The paths chosen; empty when the user cancelled. Unavailable without zenity.
using PickResult = OsResult<std::vector<std::string>>;

inline constexpr char PICK_SEPARATOR = '\x1F';  // no path a chooser hands back holds it

// zenity's arguments for the request (without the program).
std::vector<std::string> zenity_args(const PickRequest& request);
// zenity's output and exit status read as the choice.
PickResult read_zenity_choice(std::string_view output, int exit_status, PickKind kind);
// Runs zenity (found on PATH) and waits for it. Blocking.
PickResult run_file_picker(const PickRequest& request);

class FilePicker {
 public:
  FilePicker();
  // Opens the chooser on a thread of its own; false while one is open or the last one's result
  // still waits to be taken. `closed` runs on that thread once the result waits in the slot (the
  // window asks for a frame with it).
  bool open(PickRequest request, std::function<void()> closed = {});
  bool is_open() const;
  // The result of the chooser that closed; none while it is open or when taken already.
  std::optional<PickResult> take();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::platform
