/*
 * Turns a loaded settings record into application state and back again. Apply works key by key on
 * a freshly reset or running state: a missing key mostly leaves the state as it was, and an
 * unusable value follows that key's own rule. Build starts from a copy of the settings held in the
 * state, adds the values kept elsewhere and writes enumerated words in the spelling of the tables
 * below. Units, sharing flags, the ledger switch and the language are process-wide, so applying to
 * one application object affects the whole process. A key added here usually needs a place in the
 * defaults, in apply and in build.
 */
#include "gui/settings/settings_bridge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "agent/bench/bench_report.hpp"
#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "cloud/client.hpp"
#include "core/json.hpp"
#include "core/settings/security_profile.hpp"
#include "core/version.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "transport/cipher.hpp"

namespace quarn::gui {
namespace {

// In these tables a word's position is its numeric code. Some codes come straight from casts of
// enum values, as with the security level and the storage units, so reordering a table would
// silently write the wrong word.
constexpr std::array<std::string_view, 3> TRANSPORTS{"auto", "quic", "https"};
constexpr std::array<std::string_view, 4> CIPHERS{"auto", "aes128", "aes256", "chacha20"};
constexpr std::array<std::string_view, 3> CODECS{"off", "zstd", "lz4"};
constexpr std::array<std::string_view, 3> LEVELS{"fast", "default", "max"};
constexpr std::array<std::string_view, 3> PROFILES{"simple", "standard", "paranoid"};
constexpr std::array<std::string_view, 3> HTTP_MODES{"auto", "h2-adaptive", "http1"};
constexpr std::array<std::string_view, 2> SPEED_UNITS{"mbps", "mbs"};
constexpr std::array<std::string_view, 3> STORAGE_UNITS{"mb", "gb", "mib"};
constexpr std::array<std::string_view, 2> SPEEDTEST_TRANSPORTS{"quic", "https"};

// The report's fields in the order of its array form.
constexpr std::array<std::string_view, 8> BENCH_FIELDS{"when_ms",  "mib",        "dir",          "disk",
                                                       "hash_bps", "crypto_bps", "loopback_bps", "crypto_chacha_bps"};

// An empty string counts as a missing key here: "out_dir":"" keeps the folder already set.
void take_text(std::optional<std::string>& from, std::optional<std::string>& to) {
  if (from && !from->empty()) to = std::move(from);
}
void take_text(std::optional<std::string>& from, std::string& to) {
  if (from && !from->empty()) to = std::move(*from);
}
// Any present value replaces the old one, even an empty string or list, which is how
// "web_seed_s3":"" clears that setting.
template <class T>
void take(std::optional<T>& from, std::optional<T>& to) {
  if (from) to = std::move(from);
}
// An enumerated word replaces the state's only when the table knows it.
void take_word(const SettingsEnum& table, const std::optional<std::string>& from, std::optional<std::string>& to) {
  if (from && table.code(*from)) to = *from;
}
// Clamps while still 64 bits wide, because narrowing first would turn 4294967296 into 0. With a
// high of 32, 0 gives 1 and 100 gives 32.
std::uint32_t clamp_count(std::uint64_t v, std::uint64_t high) { return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, high)); }

// The stored baseline in either of its forms; none when it is neither.
std::optional<BenchReport> read_bench(const json::Value& value) {
  json::Value object = value;
  if (const json::Array* fields = value.as_array()) {
    // Array entries have no names, so only the exact length can be matched to fields; a shorter or
    // longer array is rejected, not padded. A figure that was not measured holds its slot as null.
    if (fields->size() != BENCH_FIELDS.size()) return std::nullopt;
    json::Object named;
    for (std::size_t i = 0; i < fields->size(); ++i) named.set(std::string(BENCH_FIELDS[i]), (*fields)[i]);
    object = json::Value(std::move(named));
  }
  if (!object.is_object()) return std::nullopt;
  // The parser takes text, so the value is written out again; both forms then pass the same checks
  // for required fields.
  auto report = parse_bench_report(json::to_string(object));
  if (!report) return std::nullopt;
  return std::move(*report);
}

// Missing and unknown words both end at the fallback, so the result is a valid code as long as the
// fallback is one.
std::uint8_t code_or(const SettingsEnum& table, const std::optional<std::string>& text, std::uint8_t fallback) {
  if (text)
    if (auto c = table.code(*text)) return *c;
  return fallback;
}

}  // namespace

