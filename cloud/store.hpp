#pragma once
// The hosted-storage client's small local records, one file per account ("cloud_uploads.json" in
// the account's configuration folder, sealed like the account's other files): the resume entries of
// unfinished multipart uploads, by cloud path, and the latest speed-test record, by storage base URL.
// Every change loads the file afresh under its shared lock, applies one change and writes it whole,
// so the daemon, the GUI and the command line of one account never lose each other's changes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::cloud {

// One unfinished multipart upload. An entry resumes only the same local file: the same canonical
// path, size and modification time.
struct ResumeEntry {
  std::string upload_id;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970; 0 when the file had none
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::string local_path;  // empty in entries written before it was recorded
  friend bool operator==(const ResumeEntry&, const ResumeEntry&) = default;
};

// The latest cloud speed test against one hub.
struct SpeedtestRecord {
  std::uint64_t mb = 0;
  std::uint32_t parallel = 0;
  double single_up_bps = 0;
  double parallel_up_bps = 0;
  double single_down_bps = 0;
  double parallel_down_bps = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_up_bps;
  std::int64_t at = 0;  // Unix seconds when stored
  friend bool operator==(const SpeedtestRecord&, const SpeedtestRecord&) = default;
};

struct ResumeStore {
  std::map<std::string, ResumeEntry> uploads;
  std::map<std::string, SpeedtestRecord> speedtests;
  friend bool operator==(const ResumeStore&, const ResumeStore&) = default;
};

// <user_config_dir>/cloud_uploads.json, or none without a configuration folder.
std::optional<std::filesystem::path> cloud_store_path();

// The pretty form the file holds (two-space indent, no final line break).
std::string encode_resume_store_text(const ResumeStore& store);
// The store in `text`, or an Invalid error for anything but a whole, well-typed store.
Result<ResumeStore> decode_resume_store_text(std::string_view text);

// The file's store; empty when there is no file or it cannot be read or parsed.
ResumeStore load_cloud_client_store();
// Writes the whole store; nothing without a configuration folder. A locked profile is Locked.
Result<void> encode_resume_store(const ResumeStore& store);

Result<void> remember_upload(std::string_view cloud_path, const ResumeEntry& entry);
// Writes only when an entry was removed.
Result<void> forget_upload(std::string_view cloud_path);
// Stamps `at` with the current Unix time and replaces the hub's record.
Result<void> remember_speedtest(std::string_view base_url, SpeedtestRecord record);
// Writes only when a record was removed.
Result<void> forget_speedtest(std::string_view base_url);

std::optional<ResumeEntry> lookup_upload(std::string_view cloud_path);
std::optional<SpeedtestRecord> lookup_speed_tune(std::string_view base_url);
// lookup_speed_tune unless QUARN_CLOUD_SPEEDTEST_TUNE, trimmed and lower-cased, is "0", "no",
// "off" or "false".
std::optional<SpeedtestRecord> stored_speed_tune(std::string_view base_url);

}  // namespace quarn::cloud
