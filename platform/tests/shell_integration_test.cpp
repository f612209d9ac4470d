/*
 * Tests the two ways of adding the program to the desktop: XDG entry files and registry values
 * written through reg.exe. The XDG tests work in a temporary home and read the written files back
 * as a launcher would. Most registry tests hand the backend a runner that records argument lists
 * and gives prepared answers, so no registry is needed; the last one runs a shell script named
 * reg.exe through the real runner. The helpers change the process environment, so these tests must
 * not run side by side in one process.
 */
#include "platform/shell_integration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

// The variables the backends read, put over the process environment for one test.
class ShellEnv {
 public:
  ShellEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv gave.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left empty, since the two can mean
  // different things to the code that reads it.
  ~ShellEnv() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A home of its own with its four XDG folders, the machine-wide ones empty.
struct XdgHome {
  // The order of the members matters: the paths are built from dir and the variables from the
  // paths. Destruction runs backwards, so the environment is restored before the folder goes.
  quarn::testing::TempDir dir{"quarn-xdg"};
  std::string config = dir.path() + "/config", data = dir.path() + "/data";
  // These folders are not created here. A test that wants machine-wide entries writes them itself,
  // and entries installed on the real machine stay out of the results.
  std::string config_dirs = dir.path() + "/etc-xdg", data_dirs = dir.path() + "/usr-share";
  ShellEnv home{"HOME", dir.path()};
  ShellEnv ch{"XDG_CONFIG_HOME", config}, dh{"XDG_DATA_HOME", data};
  ShellEnv cd{"XDG_CONFIG_DIRS", config_dirs}, dd{"XDG_DATA_DIRS", data_dirs};
  std::string autostart() const { return config + "/autostart/quarn-gui.desktop"; }
  std::string send_entry() const { return data + "/applications/quarn-gui-send.desktop"; }
};

// A missing file reads as empty text, so a comparison fails instead of the helper.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk when the
  // function returns.
  std::ofstream(path) << text;
}

// The value of a key of the [Desktop Entry] group, as written.
std::string entry_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  // Takes the first line that begins with the key and "=", with no space between them; a key that
  // is not there gives empty text.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// An Exec value read back as a launcher does: the file's string escapes first, then the quoting
// rules, then "%%" to "%"; a field code stays one word of its own.
std::vector<std::string> split_exec(const std::string& value) {
  // Two passes undo two layers of escaping. A backslash in a path stands as four in the file: the
  // first pass leaves two and the quoting pass one. A dollar sign written as \\$ becomes \$ and
  // then $.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      unescaped += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> words;
  std::string word;
  // any says that a word has begun. It lets "" count as an empty word while several spaces in a
  // row add none.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the word.
      if (c == '\\' && i + 1 < unescaped.size()) word += unescaped[++i];
      else if (c == '"') quoted = false;
      else word += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  for (std::string& w : words) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      // Skips the first of two percent signs, so "100%%" gives "100%". A single one, as in "%F",
      // is left alone.
      if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == '%') ++i;
      out += w[i];
    }
    w = out;
  }
  return words;
}

// Needs desktop-file-validate on the machine that runs the tests.
quarn::testing::CommandResult validate(const std::string& file) {
  return quarn::testing::run_command({"desktop-file-validate", file});
}