// Each entry holds only a span over an array above; those arrays have static storage, so the spans
// stay valid for the whole run.
const SettingsEnum TRANSPORT_TEXTS{TRANSPORTS};
const SettingsEnum CIPHER_TEXTS{CIPHERS};
const SettingsEnum COMPRESS_CODEC_TEXTS{CODECS};
const SettingsEnum COMPRESS_LEVEL_TEXTS{LEVELS};
const SettingsEnum SECURITY_TEXTS{PROFILES};
const SettingsEnum CLOUD_HTTP_TEXTS{HTTP_MODES};
const SettingsEnum SPEED_UNIT_TEXTS{SPEED_UNITS};
const SettingsEnum STORAGE_UNIT_TEXTS{STORAGE_UNITS};
const SettingsEnum SPEEDTEST_TRANSPORT_TEXTS{SPEEDTEST_TRANSPORTS};

std::optional<std::uint8_t> SettingsEnum::code(std::string_view text) const {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

std::string_view SettingsEnum::text(std::uint8_t value) const { return value < texts.size() ? texts[value] : texts[0]; }

std::string default_speedtest_server() {
  std::string_view url = DEFAULT_SIGNAL_URL;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  return "https://" + std::string(url);
}

namespace {

// The settings-backed members of the state at their defaults.
AppSettings default_state_settings(const std::string& downloads) {
  // settings_rev and cloud_http_mode are left unset as well: building writes the first as 1 and
  // leaves the second out of the file.
  AppSettings s;
  s.language = "auto";
  s.transport = "auto";
  s.cipher = "auto";
  s.relay = false;
  s.no_fallback = false;
  s.allow_fanout = false;
  s.web_seed_s3 = "";
  s.force_turn = false;
  s.multiconnect = false;
  s.selected_ifaces = std::vector<std::string>{};
  s.bandwidth_mbps = 0.0;
  s.compress_codec = "off";
  s.compress_level = "default";
  s.dark_mode = true;
  s.theme = "auto";
  s.resume_on_start = false;
  s.show_start_page = true;
  s.auto_update = false;
  s.share_usage = true;
  s.share_diagnostics = true;
  s.diagnostics_enabled = true;
  s.cloud_dest_dir = downloads;
  s.cloud_quic = false;
  s.s3_dest_dir = downloads;
  // The default counts must lie within the limits apply_settings clamps to (32 for this one, 16
  // streams, 20 seconds), or a written default would come back changed.
  s.s3_parallelism = 8;
  s.s3_multipath = false;
  s.s3_ifaces = std::vector<std::string>{};
  s.speedtest_server = default_speedtest_server();
  s.speedtest_transport = "quic";
  s.speedtest_streams = 8;
  s.speedtest_secs = 10;
  s.speedtest_multiconnect = false;
  return s;
}

}  // namespace

// Has to agree with reset_settings_state, which sets the same values directly on the application.
// security_profile stays unset here because a reset state has no chosen level.
AppSettings default_settings_record(const std::string& downloads) {
  AppSettings s = default_state_settings(downloads);
  s.signal = std::string(DEFAULT_SIGNAL_URL);
  s.tag_enabled = true;
  s.gen_words = false;
  s.out_dir = downloads;
  s.speed_units = std::string(SPEED_UNIT_TEXTS.text(0));
  s.storage_units = std::string(STORAGE_UNIT_TEXTS.text(0));
  s.enforce_verification = false;
  return s;
}

// Sets the two units process-wide at once, but does not publish sharing, the ledger switch or the
// language; those follow at the next apply_settings. active_security_profile is not touched
// either.
void reset_settings_state(GuiApp& app, const std::string& downloads) {
  app.settings = default_state_settings(downloads);
  app.signal_url = DEFAULT_SIGNAL_URL;
  app.tag_enabled = true;
  app.gen_words = false;
  app.security_level.reset();
  app.security_choice = SecurityProfile::Standard;  // what the first-run dialog preselects
  // Code 1 is zstd. It is remembered although compression starts as "off", so there is a real
  // codec to return to; 0 is never stored here.
  app.last_compress_codec = 1;
  app.save_dir = downloads;
  app.last_bench.reset();
  set_rate_in_bytes(false);
  set_storage_units(StorageUnits::Decimal);
  app.enforce_verification = false;
}

// Takes the record by value because strings and lists are moved out of it; a caller that still
// needs its record passes a copy.
void apply_settings(GuiApp& app, AppSettings in) {
  AppSettings& st = app.settings;
  // Assigned even when absent, unlike most keys, so a file without a revision clears the old
  // number and the next build writes 1.
  st.settings_rev = in.settings_rev;
  take_text(in.language, st.language);
  take_text(in.signal, app.signal_url);
  take_word(TRANSPORT_TEXTS, in.transport, st.transport);
  take_word(CIPHER_TEXTS, in.cipher, st.cipher);
  take(in.relay, st.relay);
  take(in.no_fallback, st.no_fallback);
  take(in.allow_fanout, st.allow_fanout);
  take(in.web_seed_s3, st.web_seed_s3);
  take(in.force_turn, st.force_turn);
  take(in.multiconnect, st.multiconnect);
  take(in.selected_ifaces, st.selected_ifaces);
  take(in.bandwidth_mbps, st.bandwidth_mbps);
  if (in.compress_codec)
    if (auto codec = COMPRESS_CODEC_TEXTS.code(*in.compress_codec)) {
      // "off" has code 0 and leaves the remembered codec alone: after "lz4" and then "off",
      // last_compress_codec is still 2.
      st.compress_codec = *in.compress_codec;
      if (*codec != 0) app.last_compress_codec = *codec;
    }
  take_word(COMPRESS_LEVEL_TEXTS, in.compress_level, st.compress_level);
  // Moving from an optional<bool> leaves it holding its value, so the theme rule below can still
  // read in.dark_mode. The theme "Dark" with dark_mode false therefore gives "light".
  take(in.dark_mode, st.dark_mode);
  // A theme the table does not know follows the file's dark_mode, not the state's.
  if (in.theme && (*in.theme == "auto" || *in.theme == "light" || *in.theme == "dark"))
    st.theme = *in.theme;
  else
    st.theme = !in.dark_mode ? "auto" : *in.dark_mode ? "dark" : "light";
  // A present but unknown unit word selects the zero unit instead of keeping the current one:
  // "MBS" gives megabits.
  if (in.speed_units) set_rate_in_bytes(*in.speed_units == "mbs");
  if (in.storage_units)
    set_storage_units(*in.storage_units == "gb"    ? StorageUnits::Gigabytes
                      : *in.storage_units == "mib" ? StorageUnits::Binary
                                                   : StorageUnits::Decimal);
  take(in.resume_on_start, st.resume_on_start);
  take(in.show_start_page, st.show_start_page);
  take(in.auto_update, st.auto_update);
  if (in.tag_enabled) app.tag_enabled = *in.tag_enabled;
  if (in.gen_words) app.gen_words = *in.gen_words;
  take(in.share_usage, st.share_usage);
  take(in.share_diagnostics, st.share_diagnostics);
  take(in.diagnostics_enabled, st.diagnostics_enabled);
  // A file that names no level leaves the one in force: it never weakens confirmations.
  if (auto level = in.security_profile ? parse_security_profile(*in.security_profile) : std::nullopt) {
    // The stored level, the dialog's selection and the level in force must move together, or the
    // window would show one level and work under another.
    app.security_level = *level;
    app.security_choice = *level;
    app.active_security_profile = *level;
  } else {
    // Clearing only the stored level makes an unlocked profile show the first-run dialog again and
    // keeps the key out of the next written file.
    app.security_level.reset();
  }
  if (in.enforce_verification) app.enforce_verification = *in.enforce_verification;
  take_text(in.out_dir, app.save_dir);
  take_text(in.cloud_dest_dir, st.cloud_dest_dir);
  take(in.cloud_quic, st.cloud_quic);
  // The parser accepts more spellings than the table, so its result is stored in the table's word:
  // " H2 " becomes "h2-adaptive". The cast relies on the mode enum having the table's order.
  if (in.cloud_http_mode)
    if (auto mode = cloud::parse_cloud_http_mode(*in.cloud_http_mode))
      st.cloud_http_mode = std::string(CLOUD_HTTP_TEXTS.text(static_cast<std::uint8_t>(*mode)));
  take_text(in.s3_dest_dir, st.s3_dest_dir);
  if (in.s3_parallelism) st.s3_parallelism = clamp_count(*in.s3_parallelism, 32);
  // The two keys describe one choice, so either of them replaces both: a list alone turns
  // multipath off, and the switch alone empties the list.
  if (in.s3_multipath || in.s3_ifaces) {
    st.s3_multipath = in.s3_multipath.value_or(false);
    st.s3_ifaces = in.s3_ifaces ? std::move(*in.s3_ifaces) : std::vector<std::string>{};
  }
  take_text(in.speedtest_server, st.speedtest_server);
  if (in.speedtest_transport) st.speedtest_transport = *in.speedtest_transport == "https" ? "https" : "quic";
  if (in.speedtest_streams) st.speedtest_streams = clamp_count(*in.speedtest_streams, 16);
  if (in.speedtest_secs) st.speedtest_secs = clamp_count(*in.speedtest_secs, 20);
  take(in.speedtest_multiconnect, st.speedtest_multiconnect);
  // A present but unreadable benchmark clears the held one; a missing key keeps it.
  if (in.hw_bench) app.last_bench = read_bench(*in.hw_bench);

  // The process-wide values follow the fields on every call, present keys or not.
  set_usage_sharing(st.share_usage.value_or(true));
  set_diagnostics_sharing(st.share_diagnostics.value_or(true));
  set_ledger_enabled(st.diagnostics_enabled.value_or(true));
  set_language(st.language.value_or("auto"));
}

CipherPolicy window_cipher_policy(const GuiApp& app) {
  const CipherChoice choice = cipher_choice_from_byte(code_or(CIPHER_TEXTS, app.settings.cipher, 0));
  // The rates serve to compare two ciphers, so one alone is useless: without a ChaCha figure both
  // are passed as 0.
  if (app.last_bench && app.last_bench->crypto_chacha_bps)
    return cipher_policy(choice, app.last_bench->crypto_bps, *app.last_bench->crypto_chacha_bps);
  return cipher_policy(choice, 0, 0);
}

AppSettings build_settings_record(const GuiApp& app) {
  AppSettings s = app.settings;
  // A missing or zero revision is written as 1; 4 stays 4.
  s.settings_rev = std::max<std::uint32_t>(s.settings_rev.value_or(1), 1);
  s.signal = app.signal_url;
  // The enumerated keys are written in the table's spelling whatever a view left in them.
  s.transport = std::string(TRANSPORT_TEXTS.text(code_or(TRANSPORT_TEXTS, s.transport, 0)));
  s.cipher = std::string(CIPHER_TEXTS.text(code_or(CIPHER_TEXTS, s.cipher, 0)));
  s.compress_codec = std::string(COMPRESS_CODEC_TEXTS.text(code_or(COMPRESS_CODEC_TEXTS, s.compress_codec, 0)));
  // The fallback is code 1, "default"; 0 would mean "fast".
  s.compress_level = std::string(COMPRESS_LEVEL_TEXTS.text(code_or(COMPRESS_LEVEL_TEXTS, s.compress_level, 1)));
  s.speed_units = std::string(SPEED_UNIT_TEXTS.text(rate_in_bytes() ? 1 : 0));
  // Needs StorageUnits to number decimal, gigabytes and binary as 0, 1 and 2, the table's order.
  s.storage_units = std::string(STORAGE_UNIT_TEXTS.text(static_cast<std::uint8_t>(storage_units())));
  s.tag_enabled = app.tag_enabled;
  s.gen_words = app.gen_words;
  if (app.security_level)
    s.security_profile = std::string(SECURITY_TEXTS.text(static_cast<std::uint8_t>(*app.security_level)));
  else
    s.security_profile.reset();
  s.enforce_verification = app.enforce_verification;
  s.out_dir = app.save_dir;
  // An unknown mode is dropped, not rewritten as the first entry, so the key stays out of the file
  // until a valid mode is set.
  if (s.cloud_http_mode && !CLOUD_HTTP_TEXTS.code(*s.cloud_http_mode)) s.cloud_http_mode.reset();
  s.speedtest_transport = std::string(SPEEDTEST_TRANSPORT_TEXTS.text(code_or(SPEEDTEST_TRANSPORT_TEXTS, s.speedtest_transport, 0)));
  // The benchmark comes only from last_bench. If its text cannot be parsed back into a value, the
  // key is left out.
  s.hw_bench.reset();
  if (app.last_bench)
    if (auto value = json::parse(encode_bench_report(*app.last_bench))) s.hw_bench = std::move(*value);
  return s;
}

std::string build_settings_text(const GuiApp& app) { return encode_app_settings(build_settings_record(app)); }

}  // namespace quarn::gui
