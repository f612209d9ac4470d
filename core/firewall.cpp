/*
 * Answers whether the firewall is on and whether a rule admits this program, and changes the rules
 * through an elevated PowerShell. Both questions go to the registry first and to netsh's printed
 * text only when the registry cannot be read. Paths are compared in the form
 * normalize_program_path() gives, so both sides must pass through the same lower-casing. A change
 * runs from script builder to run_powershell() and then polls firewall_rule_exists() until the
 * expected state shows.
 */
#include "core/firewall.hpp"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <cstdint>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/firewall_os.hpp"

namespace quarn {

namespace {

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// Code points of a UTF-8 text; malformed bytes count as U+FFFD.
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> cps;
  for (std::size_t i = 0; i < s.size();) {
    const long cp = next_code_point(s, i);
    if (cp < 0) {
      cps.push_back(REPLACEMENT);
      // One bad byte is stepped over at a time, so the loop moves on and decoding resumes at the
      // byte after it.
      ++i;
    } else {
      cps.push_back(static_cast<std::uint32_t>(cp));
    }
  }
  return cps;
}

// UTF-16LE units up to the first zero unit (an odd trailing byte ignored); unpaired surrogates
// become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: 41 00 gives 0x0041. Without the unsigned casts a byte of 0x80 or
    // more could sign-extend and spoil the other half.
    const auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8));
    // Stored registry strings usually end in a zero unit, which must not become part of the last
    // field.
    if (u == 0) break;
    units.push_back(u);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, REPLACEMENT);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The form PowerShell's -EncodedCommand expects once it is base64. No byte order mark or
