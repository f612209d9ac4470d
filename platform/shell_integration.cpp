/*
 * Switches autostart and the send entry on and off through one of two backends. The XDG backend
 * works out the user's and the machine's files from the environment at each call, reads them to
 * answer queries, and writes or removes the user's file alone. The registry backend builds reg.exe
 * argument lists and passes them to its runner; run_reg_command is such a runner, which spawns the
 * tool, drains its pipes and then reaps it. The backends keep nothing but their callbacks, so a
 * query sees the state at that moment.
 */
#include "platform/shell_integration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/machine_dirs.hpp"
#include "platform/system_tools.hpp"

// POSIX leaves this declaration to the program. spawn passes it on, so children get this process's
// environment.
extern char** environ;

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

std::string system_text(int err) { return std::generic_category().message(err); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An absolute XDG home, else HOME joined with `fallback`.
std::optional<fs::path> xdg_home(const char* var, const char* fallback) {
  if (auto v = env_text(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env_text("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home) / fallback;
  return std::nullopt;
}

// A colon list's absolute entries, else the default list.
std::vector<fs::path> xdg_dirs(const char* var, std::string_view fallback) {
  // Splits "/a::b:/c" into /a and /c, as the empty and the relative item are dropped. For the last
  // item find gives npos, which substr takes as the whole rest and which then ends the loop.
  auto split = [](std::string_view list) {
    std::vector<fs::path> out;
    while (!list.empty()) {
      const auto colon = list.find(':');
      const std::string_view item = list.substr(0, colon);
      if (!item.empty() && fs::path(item).is_absolute()) out.emplace_back(item);
      list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return out;
  };
  if (auto v = env_text(var)) {
    auto dirs = split(*v);
    // A variable without a single absolute entry is treated like an unset one.
    if (!dirs.empty()) return dirs;
  }
  return split(fallback);
}

// Where one entry can live: the user's file, none when no home folder is known, and the machine's
// files with the one of highest precedence first.
struct EntryPlace {
  std::optional<fs::path> user_file;
  std::vector<fs::path> machine_files;
};

// Autostart files belong under the configuration folders and the send entry under the data
// folders, so home, folder list, subfolder and file name must all follow the same flag.
EntryPlace entry_place(ShellEntry entry) {
  const XdgFolders f = xdg_folders();
  EntryPlace place;
  const bool autostart = entry == ShellEntry::Autostart;
  const auto& home = autostart ? f.config_home : f.data_home;
  const char* sub = autostart ? "autostart" : "applications";
  const std::string_view name = autostart ? AUTOSTART_FILE_NAME : SEND_ENTRY_FILE_NAME;
  if (home) place.user_file = *home / sub / name;
  for (const fs::path& dir : autostart ? f.config_dirs : f.data_dirs) place.machine_files.push_back(dir / sub / name);
  return place;
}

// Present, and its [Desktop Entry] group does not say Hidden=true; none when the file is missing.
std::optional<bool> entry_in_force(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  bool in_group = false, hidden = false;
  for (std::string line; std::getline(in, line);) {
    // With CRLF line ends the carriage return would otherwise spoil the comparisons with the group
    // header and with "true".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // A new header also ends the group, so a Hidden key in a later group does not count.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_group && line.rfind("Hidden", 0) == 0) {
      // 6 is the length of "Hidden". After optional spaces an equals sign must follow, so a longer
      // key such as HiddenX is passed over.
      std::string_view rest = std::string_view(line).substr(6);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.empty() || rest.front() != '=') continue;
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
      // The last Hidden line in the group decides, and the match is exact: "True" or "1" leaves
      // the entry in force.
      hidden = rest == "true";
    }
  }
  return !hidden;
}

// A file with Hidden=true also ends the search, with the answer false, and so masks the files in
// later folders.
std::optional<bool> machine_entry(const EntryPlace& place) {
  for (const fs::path& file : place.machine_files)
    if (auto on = entry_in_force(file)) return on;  // the first folder of the list wins
  return std::nullopt;
}

// A reader finds either the old file or the complete new one, because rename replaces the target
// in one step. The temporary file is made in the same folder since rename cannot cross file
// systems, and each failure after its creation removes it.
OsResult<void> write_whole(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return os_fail(OsFailure::Failed, file.parent_path().string() + ": " + ec.message());
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp fills in the Xs in place, so temp holds the real name from here on.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_fail(OsFailure::Failed, file.parent_path().string() + ": " + system_text(errno));
  // The error number comes in as an argument because close and unlink may change errno before the
  // message is built.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_fail(OsFailure::Failed, file.string() + ": " + system_text(err));
  };
  // write may take just part of the text, so each round goes on from done, and a call interrupted
  // by a signal is repeated.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600, hence the fchmod. The fsync comes before the rename
  // so that the final name is not given to data that has yet to reach the disk.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  // The fail helper is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_fail(OsFailure::Failed, file.string() + ": " + system_text(err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_fail(OsFailure::Failed, file.string() + ": " + system_text(err));
  }
  return {};
}

OsResult<void> remove_file(const fs::path& file) {
  // A file that is already missing counts as removed, so disabling twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return os_fail(OsFailure::Failed, file.string() + ": " + system_text(errno));
  return {};
}

// A started child. Its receiver must reap pid with wait_exit and, when output was captured, have
// drain read and close both descriptors; without capture they stay -1.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// argv[0] is the program; stdin from /dev/null, each captured output on its own pipe (or
// /dev/null when not captured).
OsResult<Spawned> spawn(const fs::path& program, const std::vector<std::string>& args, bool capture) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // The copies that dup2 puts at 1 and 2 lose the close-on-exec flag, so the originals close when
  // the child's program starts. A write end leaked into another child would hold back the end of
  // file that drain waits for.
  if (capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    const int e = errno;
    // When the second pipe2 fails the first pair is already open; -1 marks the ends that were
    // never made.
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return os_fail(OsFailure::Failed, system_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  // posix_spawn takes pointers to mutable text, so the arguments are copied. The copies must
  // outlive the call and may not be resized once their pointers are in argv.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value here, not errno. The program is taken as a path, with no
  // PATH search.
  const int rc = ::posix_spawn(&pid, name.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or the pipes would never reach end of file and drain
  // would wait forever.
  if (capture) {
    ::close(out[1]);
    ::close(err[1]);
  }
  if (rc != 0) {
    if (capture) {
      ::close(out[0]);
      ::close(err[0]);
    }
    return os_fail(OsFailure::Unavailable, name + ": " + system_text(rc));
  }
  return Spawned{pid, out[0], err[0]};
}

// Gives the exit status, or 128 plus the signal number for a child ended by a signal, as shells
// do: SIGKILL (9) gives 137.
OsResult<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_fail(OsFailure::Failed, system_text(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Both outputs to their ends, read together so neither pipe fills while the other is waited on.
void drain(Spawned& s, RegOutput& into) {
  pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  std::string* sinks[2] = {&into.out, &into.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN; the read then returns 0
      // and the pipe is closed below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Descriptors are still open here only when poll itself failed.
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

// The menu cache of the user's applications folder, where the tool is installed; its result does
// not matter (file managers read the folder themselves as well).
void refresh_desktop_database(const fs::path& folder) {
  const fs::path tool = "/usr/bin/update-desktop-database";
  std::error_code ec;
  if (!fs::is_regular_file(tool, ec)) return;
  // Waiting reaps the child, which would otherwise remain as a zombie.
  if (auto s = spawn(tool, {folder.string()}, false)) (void)wait_exit(s->pid);
}

// exec goes in as it is, so it must already have been through desktop_exec_argument.
std::string autostart_text(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quarn\n"
         "Comment=Fast, secure peer-to-peer file transfer.\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// What matters is the Hidden line: entry_in_force answers false for this file, and query then
// stops before it reaches the machine's entry.
std::string hidden_autostart_text() {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quarn\n"
         "Exec=quarn_gui\n"
         "Hidden=true\n";
}

// %F is added after the quoting so that it stays a field code, which the desktop replaces with the
// chosen paths; desktop_exec_argument would turn it into %%F.
std::string send_entry_text(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Send with Quarn\n"
         "Comment=Send the chosen files and folders with Quarn\n"
         "Exec=" + exec + " %F\n"
         "MimeType=application/octet-stream;inode/directory;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

// Calling an empty std::function throws, so a backend built without a callback falls back to
// current_program_path.
std::optional<fs::path> program_or_none(const ProgramPath& program) { return program ? program() : current_program_path(); }

}  // namespace

XdgFolders xdg_folders() {
  return {xdg_home("XDG_CONFIG_HOME", ".config"), xdg_home("XDG_DATA_HOME", ".local/share"),
          xdg_dirs("XDG_CONFIG_DIRS", "/etc/xdg"), xdg_dirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share")};
}

// Readers undo the string escapes first and the Exec quoting second, so the passes here must run
// in the opposite order. A dollar sign becomes \$ in the first pass and \\$ in the second, and a
// single backslash ends up as four. A newline passes the first loop unchanged and becomes \n in
// the second.
std::string desktop_exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

XdgShellIntegration::XdgShellIntegration(ProgramPath program) : program_(std::move(program)) {}

// The user's file decides whenever it can be opened, even when it says no; the machine's files
// count only without it.
bool XdgShellIntegration::query(ShellEntry entry) {
  const EntryPlace place = entry_place(entry);
  if (place.user_file)
    if (auto on = entry_in_force(*place.user_file)) return *on;
  return machine_entry(place).value_or(false);
}

// The user's file is left out on purpose of the answer, so this stays true for a user who has
// hidden the machine's entry.
bool XdgShellIntegration::machine_wide(ShellEntry entry) { return machine_entry(entry_place(entry)).value_or(false); }

// Writing the user's file replaces one with Hidden=true, so this also undoes a disable that masked
// a machine-wide entry. The menu cache is refreshed after a successful write, and its outcome does
// not change the result.
OsResult<void> XdgShellIntegration::enable(ShellEntry entry) {
  const EntryPlace place = entry_place(entry);
  if (!place.user_file) return os_fail(OsFailure::Unavailable, "no home folder (HOME is not set)");
  const auto program = program_or_none(program_);
  if (!program) return os_fail(OsFailure::Failed, "the program's own path is unknown");
  const std::string exec = desktop_exec_argument(program->string());
  auto written = write_whole(*place.user_file, entry == ShellEntry::Autostart ? autostart_text(exec) : send_entry_text(exec));
  if (written && entry == ShellEntry::SendEntry) refresh_desktop_database(place.user_file->parent_path());
  return written;
}

OsResult<void> XdgShellIntegration::disable(ShellEntry entry) {
  const EntryPlace place = entry_place(entry);
  if (!place.user_file) return os_fail(OsFailure::Unavailable, "no home folder (HOME is not set)");
  // Just deleting the user's file would let the machine's autostart entry take effect again.
  if (entry == ShellEntry::Autostart && machine_entry(place).value_or(false))
    return write_whole(*place.user_file, hidden_autostart_text());
  auto removed = remove_file(*place.user_file);
  if (removed && entry == ShellEntry::SendEntry) refresh_desktop_database(place.user_file->parent_path());
  return removed;
}

// The pipes are drained before the wait, since a child blocked on a full pipe would never exit. A
// non-zero exit code is not an error here; it is handed back for the caller to judge.
OsResult<RegOutput> run_reg_command(const std::vector<std::string>& args) {
  const auto reg = system_tool_path("reg");
  if (!reg) return os_fail(OsFailure::Unavailable, "reg.exe not found in System32");
  auto spawned = spawn(*reg, args, true);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  RegOutput out;
  drain(*spawned, out);
  auto code = wait_exit(spawned->pid);
  if (!code) return std::unexpected(std::move(code.error()));
  out.exit_code = *code;
  return out;
}

// A runner that fails also gives false, so false does not prove that the key is missing.
bool reg_query_value(const RegRunner& run, std::string_view key) {
  auto r = run({"query", std::string(key)});
  return r && r->exit_code == 0;
}

std::string send_verb_key(std::string_view hive, std::string_view file_class) {
  return std::string(hive) + "\\Software\\Classes\\" + std::string(file_class) + "\\shell\\QuarnSend";
}

bool explorer_send_verb(const RegRunner& run) {
  return reg_query_value(run, send_verb_key("HKCU", "*")) || reg_query_value(run, send_verb_key("HKLM", "*"));
}

// Decodes one sequence at a time: the lead byte gives the length, the continuation bytes add six
// bits each, and the finished code point is checked before the bytes are copied.
std::string reg_failure_text(std::string_view err) {
  std::string text;
  const auto* p = reinterpret_cast<const unsigned char*>(err.data());
  const std::size_t n = err.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // Stays 0 for a byte that cannot start a sequence: a stray continuation byte, 0xC0, 0xC1, or
    // 0xF5 and above.
    std::size_t len = 0;
    // The smallest code point that needs this length. E0 80 80 decodes to 0, which is below 0x800,
    // and is refused as overlong.
    char32_t min = 0;
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000;
    // A sequence cut short by the end of the input fails here, before a byte past the end is read.
    bool ok = len > 0 && i + len <= n;
    // The mask strips the length bits from the lead byte. For C3 A9 that leaves 3, and the loop
    // makes (3 << 6) | 0x29, which is 0xE9.
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      text.append(err.substr(i, len));
      i += len;
    } else {
      text += "\xEF\xBF\xBD";
      // One replacement per maximal invalid prefix: skip the lead byte and its continuation bytes.
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80 && len > 1) ++i, --len;
    }
  }
  // Plain comparisons, because isspace depends on the locale and is undefined for negative char
  // values, which UTF-8 bytes can be.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // Text of nothing but white space leaves a equal to b and gives an empty string.
  std::size_t a = 0, b = text.size();
  while (a < b && space(text[a])) ++a;
  while (b > a && space(text[b - 1])) --b;
  return text.substr(a, b - a);
}

RegShellIntegration::RegShellIntegration(RegRunner run, ProgramPath program)
    : run_(std::move(run)), program_(std::move(program)) {}

// Autostart is a named value inside a shared key, so /v is needed; the send entry has a key of its
// own, whose existence is enough.
bool RegShellIntegration::query(ShellEntry entry) {
  if (entry == ShellEntry::SendEntry) return explorer_send_verb(run_);
  auto r = run_({"query", std::string(REG_RUN_KEY), "/v", "Quarn"});
  return r && r->exit_code == 0;
}

// For autostart the answer is false without running a command.
bool RegShellIntegration::machine_wide(ShellEntry entry) {
  return entry == ShellEntry::SendEntry && reg_query_value(run_, send_verb_key("HKLM", "*"));
}

// An error from the runner passes through with its cause, while a non-zero exit becomes Failed
// with the tool's own error text as the message.
OsResult<void> RegShellIntegration::run_checked(const std::vector<std::string>& args) {
  auto r = run_(args);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->exit_code != 0) return os_fail(OsFailure::Failed, reg_failure_text(r->err));
  return {};
}

OsResult<void> RegShellIntegration::enable(ShellEntry entry) {
  const auto program = program_or_none(program_);
  if (!program) return os_fail(OsFailure::Failed, "the program's own path is unknown");
  const std::string path = program->string();
  // The inner quotes are part of the stored value and keep a path with spaces in one piece. /f
  // makes reg.exe overwrite an existing value without asking.
  if (entry == ShellEntry::Autostart)
    return run_checked({"add", std::string(REG_RUN_KEY), "/v", "Quarn", "/t", "REG_SZ", "/d", "\"" + path + "\"", "/f"});
  // Files and folders are separate classes in the registry, so the verb is written once for each.
  for (std::string_view file_class : {"*", "Directory"}) {
    const std::string key = send_verb_key("HKCU", file_class);
    const std::vector<std::vector<std::string>> commands = {
        {"add", key, "/ve", "/t", "REG_SZ", "/d", "Send with Quarn", "/f"},
        {"add", key, "/v", "Icon", "/t", "REG_SZ", "/d", path + ",0", "/f"},
        {"add", key, "/v", "MultiSelectModel", "/t", "REG_SZ", "/d", "Player", "/f"},
        {"add", key + "\\command", "/ve", "/t", "REG_SZ", "/d", "\"" + path + "\" \"%1\"", "/f"},
    };
    // The first failure ends the work and is returned; values written before it stay in place.
    for (const auto& args : commands)
      if (auto done = run_checked(args); !done) return done;
  }
  return {};
}

OsResult<void> RegShellIntegration::disable(ShellEntry entry) {
  if (entry == ShellEntry::Autostart) {
    // A value that is already gone is fine: only a command that could not run fails.
    auto r = run_({"delete", std::string(REG_RUN_KEY), "/v", "Quarn", "/f"});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  for (std::string_view file_class : {"*", "Directory"}) (void)run_({"delete", send_verb_key("HKCU", file_class), "/f"});
  return {};
}

// Passes the function itself, not its result, so the path is read again at each enable.
std::unique_ptr<ShellIntegration> system_shell_integration() {
  return std::make_unique<XdgShellIntegration>(current_program_path);
}

}  // namespace quarn::platform
