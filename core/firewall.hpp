#pragma once
// Windows Firewall as the front ends show it: whether the firewall is on, and whether an enabled
// inbound rule already allows this program; plus the elevated PowerShell run that adds or removes
// the program's rules. Every operation blocks (registry, child processes, waits): run them on the
// blocking pool, never on a user-interface thread. The operating system is reached through
// platform/firewall_os.hpp.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn {

// Display name and group of the program's four rules (in/out x UDP/TCP).
inline constexpr std::string_view FIREWALL_RULE_NAME = "quarn";

// Network profiles in the order they are examined.
inline constexpr std::array<std::string_view, 3> FIREWALL_PROFILES = {"DomainProfile", "StandardProfile",
                                                                      "PublicProfile"};
inline constexpr std::string_view FIREWALL_GROUP_POLICY_KEY = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
inline constexpr std::string_view FIREWALL_LOCAL_POLICY_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";

// <policy key>\<profile>.
std::string firewall_profile_key(std::string_view policy_key, std::string_view profile);

// "EnableFirewall" under that key of HKEY_LOCAL_MACHINE; none when missing or not a 32-bit number.
std::optional<std::uint32_t> firewall_enabled_for_profile(std::string_view key_path);

// Whether the firewall is on: per profile the group-policy switch, else the local one; a non-zero
// switch means on. Only when no profile is readable at all is `netsh` asked for a "STATE ... ON" line.
bool firewall_is_on();

// An enabled inbound allow rule named (or grouped) "quarn" exists for this program's executable.
bool firewall_rule_exists();

// Checks up to ten times, sleeping 100 + 50 x n ms after unsuccessful check n (on the app clock);
// true as soon as firewall_rule_exists() gives `expected`.
bool wait_firewall_state(bool expected);

// Runs the script in a second, elevated and hidden PowerShell and waits for it. Success means the
// elevated start happened; whether the script did its work shows only in the rule list.
Result<void> run_powershell(std::string_view script);

// Runs a rule-changing script, then waits for the rule to show (or go): "the firewall rule was not
// added" (or "...removed") when it does not. A refused elevation is reported at once, without
// waiting.
Result<void> apply_firewall_script(std::string_view script, bool rule_expected);

// The PowerShell scripts that replace (add) or delete (remove) the program's rules for the
// executable `exe`: every rule named "quarn" whose program, environment expanded, is `exe` goes
// first, then an add creates the four rules anew. Both front ends run exactly these.
std::string firewall_add_script(std::string_view exe);
std::string firewall_remove_script(std::string_view exe);

// The text made safe inside a single-quoted PowerShell string: every quote character PowerShell
// accepts there (' and U+2018-U+201B) doubled. The caller writes the enclosing quotes.
std::string powershell_quote(std::string_view text);

// Standard output of the system's netsh with these arguments, or none when it cannot run.
std::optional<std::string> netsh_command(const std::vector<std::string>& args);

// Candidate readings of console output: the text itself when it is UTF-8, otherwise its OEM and
// ANSI code-page readings (each when it converts).
std::vector<std::string> decode_console_output(std::string_view bytes);

// Comparison form of a program path: trimmed, surrounding quotes removed, "/" as "\", lower case.
std::string normalize_program_path(std::string_view path);

// The running program's path as text (invalid characters as U+FFFD), or none.
std::optional<std::string> program_path_text();

}  // namespace quarn