TEST(XdgShellIntegration, EntriesAreValidAndStartTheProgramByItsQuotedPath) {
  XdgHome home;
  struct Case {
    const char* name;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"a plain path", "/opt/quarn/bin/quarn_gui"},
      {"a space and a percent sign", home.dir.path() + "/My Apps 100%/quarn_gui"},
      {"quotes, dollars, backquotes and backslashes", home.dir.path() + "/a\"b$c`d\\e/quarn_gui"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program path comes through a callback, so each case can give its own without a real
    // executable at that place.
    XdgShellIntegration shell([&] { return std::optional<fs::path>(c.program); });
    ASSERT_TRUE(shell.enable(ShellEntry::Autostart));
    ASSERT_TRUE(shell.enable(ShellEntry::SendEntry));
    EXPECT_TRUE(shell.query(ShellEntry::Autostart));
    EXPECT_TRUE(shell.query(ShellEntry::SendEntry));
    for (const std::string& file : {home.autostart(), home.send_entry()}) {
      const auto checked = validate(file);
      EXPECT_EQ(checked.exit_code, 0) << file << ": " << checked.output;
      // Mode 0644: the owner may write, everyone may read, and no execute bit is set.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    const std::string autostart = read_all(home.autostart());
    // One word must come back, equal to the path: a space that was not quoted would split it, and
    // a single "%" would not survive as text.
    EXPECT_EQ(split_exec(entry_value(autostart, "Exec")), std::vector<std::string>{c.program});
    const std::string send = read_all(home.send_entry());
    EXPECT_EQ(entry_value(send, "MimeType"), "application/octet-stream;inode/directory;");
    // The field code has to be a word of its own outside the quotes, or the launcher would not
    // replace it with the chosen files.
    EXPECT_EQ(split_exec(entry_value(send, "Exec")), (std::vector<std::string>{c.program, "%F"}));
  }
  // Nothing is left beside the entries from writing them.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.config + "/autostart"), fs::directory_iterator{}), 1);
}

TEST(XdgShellIntegration, TurningOffRemovesTheUserFileAndIsFineWhenItIsMissing) {
  XdgHome home;
  XdgShellIntegration shell([] { return std::optional<fs::path>("/usr/bin/quarn_gui"); });
  // Both entries go through the same cycle: off, removed while missing, on, removed, off.
  for (ShellEntry entry : {ShellEntry::Autostart, ShellEntry::SendEntry}) {
    SCOPED_TRACE(static_cast<int>(entry));
    EXPECT_FALSE(shell.query(entry));
    EXPECT_TRUE(shell.disable(entry));  // never there
    EXPECT_FALSE(shell.query(entry));
    ASSERT_TRUE(shell.enable(entry));
    ASSERT_TRUE(shell.query(entry));
    EXPECT_TRUE(shell.disable(entry));
    EXPECT_FALSE(shell.query(entry));
    EXPECT_FALSE(fs::exists(entry == ShellEntry::Autostart ? home.autostart() : home.send_entry()));
  }
  // A user file saying Hidden=true is off.
  write_file(home.autostart(), "[Desktop Entry]\nType=Application\nName=Quarn\nExec=quarn_gui\nHidden = true\n");
  // The file writes "Hidden = true", so spaces around the "=" must be accepted, and the file being
  // there is not enough to count as on.
  EXPECT_FALSE(shell.query(ShellEntry::Autostart));
}

TEST(XdgShellIntegration, MachineWideEntriesAreReadAndNeverRemoved) {
  XdgHome home;
  XdgShellIntegration shell([] { return std::optional<fs::path>("/usr/bin/quarn_gui"); });
  const std::string machine_send = home.data_dirs + "/applications/quarn-gui-send.desktop";
  const std::string machine_autostart = home.config_dirs + "/autostart/quarn-gui.desktop";
  // Both machine-wide files get the same text, so a comparison afterwards shows that neither was
  // touched.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Quarn\nExec=/usr/bin/quarn_gui %F\n";
  write_file(machine_send, entry);
  write_file(machine_autostart, entry);

  // The send entry: on through the machine's copy; turning it off removes only the user's.
  EXPECT_TRUE(shell.query(ShellEntry::SendEntry));
  EXPECT_TRUE(shell.machine_wide(ShellEntry::SendEntry));
  // Enabling writes a copy for the user although the machine's already makes the entry read as on.
  // Disabling takes that copy away, and the query stays true: for this entry a successful disable
  // does not mean that it reads off.
  ASSERT_TRUE(shell.enable(ShellEntry::SendEntry));
  ASSERT_TRUE(shell.disable(ShellEntry::SendEntry));
  EXPECT_FALSE(fs::exists(home.send_entry()));
  EXPECT_EQ(read_all(machine_send), entry);
  EXPECT_TRUE(shell.query(ShellEntry::SendEntry));

  // Autostart: turning it off hides the machine's entry for this user, which then reads off.
  EXPECT_TRUE(shell.query(ShellEntry::Autostart));
  // The machine's file cannot be removed by the user, so disabling leaves a user file of the same
  // name, which takes precedence over it.
  ASSERT_TRUE(shell.disable(ShellEntry::Autostart));
  EXPECT_FALSE(shell.query(ShellEntry::Autostart));
  EXPECT_TRUE(shell.machine_wide(ShellEntry::Autostart));
  EXPECT_EQ(read_all(machine_autostart), entry);
  // The file that hides the machine's entry must itself be a valid desktop entry.
  EXPECT_EQ(validate(home.autostart()).exit_code, 0) << validate(home.autostart()).output;
  // Enabling must replace the hiding file; stopping because a machine-wide entry exists would
  // leave autostart off.
  ASSERT_TRUE(shell.enable(ShellEntry::Autostart));
  EXPECT_TRUE(shell.query(ShellEntry::Autostart));
}

TEST(XdgShellIntegration, AFailedWriteGivesTheSystemsTextAndLeavesTheEntryAsItWas) {
  XdgHome home;
  XdgShellIntegration shell([] { return std::optional<fs::path>("/usr/bin/quarn_gui"); });
  // The autostart folder's place is taken by a file: no user, root included, can write there.
  write_file(home.config + "/autostart", "not a folder");
  auto failed = shell.enable(ShellEntry::Autostart);
  ASSERT_FALSE(failed);
  // The expected text comes from the error code, so the test does not depend on how the system
  // words it.
  EXPECT_NE(failed.error().message.find(std::generic_category().message(ENOTDIR)), std::string::npos)
      << failed.error().message;
  EXPECT_FALSE(shell.query(ShellEntry::Autostart));
  // A folder without write permission, for a user the permission binds.
  if (::geteuid() != 0) {
    // The file that took the folder's place has to go first, or the folder could not be created.
    fs::remove(home.config + "/autostart");
    fs::create_directories(home.config + "/autostart");
    ::chmod((home.config + "/autostart").c_str(), 0555);
    // The permission is put back right after the call and before the checks, because a failing
    // ASSERT leaves the test at once.
    failed = shell.enable(ShellEntry::Autostart);
    ::chmod((home.config + "/autostart").c_str(), 0755);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find(std::generic_category().message(EACCES)), std::string::npos);
    EXPECT_FALSE(shell.query(ShellEntry::Autostart));
  }
}

