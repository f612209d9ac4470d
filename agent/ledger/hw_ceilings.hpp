#pragma once
// The machine's measured limits that accompany ledger rows, taken from the benchmark baseline.

#include <optional>

namespace quarn {

struct HwCeilings {
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> crypto_chacha_bps;

  bool operator==(const HwCeilings&) const = default;
};

}  // namespace quarn
