/*
 * Both probes return at the first thing that does not work, with a message naming it. The keyring
 * probe makes a real round trip, storing a secret and looking it up again, while the npm probe
 * only checks that the files and node are present and starts nothing.
 */
#include "tests/support/probes.hpp"

#include <filesystem>

#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

std::string probe_keyring() {
  for (const char* p : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
    if (!have_program(p)) return std::string(p) + " is not installed: run scripts/setup";
  // The fixture's own bus: under dbus-run-session a secret-tool call that came before the daemon had
  // claimed its name made the bus start a second, locked keyring daemon.
  KeyringSession keyring;
  if (!keyring.ok()) return "gnome-keyring-daemon did not keep a secret: " + keyring.error();
  const auto stored = keyring.secret_tool({"store", "--label=probe", "service", "quarn.probe", "account", "probe"},
                                          "probe-value");
  const auto found = keyring.secret_tool({"lookup", "service", "quarn.probe", "account", "probe"});
  // The value is searched for within the output, which mixes stdout and stderr, so a newline or
  // warning around it does no harm.
  if (stored.exit_code != 0 || found.output.find("probe-value") == std::string::npos)
    return "gnome-keyring-daemon did not keep a secret: " + stored.output + found.output;
  return {};
}

std::string probe_npm_server(const std::string& package, const std::string& bin, std::string* path_out) {
  const auto path = quarn::testing::source_path() / "tools" / "npm" / package / "node_modules" / ".bin" / bin;
  if (!std::filesystem::exists(path))
    return "npm test server " + package + " is not installed (" + path.string() + "): run scripts/setup";
  if (!have_program("node")) return "node is not installed";
  // Written only after both checks pass: on failure the caller's string keeps its old value.
  if (path_out) *path_out = path.string();
  return {};
}

}  // namespace quarn::testing
