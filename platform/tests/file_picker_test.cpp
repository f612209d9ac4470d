#include "platform/file_picker.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// A zenity first on PATH that writes its arguments (one a line) to args, prints out and exits
// with status; with a gate fifo it first waits for a line on it.
class StubZenity {
 public:
  StubZenity() {
    std::ofstream script(dir.path() + "/zenity");
    script << "#!/bin/sh\n"
           << "d='" << dir.path() << "'\n"
           << "[ -p \"$d/gate\" ] && read line < \"$d/gate\"\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
           << "cat \"$d/out\"\n"
           << "exit $(cat \"$d/status\")\n";
    script.close();
    ::chmod((dir.path() + "/zenity").c_str(), 0755);
    answer("", 0);
  }
  void answer(const std::string& out, int status) {
    std::ofstream(dir.path() + "/out") << out;
    std::ofstream(dir.path() + "/status") << status;
  }
  std::vector<std::string> args() const {
    std::ifstream in(dir.path() + "/args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  quarn::testing::TempDir dir{"quarn-zenity"};
  quarn::testing::ProcessEnv path{"PATH", (dir.path() + ":/usr/bin:/bin").c_str()};
};

const std::string SEP(1, PICK_SEPARATOR);

// The picker's closing, shared with its thread (which may outlive a failed test's frame).
struct Closed {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return closed; });
  }
};


TEST(FilePicker, ArgumentsAndOutputOfTheChooser) {
  StubZenity zenity;
  struct Case {
    const char* what;
    PickRequest request;
    std::string out;
    int status;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> paths;  // none: an error
  };
  const std::vector<Case> cases = {
      {"several files",
       {PickKind::Files, "Add files", "/home/ann"},
       "/a/one.txt" + SEP + "/a/two words.txt\n",
       0,
       {"--file-selection", "--title=Add files", "--multiple", "--separator=" + SEP, "--filename=/home/ann/"},
       std::vector<std::string>{"/a/one.txt", "/a/two words.txt"}},
      {"a folder",
       {PickKind::Folder, "", ""},
       "/a/photos\n",
       0,
       {"--file-selection", "--directory", "--separator=" + SEP},
       std::vector<std::string>{"/a/photos"}},
      {"a save name",
       {PickKind::Save, "Save", "/a/report.pdf"},
       "/a/report (1).pdf\n",
       0,
       {"--file-selection", "--title=Save", "--save", "--confirm-overwrite", "--separator=" + SEP,
        "--filename=/a/report.pdf"},
       std::vector<std::string>{"/a/report (1).pdf"}},
      {"cancel", {PickKind::Files, "", ""}, "", 1, {}, std::vector<std::string>{}},
      {"failure", {PickKind::Files, "", ""}, "", 5, {}, std::nullopt},
      {"a folder path holding the separator", {PickKind::Folder, "", ""}, "/a/x" + SEP + "y\n", 0, {}, std::nullopt},
      {"a file path holding the separator", {PickKind::Files, "", ""}, "/a/x" + SEP + "y" + SEP + "/b\n", 0, {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zenity.answer(c.out, c.status);
    const PickResult got = run_file_picker(c.request);
    if (!c.args.empty()) {
      EXPECT_EQ(zenity.args(), c.args);
    }
    ASSERT_EQ(got.has_value(), c.paths.has_value()) << (got ? "" : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *c.paths);
    }
  }
}

TEST(FilePicker, WithoutZenityTheChooserIsNotAvailable) {
  quarn::testing::TempDir empty("quarn-nopath");
  quarn::testing::ProcessEnv path("PATH", empty.path().c_str());
  const PickResult got = run_file_picker({PickKind::Files, "", ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cause, OsFailure::Unavailable);
  EXPECT_EQ(got.error().message, "file chooser not available (install zenity)");
}

TEST(FilePicker, OneChooserAtATimeAndItsResultWaitsInTheSlot) {
  StubZenity zenity;
  ASSERT_EQ(::mkfifo((zenity.dir.path() + "/gate").c_str(), 0600), 0);
  zenity.answer("/a/one\n", 0);
  FilePicker picker;
  auto closed = std::make_shared<Closed>();
  ASSERT_TRUE(picker.open({PickKind::Files, "", ""}, [closed] {
    std::lock_guard lock(closed->mu);
    closed->closed = true;
    closed->cv.notify_all();
  }));
  EXPECT_TRUE(picker.is_open());
  EXPECT_FALSE(picker.open({PickKind::Folder, "", ""}));  // a second one cannot open
  EXPECT_FALSE(picker.take());
  std::ofstream(zenity.dir.path() + "/gate") << "go\n";  // the user chooses
  ASSERT_TRUE(closed->wait(60s));
  EXPECT_FALSE(picker.is_open());
  // Closed, but its choice not yet taken: a new chooser would throw that choice away.
  EXPECT_FALSE(picker.open({PickKind::Folder, "", ""}));
  auto result = picker.take();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, std::vector<std::string>{"/a/one"});
  EXPECT_FALSE(picker.take());  // taken once
}

TEST(FilePicker, RealZenityAnsweredWithTheKeyboard) {
  if (!std::filesystem::exists("/usr/bin/zenity")) GTEST_SKIP() << "zenity is not installed";
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  quarn::testing::TempDir files("quarn-pick");
  const std::string chosen = files.path() + "/chosen.txt";
  std::ofstream(chosen) << "x";
  const auto env = x.env();
  quarn::testing::ProcessEnv display("DISPLAY", env.at("DISPLAY").c_str());
  quarn::testing::ProcessEnv auth("XAUTHORITY", env.at("XAUTHORITY").c_str());
  quarn::testing::ProcessEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  quarn::testing::ProcessEnv path("PATH", "/usr/bin:/bin");
  quarn::testing::ProcessEnv settings("GSETTINGS_BACKEND", "memory");  // no dconf here
  FilePicker picker;
  auto closed = std::make_shared<Closed>();
  ASSERT_TRUE(picker.open({PickKind::Files, "Pick one", files.path()}, [closed] {
    std::lock_guard lock(closed->mu);
    closed->closed = true;
    closed->cv.notify_all();
  }));
  // No window manager runs here: the window is given the input focus directly. The chooser takes
  // keys only once it has settled after mapping, which nothing announces, so the keys go again
  // (Ctrl+L selects what the location field holds) until it closes.
  const auto found = x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Pick one"}, 120s);
  ASSERT_EQ(found.exit_code, 0) << found.output;
  for (int attempt = 0; attempt < 30 && !closed->wait(0ms); ++attempt) {
    x.run({"xdotool", "search", "--onlyvisible", "--name", "Pick one", "windowfocus", "--sync"});
    x.run({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
    x.run({"xdotool", "type", "--delay", "20", chosen});
    x.run({"xdotool", "key", "Return"});
    closed->wait(4s);
  }
  ASSERT_TRUE(closed->wait(0ms));
  auto result = picker.take();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->has_value()) << result->error().message;
  EXPECT_EQ(**result, std::vector<std::string>{chosen});
}

}  // namespace
}  // namespace quarn::platform
