#pragma once
// The hardware benchmark's report, stored as the `hw_bench` baseline, and its JSON form. Every
// `_bps` member is bytes (not bits) per second; `_iops` counts operations per second.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/ledger/hw_ceilings.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn {

struct DiskBench {
  double write_bps = 0;       // whole file, flush included
  double read_bps = 0;
  double write_head_bps = 0;  // first tenth of the blocks
  double write_tail_bps = 0;  // last tenth of the blocks
  double rand_read_bps = 0;
  double rand_read_iops = 0;
  double rand_write_bps = 0;
  double rand_write_iops = 0;

  bool operator==(const DiskBench&) const = default;
};

struct BenchReport {
  std::uint64_t when_ms = 0;  // completion time, ms since the Unix epoch
  std::uint64_t mib = 0;      // the size asked for; stages clamp it themselves
  std::string dir;            // the disk stage's folder, display form
  DiskBench disk;
  double hash_bps = 0;
  double crypto_bps = 0;                   // AES-256-GCM
  std::optional<double> loopback_bps;      // only the command line measures it
  std::optional<double> crypto_chacha_bps;

  bool operator==(const BenchReport&) const = default;
};

// Members in declaration order; optional rates that were not measured are left out. Compact with
// indent < 0, else `indent` spaces per level.
std::string encode_bench_report(const BenchReport& report, int indent = -1);

// Require every member except the two optional rates (absent or null: not measured); refuse
// non-integral or negative `when_ms`/`mib`; ignore unknown members. Errors name the field.
// The disk figures as an object (other keys ignored; "missing field `<key>`" names the first
// absent one) or as an array of the eight in order ("invalid length <n>, ..."). Each figure is a
// number, or null for one that was not finite when stored (read as NaN, so such a report still
// loads); anything else is "invalid type: <found>, expected f64".
Result<DiskBench> disk_bench_from_value(const nlohmann::ordered_json& value);
Result<BenchReport> decode_bench_report(const nlohmann::ordered_json& value);
Result<BenchReport> parse_bench_report(std::string_view text);
// The same from a value already read (the saved `hw_bench` setting), member for member.
Result<BenchReport> decode_bench_report(const json::Value& value);

// The rates handed to the transport's automatic cipher choice: both only when both are positive
// and finite, otherwise both zero (unknown).
struct AeadRates {
  double aes_256_gcm_bps = 0;
  double chacha20_poly1305_bps = 0;
  bool operator==(const AeadRates&) const = default;
};
AeadRates aead_rates_from_report(const BenchReport& report);

HwCeilings hw_ceilings_from_report(const BenchReport& report);

}  // namespace quarn