// --- reg.exe ---

// Records every argument list and answers from a table keyed by the list's first two arguments.
struct RecordingRunner {
  std::vector<std::vector<std::string>> calls;
  // The key is the first two arguments joined by a space, such as "query HKCU\\...", so the value
  // name and later arguments play no part in the match.
  std::map<std::string, OsResult<RegOutput>> answers;  // "verb key"
  OsResult<RegOutput> fallback = RegOutput{0, "", ""};
  // The nth call (from 1) answers this, whatever its arguments.
  std::map<std::size_t, OsResult<RegOutput>> by_call;

  // The function holds a pointer to this recorder, which must therefore stay in place while the
  // backend uses it. An answer by call number wins over one by key, and the fallback serves the
  // rest.
  RegRunner runner() {
    return [this](const std::vector<std::string>& args) -> OsResult<RegOutput> {
      // Recorded before the lookup, so calls.size() is already the number of this call, counted
      // from 1.
      calls.push_back(args);
      if (auto it = by_call.find(calls.size()); it != by_call.end()) return it->second;
      if (args.size() >= 2)
        if (auto it = answers.find(args[0] + " " + args[1]); it != answers.end()) return it->second;
      return fallback;
    };
  }
};

// The space in the path makes the quoting in the expected commands matter.
const std::string PROGRAM = "C:\\Program Files\\Quarn\\quarn_gui.exe";
ProgramPath fixed_program() { return [] { return std::optional<fs::path>(PROGRAM); }; }

using Args = std::vector<std::string>;

