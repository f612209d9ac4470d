#pragma once
// The program's two places in the desktop shell: starting when the user logs in, and an entry that
// hands chosen files and folders to the program for sending. One interface, two backends: the XDG
// desktop entries used on Linux, and the Windows registry written through reg.exe, whose commands
// are built here and run by a runner the caller chooses.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"

namespace quarn::platform {

enum class ShellEntry { Autostart, SendEntry };

class ShellIntegration {
 public:
  virtual ~ShellIntegration() = default;
  // Whether the entry is in force, for this user or for every user of the machine.
  virtual bool query(ShellEntry entry) = 0;
  // Whether a copy for every user exists; this program never removes one.
  virtual bool machine_wide(ShellEntry entry) = 0;
  // A failure's message is the text a person sees as a notice.
  virtual OsResult<void> enable(ShellEntry entry) = 0;
  virtual OsResult<void> disable(ShellEntry entry) = 0;
};

// The running program's executable, asked at each write.
using ProgramPath = std::function<std::optional<std::filesystem::path>()>;

// --- XDG desktop entries ---

// The folders read at every call from XDG_CONFIG_HOME, XDG_DATA_HOME (absolute, else under HOME),
// XDG_CONFIG_DIRS (default /etc/xdg) and XDG_DATA_DIRS (default /usr/local/share:/usr/share).
struct XdgFolders {
  std::optional<std::filesystem::path> config_home;
  std::optional<std::filesystem::path> data_home;
  std::vector<std::filesystem::path> config_dirs;
  std::vector<std::filesystem::path> data_dirs;
};
XdgFolders xdg_folders();

inline constexpr std::string_view AUTOSTART_FILE_NAME = "quarn-gui.desktop";  // under <config>/autostart
inline constexpr std::string_view SEND_ENTRY_FILE_NAME = "quarn-gui-send.desktop";  // under <data>/applications

// `path` as one argument of an Exec line: in double quotes with `"`, `` ` ``, `$` and `\` escaped
// and `%` doubled, then with the desktop file's own string escapes (`\` doubled, newline, tab and
// carriage return as \n, \t, \r).
std::string desktop_exec_argument(std::string_view path);

// The autostart entry lives in $XDG_CONFIG_HOME/autostart, the send entry (listed under Open With
// for any file or folder, with the chosen paths as arguments) in $XDG_DATA_HOME/applications. An
// entry is on when its file is there without Hidden=true; the user's file hides the machine's.
// Files are written whole to a temporary name and renamed, mode 0644. Turning autostart off while
// a machine-wide autostart entry is in force writes a user entry with Hidden=true, the way the
// autostart rules switch one off for a user.
class XdgShellIntegration final : public ShellIntegration {
 public:
  explicit XdgShellIntegration(ProgramPath program);
  bool query(ShellEntry entry) override;
  bool machine_wide(ShellEntry entry) override;
  OsResult<void> enable(ShellEntry entry) override;
  OsResult<void> disable(ShellEntry entry) override;

 private:
  ProgramPath program_;
};

// --- The Windows registry through reg.exe ---

struct RegOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};
// Runs reg.exe with exactly these arguments and waits for it.
using RegRunner = std::function<OsResult<RegOutput>(const std::vector<std::string>& args)>;

// reg.exe from the System32 folder (never a PATH search), without a console window, both outputs
// captured. Without it: "reg.exe not found in System32" and nothing is started.
OsResult<RegOutput> run_reg_command(const std::vector<std::string>& args);

// Whether `reg query <key>` ran and exited 0.
bool reg_query_value(const RegRunner& run, std::string_view key);
// Whether the send verb's key for all files exists for the user, else for the machine.
bool explorer_send_verb(const RegRunner& run);

inline constexpr std::string_view REG_RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// HKCU (or HKLM) \Software\Classes\<class>\shell\QuarnSend.
std::string send_verb_key(std::string_view hive, std::string_view file_class);

// reg.exe's standard error as a failure text: UTF-8 with each invalid sequence replaced by U+FFFD,
// trimmed of surrounding white space.
std::string reg_failure_text(std::string_view err);

class RegShellIntegration final : public ShellIntegration {
 public:
  RegShellIntegration(RegRunner run, ProgramPath program);
  bool query(ShellEntry entry) override;
  bool machine_wide(ShellEntry entry) override;
  OsResult<void> enable(ShellEntry entry) override;
  // Removing the send verb runs both deletes whatever they give, and reports nothing.
  OsResult<void> disable(ShellEntry entry) override;

 private:
  OsResult<void> run_checked(const std::vector<std::string>& args);
  RegRunner run_;
  ProgramPath program_;
};

// The backend of this system (XDG here), for the running program.
std::unique_ptr<ShellIntegration> system_shell_integration();

}  // namespace quarn::platform
