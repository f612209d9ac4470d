/*
 * Checks that system tools are looked up by full path under the folder SystemRoot names, with
 * C:\Windows used when the variable is no absolute path. Temporary folders with tiny files play
 * the Windows folder, so the tests run elsewhere too. ScopedEnv changes the variable for the whole
 * process and restores it at the end of its scope.
 */
#include "platform/system_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/process.hpp"

using namespace quarn::platform;
namespace fs = std::filesystem;

namespace {
struct ScopedEnv {
  explicit ScopedEnv(const char* value) {
    if (const char* old = std::getenv("SystemRoot")) saved = old;
    if (value)
      setenv("SystemRoot", value, 1);
    else
      unsetenv("SystemRoot");
  }
  ~ScopedEnv() {
    if (saved)
      setenv("SystemRoot", saved->c_str(), 1);
    else
      unsetenv("SystemRoot");
  }
  // Empty when the variable was not set, which tells the destructor to unset it.
  std::optional<std::string> saved;
};
}  // namespace

TEST(SystemTools, DefaultRootHasNoToolsHere) {
  // Null unsets the variable. The default root is not there on the machine running the test, so
  // the lookups find nothing.
  for (const char* value : {static_cast<const char*>(nullptr), "relative\\path", ""}) {
    ScopedEnv env(value);
    EXPECT_EQ(system_root(), fs::path("C:\\Windows"));
    EXPECT_FALSE(system_tool_path("netsh"));
    EXPECT_FALSE(system_tool_command("netsh"));
  }
}

TEST(SystemTools, FindsToolsUnderAFakeRoot) {
  quarn::testing::TempDir root("quarn-sysroot");
  fs::create_directories(fs::path(root.path()) / "System32" / "WindowsPowerShell" / "v1.0");
  std::ofstream(fs::path(root.path()) / "System32" / "netsh.exe") << "x";
  std::ofstream(fs::path(root.path()) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe") << "x";
  fs::create_directories(fs::path(root.path()) / "System32" / "cmd.exe");  // a folder is not a tool

  ScopedEnv env(root.path().c_str());
  EXPECT_EQ(system_tool_path("netsh"), fs::path(root.path()) / "System32" / "netsh.exe");
  EXPECT_EQ(system_tool_path("powershell"),
            fs::path(root.path()) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  EXPECT_FALSE(system_tool_path("PowerShell"));  // only the exact name gets the special path
  EXPECT_FALSE(system_tool_path("cmd"));
  EXPECT_FALSE(system_tool_path("reg"));
  const auto cmd = system_tool_command("netsh");
  ASSERT_TRUE(cmd);
  // The command starts in the root itself, not in the System32 folder that holds the tool.
  EXPECT_EQ(cmd->working_dir, fs::path(root.path()));
}
