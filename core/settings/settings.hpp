#pragma once
// The settings record shared by the three client programs, kept as gui_settings.json in the active
// account's folder, and the machine-wide defaults that stand in for it while a user has none.
//
// A document that is no settings record is kept aside and reads as absent; a key whose value does
// not fit reads as unset. Writing emits the set fields only, in declaration order. Programs change
// the file through update_user_settings, which applies only the keys a program changed, under the
// file's lock, so two programs lose each other's writes only when they write the same key (and then
// the later one wins).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/shared_json_file.hpp"

namespace quarn {

inline constexpr std::uint32_t CURRENT_SETTINGS_REV = 1;
inline constexpr std::string_view SETTINGS_FILE_NAME = "gui_settings.json";
inline constexpr std::string_view MACHINE_DEFAULTS_FILE_NAME = "defaults.json";

// Every field is optional: unset means "use the consumer's default", never written as null.
// Enumerated texts are kept as read; consumers treat words they do not know as unset.
struct AppSettings {
  std::optional<std::uint32_t> settings_rev;
  std::optional<std::string> language;   // "auto" or a shipped language code
  std::optional<std::string> signal;     // hub WebSocket URL
  std::optional<std::string> transport;  // "auto", "quic", "https"
  std::optional<std::string> cipher;     // "auto", "aes128", "aes256", "chacha20"
  std::optional<bool> relay;
  std::optional<bool> no_fallback;
  std::optional<bool> allow_fanout;
  std::optional<std::string> web_seed_s3;
  std::optional<bool> force_turn;
  std::optional<bool> multiconnect;
  std::optional<std::vector<std::string>> selected_ifaces;
  std::optional<double> bandwidth_mbps;  // 0 means unlimited
  std::optional<std::string> compress_codec;  // "off", "zstd", "lz4"
  std::optional<std::string> compress_level;  // "fast", "default", "max"
  std::optional<bool> dark_mode;
  std::optional<std::string> theme;          // "auto", "dark", "light"
  std::optional<std::string> speed_units;    // "mbps", "mbs"
  std::optional<std::string> storage_units;  // "mb", "gb", "mib"
  std::optional<bool> resume_on_start;
  std::optional<bool> show_start_page;
  std::optional<bool> auto_update;
  std::optional<bool> tag_enabled;
  std::optional<bool> gen_words;
  std::optional<bool> share_usage;
  std::optional<bool> share_diagnostics;
  std::optional<bool> diagnostics_enabled;
  std::optional<std::string> security_profile;  // "simple", "standard", "paranoid"
  std::optional<bool> enforce_verification;
  std::optional<std::string> out_dir;
  std::optional<std::string> cloud_dest_dir;
  std::optional<bool> cloud_quic;
  std::optional<std::string> cloud_http_mode;  // "auto", "h2-adaptive", "http1"
  std::optional<std::string> s3_dest_dir;
  std::optional<std::uint32_t> s3_parallelism;
  std::optional<bool> s3_multipath;
  std::optional<std::vector<std::string>> s3_ifaces;
  std::optional<std::string> speedtest_server;
  std::optional<std::string> speedtest_transport;  // "quic", "https"
  std::optional<std::uint32_t> speedtest_streams;
  std::optional<std::uint64_t> speedtest_secs;
  std::optional<bool> speedtest_multiconnect;
  std::optional<json::Value> hw_bench;  // opaque benchmark result

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The 43 keys in declaration order (the writer's order and the array form's positions).
std::span<const std::string_view> app_settings_keys();

// One whole document, object or array form. No migration.
json::JsonResult<AppSettings> parse_app_settings(std::string_view bytes);
// The same, except that a value that does not fit its key leaves that key alone unset and is named
// among the faults; only a document that is no settings record at all fails.
json::JsonResult<Decoded<AppSettings>> parse_app_settings_keeping(std::string_view bytes);

// Upgrades a record in place: the retired hub URL becomes the built-in one, a pre-revision "auto"
// HTTPS mode is dropped, and the revision becomes at least the current one.
void migrate_settings(AppSettings& s);

// The active account's gui_settings.json through the sealed reader, migrated: the record, none when
// the file does not exist, or an error (kind Locked when the profile is locked). A document that is
// no settings record is kept aside as a damaged file and reads as none; a key whose value does not
// fit reads as unset, the other keys as written.
Result<std::optional<AppSettings>> read_user_settings();

// Where machine-wide defaults may come from; tests substitute their own folders.
struct MachineSources {
  std::optional<std::filesystem::path> shared_dir;    // folder that holds defaults.json for every user
  std::optional<std::filesystem::path> program_path;  // the running program's executable
  std::vector<std::string> program_files_roots;       // folders programs get installed under
};

// The platform's sources: the shared data folder, this program and the install roots.
MachineSources system_machine_sources();

// The effective settings: the user's file, else machine defaults (shared folder, then the
// program's own folder when it is installed below a program-files root), else all-unset. A locked
// or unreadable user file gives the all-unset record without migration. Never fails.
AppSettings load_settings();
AppSettings load_settings(const MachineSources& sources);

// The machine defaults as load_settings finds them without a user file, migrated; all-unset when none.
AppSettings machine_or_empty_settings(const MachineSources& sources);

// defaults.json in `folder`, read plainly and parsed; none when missing or malformed. Not migrated.
std::optional<AppSettings> read_machine_defaults(const std::filesystem::path& folder);

// Comparison form of a folder path: "/" as "\", trailing "\" removed, ASCII letters lower-cased.
std::string normalize_folder_text(std::string_view folder);

// Writes the record to the user's gui_settings.json (indented, sealed when the profile is), then
// records a non-empty hub URL in the profile metadata. Failures are dropped.
void save_settings(const AppSettings& s);
// The same, giving the writer's result (or the folder lookup's error).
Result<void> save_settings_checked(const AppSettings& s);

// One change of the user's gui_settings.json shared with the other programs: under the file's lock
// the file is read again (the machine defaults when there is none), `change` edits the record and
// the record is written back when it changed, so keys `change` leaves alone keep what another
// program wrote. A `change` that fails ends the step with its error and nothing written. Gives the
// record as stored. The profile metadata records a non-empty hub URL.
Result<AppSettings> update_user_settings(const std::function<Result<void>(AppSettings&)>& change);
Result<AppSettings> update_user_settings(const std::function<Result<void>(AppSettings&)>& change,
                                         const MachineSources& sources);

// The keys whose values differ between two records, in declaration order; and those keys' values
// (set or unset) copied from one record into another.
std::vector<std::string_view> changed_settings_keys(const AppSettings& before, const AppSettings& after);
void copy_settings_keys(AppSettings& to, const AppSettings& from, std::span<const std::string_view> keys);

// The indented document save_settings writes, and the compact form served by the daemon.
std::string format_settings_document(const AppSettings& s);
std::string encode_app_settings(const AppSettings& s);

// Rebuilds a record member by member (unknown names ignored, null means unset); the first value
// that does not fit its field fails the whole conversion. No migration.
Result<AppSettings> settings_from_json_object(const json::Object& object);

// The record as a JSON object with its set fields (the daemon lays posted members over it).
json::Object settings_to_json_object(const AppSettings& s);

// A partial record laid over a whole one: the patch's members in ascending byte order of their
// keys, nulls skipped (nothing is cleared), then the result decoded again, so a member of the wrong
// type fails the whole merge and keys the record does not have are dropped. Touches no file and no
// process-wide value. Fails (kind Invalid) with "the settings patch must be a JSON object" or
// "settings: " and the reader's description of the first member that does not fit.
Result<AppSettings> apply_settings_patch(AppSettings record, const json::Value& patch);

}  // namespace quarn
