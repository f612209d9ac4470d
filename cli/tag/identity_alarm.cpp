/*
 * Builds the alarm box line by line: a shared frame and closing advice around one of two
 * explanations, picked by `changed`, with `rule` drawing the borders.
 */
#include "cli/tag/identity_alarm.hpp"

#include <fmt/format.h>

namespace quarn::cli {

namespace {

// Appends a string `n` times because the line character takes several bytes in UTF-8, so the fill
// constructor of std::string, which repeats a single char, cannot draw it. Zero gives an empty
// string.
std::string rule(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "─";
  return out;
}

}  // namespace

std::string tag_identity_alarm(std::string_view tag, bool changed) {
  std::string out = "\n";
  out += fmt::format("  ┌─ {} {}\n", IDENTITY_ALARM_TITLE, rule(28));
  if (changed) {
    out += fmt::format("  │  @{}'s identity key CHANGED since you verified it.\n", tag);
    out += "  │  Either they reset their key (new device, wiped keyring),\n";
    out += "  │  or someone is impersonating them.\n";
  } else {
    out += fmt::format("  │  @{} presented NO identity key, but you hold a VERIFIED\n", tag);
    out += "  │  pin for them. A key that vanishes is as loud as one that\n";
    out += "  │  changes: it is what a tampering hub would look like.\n";
  }
  out += "  │  The transfer was ABORTED. Nothing was sent or saved.\n";
  out += "  │  Confirm out of band that it really was them, then run:\n";
  out += fmt::format("  │      quarn tag pins forget @{}\n", tag);
  out += "  │  and try again — the next session pins the new key.\n";
  out += "  └" + rule(58);
  return out;
}

}  // namespace quarn::cli
