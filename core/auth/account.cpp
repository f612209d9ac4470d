#include "core/auth/account.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/keychain.hpp"
#include "core/notices.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn::auth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view LEGACY_SEED_ENTRY = "ed25519-seed";
constexpr const char* LEGACY_FILES[] = {"gui_settings.json", "s3_profiles.json", "tag_pins.json", "chat_prefs.json",
                                        "cloud_uploads.json"};
constexpr const char* LEGACY_FOLDERS[] = {"s3_multipart", "diagnostics"};

std::atomic<std::uint8_t> g_seed_outcome{0};

void report(const std::string& line) { write_notice("quarn: " + line + "\n"); }

// The store's cause without the "keychain <step>: " prefix.
std::string cause_of(const Error& e) {
  std::string_view m = e.message;
  if (m.starts_with("keychain ")) {
    if (const auto colon = m.find(": "); colon != std::string_view::npos) m.remove_prefix(colon + 2);
  }
  return std::string(m);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void adopt_folder(const fs::path& from, const fs::path& to) {
  if (!path_exists(from)) return;
  std::error_code ec;
  if (!path_exists(to)) {
    fs::rename(from, to, ec);
    if (!ec) return;
  }
  // The account has its own folder already (or the rename failed): move entry by entry.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    adopt_legacy_file(it->path(), to / it->path().filename());
  fs::remove(from, ec);  // only succeeds when nothing stayed behind
}

void adopt_legacy_files(const fs::path& root, std::string_view account_id) {
  const fs::path users = root / "users";
  if (path_exists(users / ".adopted")) return;
  const std::string folder = account_dir_name(account_id);
  const fs::path account = users / folder;
  std::error_code ec;
  fs::create_directories(account, ec);
  if (ec) {
    report("adopt: create " + account.string() + ": " + ec.message());
    return;
  }
  for (const char* name : LEGACY_FILES) adopt_legacy_file(root / name, account / name);
  for (const char* name : LEGACY_FOLDERS) adopt_folder(root / name, account / name);

  std::string marker;
  json::Writer(marker).begin_object().key("sub").string(folder).end_object();
  marker += '\n';
  const fs::path tmp = users / ".adopted.tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    const bool written = std::fwrite(marker.data(), 1, marker.size(), f) == marker.size();
    if (std::fclose(f) == 0 && written) fs::rename(tmp, users / ".adopted", ec);
  }
}

SeedAdoption adopt_legacy_seed(std::string_view account_id) {
  auto legacy = CredentialEntry::open(ID_SERVICE, LEGACY_SEED_ENTRY);
  if (!legacy) return SeedAdoption::Failed;
  auto seed = legacy->read();
  if (!seed) {
    report("seed adoption: read legacy: " + cause_of(seed.error()));
    return SeedAdoption::Failed;
  }
  if (!*seed) return SeedAdoption::Finished;

  auto own = CredentialEntry::open(ID_SERVICE, account_seed_name(account_id));
  if (!own) return SeedAdoption::Failed;
  auto present = own->read();
  std::string problem;
  if (!present) {
    problem = "probe: " + cause_of(present.error());
  } else if (!*present) {
    if (auto w = own->write(**seed); !w) problem = "write: " + cause_of(w.error());
  }
  if (!problem.empty()) {
    report("seed adoption: " + problem);
    return SeedAdoption::Failed;
  }
  // The seed now lives in (or was superseded by) the account's own entry.
  if (auto again = CredentialEntry::open(ID_SERVICE, LEGACY_SEED_ENTRY)) {
    if (auto removed = again->remove(); !removed) report("seed adoption: delete legacy: " + cause_of(removed.error()));
  }
  return SeedAdoption::Finished;
}

}  // namespace

void open_account_profile(std::string_view account_id) {
  const std::string_view id = trim_white_space(account_id);
  if (id.empty()) {
    set_active_account(std::nullopt);
    return;
  }
  set_active_account(id);
  if (auto root = resolve_app_dirs()) adopt_legacy_files(*root, id);
  if (g_seed_outcome.load() == 0) g_seed_outcome.exchange(static_cast<std::uint8_t>(adopt_legacy_seed(id)));
}

SeedAdoption seed_adoption_outcome() { return static_cast<SeedAdoption>(g_seed_outcome.load()); }

void reset_seed_adoption() { g_seed_outcome.store(0); }

}  // namespace quarn::auth
