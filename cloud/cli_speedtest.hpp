#pragma once
// The command line's cloud speed test: a fixed payload of `mb` MiB (a file extended to its size,
// never held in memory) moved over one stream and N streams each way, plus one QUIC upload when
// the client has QUIC on, each leg timed whole. The objects are deleted by name afterwards and the
// figures stored as the hub's speed record.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/store.hpp"

namespace quarn::cloud {

struct CloudSpeedtestReport {
  std::optional<double> quic_up_bps;  // only when the upload went over the QUIC plane
  std::uint64_t mb = 0;               // as asked, 0 included
  double single_up_bps = 0;
  double parallel_up_bps = 0;
  double single_down_bps = 0;
  double parallel_down_bps = 0;
  std::optional<std::string> protocol;  // the HTTPS lane's label
  std::uint32_t parallel = 0;           // the streams the parallel legs ran
};

// The figures and whether storing them as the hub's record worked; the figures are the caller's
// either way.
struct CloudSpeedtestOutcome {
  CloudSpeedtestReport report;
  Result<void> stored;
};

// Streams within 1..=16; `mb` 0 moves 1 MiB. A failed leg stores nothing and leaves the earlier
// record; the objects made so far and the scratch folder go whatever happened.
boost::asio::awaitable<CloudResult<CloudSpeedtestOutcome>> run_cli_cloud_speedtest(const CloudClient& client,
                                                                                   std::uint64_t mb,
                                                                                   std::uint32_t parallel);

}  // namespace quarn::cloud
