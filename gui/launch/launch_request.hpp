#pragma once
// What the command line asks a new window to do first: offer files for sending, or join a room
// named by an app link (quarn://receive/CODE, quarn://r/CODE or quarn://CODE).

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::gui {

inline constexpr std::string_view APP_LINK_PREFIX = "quarn://";

struct SendLaunch {
  std::vector<std::string> paths;  // in command-line order, at least one
};
struct ReceiveLaunch {
  std::string code;
};
using LaunchRequest = std::variant<SendLaunch, ReceiveLaunch>;

// Longer than the prefix, the prefix matched with ASCII letters folded, and the byte after it the
// start of a character.
bool is_app_link(std::string_view text);

// The room code a link names: 26 to 256 bytes of ASCII letters, digits, '-' and '_'; none otherwise.
std::optional<std::string> app_link_code(std::string_view link);

// Whether a path names something that exists; the seam lets tests decide without files.
using PathExists = std::function<bool(const std::string&)>;
bool path_exists(const std::string& path);

inline constexpr std::string_view GUI_USAGE =
    "Usage: quarn_gui [FILE...]\n"
    "       quarn_gui quarn://receive/CODE\n"
    "Opens the quarn window. FILE... offers those files and folders for sending (a path that does not\n"
    "exist is left out); a quarn://receive/CODE link (also quarn://r/CODE or quarn://CODE) joins the\n"
    "room of that code to receive. Options (a path that begins with '-' is written ./-name):\n"
    "  -h, --help   print this text and exit\n";

// What the command line asks before any window opens: the usage, a refusal (an option the window
// does not know, with the line that says so), or what the new window does first.
struct LaunchCommandLine {
  bool help = false;
  std::string refusal;
  std::optional<LaunchRequest> request;
};
LaunchCommandLine read_launch_command_line(std::span<const std::string> args,
                                           const PathExists& exists = path_exists);

// The arguments after the program's own name. A link ends the scan (a valid one gives Receive,
// any other none, and earlier paths are dropped); options, missing paths and arguments that are
// not valid UTF-8 are ignored.
std::optional<LaunchRequest> parse_launch_args(std::span<const std::string> args,
                                               const PathExists& exists = path_exists);

}  // namespace quarn::gui