TEST(RegShellIntegration, CommandsAreTheRegistryLayoutByteForByte) {
  const std::string run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string file_key = "HKCU\\Software\\Classes\\*\\shell\\QuarnSend";
  const std::string dir_key = "HKCU\\Software\\Classes\\Directory\\shell\\QuarnSend";
  // The four adds stand in the order they must run, since whole call lists are compared. /f stops
  // reg.exe from asking before it overwrites, and the quotes around %1 keep a path with spaces in
  // one argument.
  auto verb = [&](const std::string& key) {
    return std::vector<Args>{
        {"add", key, "/ve", "/t", "REG_SZ", "/d", "Send with Quarn", "/f"},
        {"add", key, "/v", "Icon", "/t", "REG_SZ", "/d", PROGRAM + ",0", "/f"},
        {"add", key, "/v", "MultiSelectModel", "/t", "REG_SZ", "/d", "Player", "/f"},
        {"add", key + "\\command", "/ve", "/t", "REG_SZ", "/d", "\"" + PROGRAM + "\" \"%1\"", "/f"},
    };
  };
  // Eight commands in all: four for files, then the same four for folders.
  std::vector<Args> install = verb(file_key);
  for (auto& a : verb(dir_key)) install.push_back(a);
  struct Case {
    const char* name;
    std::function<void(ShellIntegration&)> act;
    std::vector<Args> expected;
  };
  const std::vector<Case> cases = {
      {"autostart query", [](ShellIntegration& s) { EXPECT_TRUE(s.query(ShellEntry::Autostart)); },
       {{"query", run_key, "/v", "Quarn"}}},
      {"autostart on", [](ShellIntegration& s) { EXPECT_TRUE(s.enable(ShellEntry::Autostart)); },
       {{"add", run_key, "/v", "Quarn", "/t", "REG_SZ", "/d", "\"" + PROGRAM + "\"", "/f"}}},
      {"autostart off", [](ShellIntegration& s) { EXPECT_TRUE(s.disable(ShellEntry::Autostart)); },
       {{"delete", run_key, "/v", "Quarn", "/f"}}},
      {"send verb on", [](ShellIntegration& s) { EXPECT_TRUE(s.enable(ShellEntry::SendEntry)); }, install},
      {"send verb off", [](ShellIntegration& s) { EXPECT_TRUE(s.disable(ShellEntry::SendEntry)); },
       {{"delete", file_key, "/f"}, {"delete", dir_key, "/f"}}},
      {"machine-wide check", [](ShellIntegration& s) { EXPECT_TRUE(s.machine_wide(ShellEntry::SendEntry)); },
       {{"query", "HKLM\\Software\\Classes\\*\\shell\\QuarnSend"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder answers exit code 0 to everything, so each action takes its path of success
    // and its call list starts empty.
    RecordingRunner rec;
    RegShellIntegration shell(rec.runner(), fixed_program());
    c.act(shell);
    EXPECT_EQ(rec.calls, c.expected);
  }
}

TEST(RegShellIntegration, FailuresStopInstallingButNeverRemoving) {
  // The third add fails with reg.exe's own message: nothing for Directory runs.
  RecordingRunner failing;
  // The third command is the MultiSelectModel value of the files key. Its failure must keep that
  // key's command and the four Directory adds from running.
  failing.by_call[3] = RegOutput{1, "", "  ERROR: Access is denied.\r\n"};
  RegShellIntegration shell(failing.runner(), fixed_program());
  auto r = shell.enable(ShellEntry::SendEntry);
  ASSERT_FALSE(r);
  // The leading spaces and the line end of reg.exe's output are trimmed away.
  EXPECT_EQ(r.error().message, "ERROR: Access is denied.");
  ASSERT_EQ(failing.calls.size(), 3u);
  for (const Args& a : failing.calls) EXPECT_EQ(a[1].find("Directory"), std::string::npos);

  // Removal runs both deletes whatever each gives, and reports nothing.
  RecordingRunner refusing;
  refusing.fallback = RegOutput{1, "", "ERROR: The system was unable to find the specified registry key or value."};
  RegShellIntegration removing(refusing.runner(), fixed_program());
  EXPECT_TRUE(removing.disable(ShellEntry::SendEntry));
  EXPECT_EQ(refusing.calls.size(), 2u);
  // Removing a start value that is already gone is success too.
  EXPECT_TRUE(removing.disable(ShellEntry::Autostart));
  // Adding it is not.
  auto added = removing.enable(ShellEntry::Autostart);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "ERROR: The system was unable to find the specified registry key or value.");
}

TEST(RegShellIntegration, TheVerbIsFoundForTheUserElseTheMachineForAllFilesOnly) {
  const std::string user = "query HKCU\\Software\\Classes\\*\\shell\\QuarnSend";
  const std::string machine = "query HKLM\\Software\\Classes\\*\\shell\\QuarnSend";
  // Both answers have empty output, so the exit code alone decides whether a key is there.
  const RegOutput yes{0, "", ""}, no{1, "", ""};
  struct Case {
    const char* name;
    RegOutput user, machine;
    bool found;
    std::size_t calls;
  };
  // A hit under the user's key ends the search after one call; otherwise the machine's key is
  // asked as the second and last.
  const std::vector<Case> cases = {
      {"the user's", yes, no, true, 1},
      {"the machine's", no, yes, true, 2},
      {"none (a Directory key is never asked)", no, no, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner rec;
    rec.answers.emplace(user, c.user);
    rec.answers.emplace(machine, c.machine);
    rec.fallback = yes;  // anything else asked would count as present
    EXPECT_EQ(explorer_send_verb(rec.runner()), c.found);
    EXPECT_EQ(rec.calls.size(), c.calls);
  }
}

TEST(RegShellIntegration, FailureTextIsUtf8WithReplacementsAndTrimmed) {
  struct Case {
    std::string err, text;
  };
  // FF can start no sequence and gives one U+FFFD, written EF BF BD. E2 82 is the start of a
  // three-byte sequence cut short and gives one for both bytes, while two stray continuation bytes
  // give one each. The valid C3 A9 passes unchanged.
  const std::vector<Case> cases = {
      {"\r\n ERROR: Zugriff verweigert. \n", "ERROR: Zugriff verweigert."},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"lone \x80\x80 tail", "lone \xEF\xBF\xBD\xEF\xBF\xBD tail"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reg_failure_text(c.err), c.text) << c.err;
}

// The real runner: reg.exe only from the System32 folder of SystemRoot.
TEST(RegRunner, RunsRegFromSystem32WithTheArgumentsAndCapturesBothOutputs) {
  quarn::testing::TempDir root("quarn-sysroot");
  ShellEnv system_root("SystemRoot", root.path());
  // PATH begins with a folder that gets its own reg.exe, which leaves a file named "started" when
  // run. A lookup through PATH would show by that file.
  ShellEnv path("PATH", root.path() + "/bin:/usr/bin:/bin");
  // Without the file nothing starts, whatever PATH holds.
  write_file(root.path() + "/bin/reg.exe", "#!/bin/sh\ntouch " + root.path() + "/started\n");
  ::chmod((root.path() + "/bin/reg.exe").c_str(), 0755);
  auto missing = run_reg_command({"query", "HKCU\\Software"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "reg.exe not found in System32");
  EXPECT_FALSE(fs::exists(root.path() + "/started"));
  RegShellIntegration shell(run_reg_command, fixed_program());
  // A query cannot report why it failed, so a missing reg.exe reads as off; enable passes the
  // message on.
  EXPECT_FALSE(shell.query(ShellEntry::SendEntry));
  auto none = shell.enable(ShellEntry::Autostart);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "reg.exe not found in System32");

  const std::string reg = root.path() + "/System32/reg.exe";
  // The script puts brackets around each argument, so one that was split, joined or lost shows in
  // the output. It also writes to the error output and ends with 3.
  write_file(reg, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\nprintf 'ERROR: no\\n' >&2\nexit 3\n");
  ::chmod(reg.c_str(), 0755);
  // The arguments include quotes, spaces, backslashes and an empty last one, each of which must
  // arrive unchanged and as one argument.
  auto ran = run_reg_command({"add", "HKCU\\Run", "/d", "\"C:\\a b\\q.exe\" \"%1\"", ""});
  ASSERT_TRUE(ran) << ran.error().message;
  // A non-zero exit code is still a completed run; the error result is for a command that did not
  // start.
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out, "[add][HKCU\\Run][/d][\"C:\\a b\\q.exe\" \"%1\"][]");
  EXPECT_EQ(ran->err, "ERROR: no\n");
}

}  // namespace
}  // namespace quarn::platform
