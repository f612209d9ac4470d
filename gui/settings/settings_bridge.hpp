#pragma once
// The two conversions between gui_settings.json and the application record. Applying copies a
// loaded record into the state and the process-wide values; building turns the state back into
// the file's whole text, which doubles as the fingerprint the write-back compares every frame.
//
// Where each key lives in the state: `signal` in GuiApp::signal_url, `tag_enabled` and `gen_words`
// in their GuiApp flags, `security_profile` in GuiApp::security_level, `out_dir` in
// GuiApp::save_dir, `hw_bench` in GuiApp::last_bench, `enforce_verification` in
// GuiApp::enforce_verification, the two units (gui/format) in process-wide values; every other key
// in GuiApp::settings, always set and spelled as the file spells it. The settings record's own
// copies of the keys held elsewhere stay unset.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/settings/settings.hpp"
#include "transport/cipher.hpp"

namespace quarn::gui {

class GuiApp;

// One enumeration: its texts by state value. Lookups are exact and case-sensitive.
struct SettingsEnum {
  std::span<const std::string_view> texts;

  std::optional<std::uint8_t> code(std::string_view text) const;
  // A value past the table reads as its first entry.
  std::string_view text(std::uint8_t value) const;
};

extern const SettingsEnum TRANSPORT_TEXTS;        // 0 auto, 1 quic, 2 https
extern const SettingsEnum CIPHER_TEXTS;           // 0 auto, 1 aes128, 2 aes256, 3 chacha20
extern const SettingsEnum COMPRESS_CODEC_TEXTS;   // 0 off, 1 zstd, 2 lz4
extern const SettingsEnum COMPRESS_LEVEL_TEXTS;   // 0 fast, 1 default, 2 max
extern const SettingsEnum SECURITY_TEXTS;         // 0 simple, 1 standard, 2 paranoid
extern const SettingsEnum CLOUD_HTTP_TEXTS;       // 0 auto, 1 h2-adaptive, 2 http1
extern const SettingsEnum SPEED_UNIT_TEXTS;       // 0 mbps, 1 mbs
extern const SettingsEnum STORAGE_UNIT_TEXTS;     // 0 mb, 1 gb, 2 mib
extern const SettingsEnum SPEEDTEST_TRANSPORT_TEXTS;  // 0 quic, 1 https

// The built-in speed-test server: the web site on the built-in hub's host.
std::string default_speedtest_server();

// Every settings-backed member at its default (the Downloads folder for the three download
// folders), and the two units and enforce-verification at their zero values.
void reset_settings_state(GuiApp& app, const std::string& downloads);

// The record a state just reset with `downloads` stands for: what a key another program removed
// from the file falls back to.
AppSettings default_settings_record(const std::string& downloads);

// Copies a loaded record into the state and publishes the process-wide values. Reports nothing:
// unknown words fall back as their keys' rules say, counts are clamped.
void apply_settings(GuiApp& app, AppSettings loaded);

// The window's cipher setting with the last benchmark's rates: what every job and client the window
// starts carries as its own, on peer and hub links alike.
CipherPolicy window_cipher_policy(const GuiApp& app);

// The state as a complete settings record, and that record's compact text.
AppSettings build_settings_record(const GuiApp& app);
std::string build_settings_text(const GuiApp& app);

}  // namespace quarn::gui
