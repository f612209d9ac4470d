#include "tests/support/probes.hpp"

#include <filesystem>

#include "tests/support/process.hpp"

namespace quarn::testing {

std::string probe_keyring() {
  for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    if (!have_program(p)) return std::string(p) + " is not installed: run scripts/setup";
  TempDir home("quarn-keyring");
  const auto r = run_command(
      {"dbus-run-session", "--", "sh", "-c",
       "printf %s probe-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
       "printf %s probe-value | secret-tool store --label=probe service quarn.probe account probe && "
       "secret-tool lookup service quarn.probe account probe"},
      {{"HOME", home.path()}}, std::chrono::seconds(30));
  if (r.exit_code != 0 || r.output.find("probe-value") == std::string::npos)
    return "gnome-keyring-daemon inside dbus-run-session did not keep a secret: " + r.output;
  return {};
}

std::string probe_npm_server(const std::string& package, const std::string& bin, std::string* path_out) {
  const auto path = std::filesystem::path(QUARN_SOURCE_DIR) / "tools" / "npm" / package / "node_modules" / ".bin" / bin;
  if (!std::filesystem::exists(path))
    return "npm test server " + package + " is not installed (" + path.string() + "): run scripts/setup";
  if (!have_program("node")) return "node is not installed";
  if (path_out) *path_out = path.string();
  return {};
}

}  // namespace quarn::testing
