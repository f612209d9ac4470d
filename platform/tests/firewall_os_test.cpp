#include "platform/firewall_os.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/process.hpp"

using namespace quarn::platform;
namespace fs = std::filesystem;

namespace {

fs::path write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(SystemFirewallOs, HasNoRegistry) {
  SystemFirewallOs os;
  EXPECT_FALSE(os.registry_value("SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\DomainProfile", "EnableFirewall"));
  EXPECT_FALSE(os.registry_values("SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy"));
  auto self = os.program_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::is_regular_file(*self));
}

TEST(SystemFirewallOs, ExpandsEnvironmentReferences) {
  setenv("QUARN_FWOS_A", "C:\\Apps", 1);
  unsetenv("QUARN_FWOS_MISSING");
  SystemFirewallOs os;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%QUARN_FWOS_A%\\x.exe", "C:\\Apps\\x.exe"},
      {"%quarn_fwos_a%\\x.exe", "C:\\Apps\\x.exe"},
      {"%QUARN_FWOS_MISSING%\\x", "%QUARN_FWOS_MISSING%\\x"},
      {"%QUARN_FWOS_MISSING%QUARN_FWOS_A%", "%QUARN_FWOS_MISSINGC:\\Apps"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"no refs", "no refs"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(os.expand_environment(in), out) << in;
  unsetenv("QUARN_FWOS_A");
}

TEST(SystemFirewallOs, RunsToolsAndCollectsOutput) {
  quarn::testing::TempDir dir("quarn-fwos");
  const fs::path d(dir.path());
  SystemFirewallOs os;

  ProcessCommand echo{write_script(d / "echo.exe", "pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                                                   "echo noise >&2; exit 3\n"),
                      {"show", "a b", "it's"},
                      d};
  auto out = os.run_capture(echo);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, d.string() + "\n[show][a b][it's]");  // stderr and exit status are not looked at

  ProcessCommand code{write_script(d / "code.exe", "exit \"$1\"\n"), {"7"}, d};
  EXPECT_EQ(os.run_wait(code), 7);
  code.args = {"0"};
  EXPECT_EQ(os.run_wait(code), 0);

  ProcessCommand killed{write_script(d / "kill.exe", "kill -9 $$\n"), {}, d};
  auto k = os.run_wait(killed);
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().message.find("signal 9"), std::string::npos);
  EXPECT_EQ(k.error().cause, OsFailure::Failed);

  ProcessCommand missing{d / "absent.exe", {}, d};
  EXPECT_FALSE(os.run_capture(missing));
  auto absent = os.run_wait(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().cause, OsFailure::Unavailable);
}

TEST(SystemFirewallOs, ConsoleCodePages) {
  SystemFirewallOs os;
  EXPECT_EQ(os.decode_oem("\x82\x81 ok"), "\xC3\xA9\xC3\xBC ok");
  EXPECT_EQ(os.decode_ansi("\x82\xE9"), "\xE2\x80\x9A\xC3\xA9");
  EXPECT_FALSE(os.decode_ansi("\x81"));  // no character in 1252
  EXPECT_FALSE(os.decode_oem(""));       // nothing converted
}

TEST(SystemFirewallOs, InstalledLayerReplacesTheSystemOne) {
  SystemFirewallOs other;
  FirewallOs& system = firewall_os();
  set_firewall_os(&other);
  EXPECT_EQ(&firewall_os(), &other);
  set_firewall_os(nullptr);
  EXPECT_EQ(&firewall_os(), &system);
}

}  // namespace
