#pragma once
// What the firewall probe needs of the operating system: the machine registry (firewall switches
// and the rule list), environment expansion in program paths, the running program's path, the
// system tools run to completion, and the console code pages.
//
// On Linux there is no Windows Firewall: the registry has no keys, so the probe reports no switch
// and no rule; tools run only when "SystemRoot" points at a folder laid out like the Windows folder.
// Tests install a layer of their own with set_firewall_os.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/system_tools.hpp"

namespace quarn::platform {

enum class RegistryType { Text, ExpandableText, Number32, Other };

// One registry value as stored: texts are UTF-16LE bytes, numbers four little-endian bytes.
struct RegistryValue {
  std::string name;
  RegistryType type = RegistryType::Other;
  std::string data;
};

class FirewallOs {
 public:
  virtual ~FirewallOs() = default;

  // A value under HKEY_LOCAL_MACHINE\<key>; none when the key or the value is missing or unreadable.
  virtual std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name) = 0;
  // Every value under HKEY_LOCAL_MACHINE\<key> in enumeration order; none when the key cannot be
  // opened or the enumeration fails part-way.
  virtual std::optional<std::vector<RegistryValue>> registry_values(std::string_view key) = 0;
  // %NAME% references replaced from the environment; none when expansion fails.
  virtual std::optional<std::string> expand_environment(std::string_view text) = 0;
  virtual std::optional<std::filesystem::path> program_path() = 0;
  // Runs without a console window and waits; the standard output, or none when it could not run.
  virtual std::optional<std::string> run_capture(const ProcessCommand& cmd) = 0;
  // Runs without a console window and waits; the exit code, or the system's error text.
  virtual OsResult<int> run_wait(const ProcessCommand& cmd) = 0;
  // Bytes read in the console's OEM, respectively ANSI, code page, as UTF-8; none when the
  // conversion fails or gives nothing.
  virtual std::optional<std::string> decode_oem(std::string_view bytes) = 0;
  virtual std::optional<std::string> decode_ansi(std::string_view bytes) = 0;
};

// This machine's layer. On Linux the code pages are the US console defaults, 437 and 1252.
class SystemFirewallOs : public FirewallOs {
 public:
  std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name) override;
  std::optional<std::vector<RegistryValue>> registry_values(std::string_view key) override;
  std::optional<std::string> expand_environment(std::string_view text) override;
  std::optional<std::filesystem::path> program_path() override;
  std::optional<std::string> run_capture(const ProcessCommand& cmd) override;
  OsResult<int> run_wait(const ProcessCommand& cmd) override;
  std::optional<std::string> decode_oem(std::string_view bytes) override;
  std::optional<std::string> decode_ansi(std::string_view bytes) override;
};

// The layer in use: the system's unless a test installed another (nullptr restores it).
FirewallOs& firewall_os();
void set_firewall_os(FirewallOs* os);

}  // namespace quarn::platform
