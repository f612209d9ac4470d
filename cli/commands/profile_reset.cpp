/*
 * Starts a locked profile over through the given remover, then prints the names that were removed.
 * A profile that is not locked is refused, and a run without --confirm only prints the warning.
 */
#include "cli/commands/profile_reset.hpp"

#include <string_view>

#include <fmt/core.h>

#include "cli/shell/output.hpp"

namespace quarn::cli {

namespace {

constexpr std::string_view NOT_LOCKED =
    "this profile is not locked — nothing to reset.\n"
    "If you want to clear local state anyway, sign out and remove the\n"
    "profile directory printed by `quarn config path`.";

constexpr std::string_view WARNING =
    "This deletes THIS ACCOUNT'S local state on this machine: settings,\n"
    "the Storages list and their saved secrets, quarntag pins and chat\n"
    "preferences. They are encrypted with a key this machine can no\n"
    "longer obtain, so they are unrecoverable either way. Nothing stored\n"
    "on the server is touched.\n"
    "\n"
    "Re-run with --confirm to proceed.\n";

}  // namespace

Result<void> run_profile_reset(bool confirm, const ProfileRemover& remove) {
  // The lock is tested before `confirm`, so --confirm alone cannot delete a profile that is not
  // locked.
  if (!profile_is_locked()) return fail(ErrorKind::Invalid, std::string(NOT_LOCKED));
  if (!confirm) {
    write_stderr(WARNING);
    return {};
  }
  auto removed = reset_locked_profile(remove);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (removed->empty()) {
    write_stdout("Profile was already empty; it will be rebuilt on the next sign-in.\n");
    return {};
  }
  std::string names;
  // The separator is left out while `names` is still empty: "a" and "b" give "a, b", without a
  // leading comma.
  for (const auto& n : *removed) names += (names.empty() ? "" : ", ") + n;
  write_stdout(fmt::format("Removed: {}\nThe profile will be rebuilt the next time the key service answers.\n", names));
  return {};
}

}  // namespace quarn::cli