// terminating zero is added.
std::string utf8_to_utf16le(std::string_view s) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::uint32_t cp : code_points(s)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
      // lower ten bits 0x200 give DE00.
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. A separate locale object
  // leaves the global locale alone. It is null when the system lacks this locale, and callers then
  // fall back to ASCII letters.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_letter(std::uint32_t cp) {
  if (locale_t loc = utf8_locale()) return iswalpha_l(static_cast<wint_t>(cp), loc);
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Full lower-case mapping: the per-character mapping plus the two special rules that matter to
// paths: U+0130 becomes "i" with a combining dot, and a capital sigma ending a word becomes final.
std::string unicode_lower(std::string_view s) {
  const auto cps = code_points(s);
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::uint32_t cp = cps[i];
    if (cp == 0x0130) {
      append_utf8(out, 'i');
      append_utf8(out, 0x0307);
    } else if (cp == 0x03A3) {
      const bool after_letter = i > 0 && is_letter(cps[i - 1]);
      const bool before_letter = i + 1 < cps.size() && is_letter(cps[i + 1]);
      // Only the direct neighbours count: a sigma after a letter with none following becomes
      // U+03C2, while one inside a word, at its start or standing alone becomes U+03C3.
      append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else if (loc) {
      append_utf8(out, static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      append_utf8(out, cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    }
  }
  return out;
}

std::string_view trim_end_white_space(std::string_view s) {
  const std::string_view t = trim_white_space(s);
  // Blank text leaves early, so the pointer arithmetic below never depends on where an empty view
  // points.
  if (t.empty()) return {};
  // The pointer distance is the leading white space, which is kept: for "  ab " it is 2, plus 2
  // characters, giving "  ab".
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Empty pieces are kept: "a||b" gives "a", "" and "b", and empty text gives one empty piece. The
// pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// One rule value: "v2.30|Action=Allow|Active=TRUE|Dir=In|App=...|Name=...|". Later occurrences
// of a setting decide; the name test is met by any occurrence.
bool rule_allows_program(std::string_view rule, std::string_view expected_path) {
  // An empty optional means the field was absent; a rule lacking any of these four is not counted
  // as allowing the program.
  std::optional<std::string_view> dir, action, active, app;
  bool named = false;
  for (std::string_view field : split(rule, '|')) {
    // Only the first "=" separates, so a value may contain more of them. A field without one, such
    // as the leading version, is skipped.
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "Dir") dir = value;
    else if (key == "Action") action = value;
    else if (key == "Active") active = value;
    else if (key == "App") app = value;
    else if ((key == "Name" || key == "EmbedCtxt") && value == FIREWALL_RULE_NAME) named = true;
  }
  if (!named || !dir || !ascii_iequal(*dir, "in") || !action || !ascii_iequal(*action, "allow") || !active ||
      !ascii_iequal(*active, "true") || !app)
    return false;
  std::string path(*app);
  if (path.find('%') != std::string::npos) {
    // A rule may store its path with variables such as %ProgramFiles%. When expansion fails, the
    // path is compared as stored.
    if (auto expanded = platform::firewall_os().expand_environment(path)) path = std::move(*expanded);
  }
  // `expected_path` must already be normalized, since only the rule's side is converted here.
  return normalize_program_path(path) == expected_path;
}

// netsh prints the program as "Program:   C:\...": the path must end the line and stand alone.
bool netsh_line_names_program(std::string_view raw_line, std::string_view expected_path) {
  if (raw_line.ends_with('\r')) raw_line.remove_suffix(1);
  const std::string line = unicode_lower(trim_end_white_space(raw_line));
  if (!std::string_view(line).ends_with(expected_path)) return false;
  const std::string_view before = std::string_view(line).substr(0, line.size() - expected_path.size());
  if (before.empty()) return true;
  if (before.ends_with(':')) return true;
  // White space right before the path shows as a length change after trimming. With "c:\q.exe"
  // expected, "program:   c:\q.exe" passes, but "xc:\q.exe" does not, because "x" touches the
  // path.
  return trim_end_white_space(before).size() != before.size();
}

bool netsh_shows_rule(std::string_view expected_path) {
  // Without "verbose" netsh leaves out the program line that the loop looks for.
  auto out = netsh_command({"advfirewall", "firewall", "show", "rule", "name=quarn", "verbose"});
  if (!out) return false;
  for (const std::string& text : decode_console_output(*out))
    for (std::string_view line : split(text, '\n'))
      if (netsh_line_names_program(line, expected_path)) return true;
  return false;
}

}  // namespace

std::string firewall_profile_key(std::string_view policy_key, std::string_view profile) {
  std::string key(policy_key);
  key.push_back('\\');
  key.append(profile);
  return key;
}

std::optional<std::uint32_t> firewall_enabled_for_profile(std::string_view key_path) {
  auto v = platform::firewall_os().registry_value(key_path, "EnableFirewall");
  // The size check also keeps the four-byte read below within the data.
  if (!v || v->type != platform::RegistryType::Number32 || v->data.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
  // The number is stored little-endian, so it is built from the last byte down: 01 00 00 00 gives
  // 1.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v->data[static_cast<std::size_t>(i)]);
  return n;
}

bool firewall_is_on() {
  bool readable = false;
  for (std::string_view profile : FIREWALL_PROFILES) {
    auto v = firewall_enabled_for_profile(firewall_profile_key(FIREWALL_GROUP_POLICY_KEY, profile));
    // Asked only when group policy has no usable value for this profile; a policy value of 0 is an
    // answer and hides the local switch.
    if (!v) v = firewall_enabled_for_profile(firewall_profile_key(FIREWALL_LOCAL_POLICY_KEY, profile));
    if (!v) continue;
    readable = true;
    if (*v != 0) return true;
  }
  // At least one profile was read and none was on, so netsh is not consulted.
  if (readable) return false;
  auto out = netsh_command({"advfirewall", "show", "allprofiles", "state"});
  if (!out) return false;
  for (const std::string& text : decode_console_output(*out)) {
    for (std::string_view line : split(text, '\n')) {
      const std::string upper = ascii_upper(trim_white_space(line));
      if (upper.starts_with("STATE") && upper.ends_with("ON")) return true;
    }
  }
  return false;
}

bool firewall_rule_exists() {
  const auto path = program_path_text();
  if (!path) return false;
  const std::string expected = normalize_program_path(*path);

  std::string rules_key(FIREWALL_LOCAL_POLICY_KEY);
  rules_key.append("\\FirewallRules");
  auto values = platform::firewall_os().registry_values(rules_key);
  // Only an unreadable rule list leads to netsh; a list that was read without a match is final.
  if (!values) return netsh_shows_rule(expected);
  for (const platform::RegistryValue& v : *values) {
    // Other value types do not hold UTF-16 text and cannot be rule strings.
    if (v.type != platform::RegistryType::Text && v.type != platform::RegistryType::ExpandableText) continue;
    if (rule_allows_program(utf16le_to_utf8(v.data), expected)) return true;
  }
  return false;
}

bool wait_firewall_state(bool expected) {
  for (int n = 0; n < 10; ++n) {
    if (firewall_rule_exists() == expected) return true;
    // If the state never comes, the sleeps add up to 100 + 150 + ... + 550 = 3250 ms, on top of
    // the ten checks.
    app_clock().sleep_for(std::chrono::milliseconds(100 + 50 * n));
  }
  return false;
}

Result<void> run_powershell(std::string_view script) {
  const std::string utf16 = utf8_to_utf16le(script);
  const std::string encoded =
      base64_encode({reinterpret_cast<const std::uint8_t*>(utf16.data()), utf16.size()});
  const auto path = platform::system_tool_path("powershell");
  auto cmd = platform::system_tool_command("powershell");
  if (!path || !cmd) return fail(ErrorKind::NotFound, "powershell.exe not found in System32");

  // Two shells are involved: this outer one runs unelevated and asks for elevation with RunAs. A
  // refused prompt makes Start-Process throw, and the catch turns that into exit code 1, reported
  // below as Cancelled.
  std::string launcher = "try { Start-Process '";
  launcher += powershell_quote(to_valid_utf8(path->native()));
  launcher += "' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','";
  launcher += encoded;
  launcher += "' } catch { exit 1 }";
  cmd->args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", std::move(launcher)};

  auto code = platform::firewall_os().run_wait(*cmd);
  // The message is kept, but the failure is reported as Io whatever kind it had.
  if (!code) return fail(ErrorKind::Io, std::move(code.error().message));
  if (*code != 0) return fail(ErrorKind::Cancelled, "elevation was declined or failed");
  return {};
}

Result<void> apply_firewall_script(std::string_view script, bool rule_expected) {
  if (auto r = run_powershell(script); !r) return r;
  if (!wait_firewall_state(rule_expected))
    return fail(ErrorKind::Timeout, rule_expected ? "the firewall rule was not added" : "the firewall rule was not removed");
  return {};
}

namespace {

// Collects into $mine the rules of this name whose program is $exe.
std::string rule_finder(std::string_view exe) {
  // $exe is assigned first because the filter compares against it and the add script uses it again
  // for the new rules.
  std::string s = "$exe='";
  s += powershell_quote(exe);
  s += "';$mine=@(Get-NetFirewallRule -DisplayName '";
  s += FIREWALL_RULE_NAME;
  // SilentlyContinue matters because the scripts set errors to stop, and finding no rule of this
  // name is an error to the cmdlet. The test of $prog skips rules without a program, and @( )
  // keeps .Count valid for no match or a single one.
  s += "' -ErrorAction SilentlyContinue | Where-Object { $prog=($_ | Get-NetFirewallApplicationFilter).Program; $prog "
       "-and ([Environment]::ExpandEnvironmentVariables($prog) -eq $exe) });";
  return s;
}

}  // namespace

std::string firewall_add_script(std::string_view exe) {
  // Makes a failing cmdlet end the script, so no new rules are created after a failed removal.
  std::string s = "$ErrorActionPreference='Stop';";
  s += rule_finder(exe);
  // Two directions times two protocols give four rules. Removing the old ones first keeps a
  // repeated add at four instead of piling up duplicates.
  s += "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule };foreach($d in 'Inbound','Outbound'){foreach($p in "
       "'UDP','TCP'){New-NetFirewallRule -DisplayName '";
  s += FIREWALL_RULE_NAME;
  s += "' -Group '";
  s += FIREWALL_RULE_NAME;
  s += "' -Direction $d -Program $exe -Protocol $p -Action Allow -Profile Any | Out-Null}}";
  return s;
}

std::string firewall_remove_script(std::string_view exe) {
  std::string s = "$ErrorActionPreference='Stop';";
  s += rule_finder(exe);
  // With nothing found the removal is skipped, so running the script again does no harm.
  s += "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule }";
  return s;
}

std::string powershell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      // A doubled quote stands for one literal quote: "it's" becomes "it''s".
      out.append("''");
      ++i;
      continue;
    }
    // U+2018-U+201B: E2 80 98..9B. PowerShell ends a single-quoted string at these as well.
    if (text.size() - i >= 3 && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The whole three-byte sequence is repeated, which keeps the output valid UTF-8.
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      i += 3;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::optional<std::string> netsh_command(const std::vector<std::string>& args) {
  auto cmd = platform::system_tool_command("netsh");
  if (!cmd) return std::nullopt;
  // Appended, so arguments the command already carries stay in front.
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  return platform::firewall_os().run_capture(*cmd);
}

std::vector<std::string> decode_console_output(std::string_view bytes) {
  // Plain ASCII output is valid UTF-8 too and comes back as a single reading.
  if (is_valid_utf8(bytes)) return {std::string(bytes)};
  std::vector<std::string> readings;
  auto& os = platform::firewall_os();
  if (auto oem = os.decode_oem(bytes)) readings.push_back(std::move(*oem));
  // The bytes do not tell which code page wrote them, so both readings are offered and callers
  // accept a match in either. If neither converts, the list is empty and callers find nothing.
  if (auto ansi = os.decode_ansi(bytes)) readings.push_back(std::move(*ansi));
  return readings;
}

std::string normalize_program_path(std::string_view path) {
  // White space goes before the quotes, since a quote behind a space would not be at the edge. For
  // example, ' "C:/Apps/Q.exe" ' becomes c:\apps\q.exe.
  std::string_view t = trim_white_space(path);
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  std::string s(t);
  for (char& c : s)
    if (c == '/') c = '\\';
  return unicode_lower(s);
}

std::optional<std::string> program_path_text() {
  auto p = platform::firewall_os().program_path();
  if (!p) return std::nullopt;
  return to_valid_utf8(p->native());
}

}  // namespace quarn
