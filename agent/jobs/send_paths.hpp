#pragma once
// One send attempt of the command-line program over an established session: scan and hash the
// offered paths, refuse what the plan does not allow, offer the catalog, check the receiver's
// selection, send each chosen file through the engine's per-file sender, serve the receiver's
// further selections while some offered file was not asked for yet and it keeps its side open,
// and end with the bottleneck verdict, the interface hint and the ledger's transfer row.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/control/control_records.hpp"
#include "agent/jobs/offer_hash.hpp"
#include "agent/jobs/transfer_abort.hpp"
#include "agent/ledger/ledger_writer.hpp"
#include "agent/report/progress.hpp"
#include "agent/send/compression_choice.hpp"
#include "agent/send/send.hpp"
#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "nat/session_records.hpp"

namespace quarn {

// The three end-of-transfer calls, behind one interface so a test can record them.
class TransferReport {
 public:
  virtual ~TransferReport() = default;
  // `route_label` is the ledger's label of the session's route.
  virtual ledger::Bottleneck report_bottleneck(ProgressMeter& meter, bool sending, double elapsed_secs,
                                               std::string_view route_label) = 0;
  virtual void nic_hint(ProgressMeter& meter, bool applies, bool direct) = 0;
  virtual void record_transfer(const LedgerRoute& route, const ProgressMeter& meter, TransferSummary summary) = 0;
};
// The diagnostics ledger's own.
std::shared_ptr<TransferReport> ledger_transfer_report();

struct SendPathsOptions {
  // Sends one file; empty: send_file_blocks.
  std::function<boost::asio::awaitable<Result<void>>(FileSend)> send_file;
  std::shared_ptr<TransferReport> report;  // null: the ledger's
  HashOfferOptions hashing;
  // The job's abort: the attempt publishes its session there, so a cancel reaches the receiver.
  std::shared_ptr<TransferAbort> abort;
  // Each file's diagnostic lines for the user; empty: dropped.
  LineSink notice;
  // The offer's web seeds, by the key web_seed_key gives; empty: none.
  WebSeedTable web_seeds;
};

// The catalog indices to send, ascending without repeats: all of them with `all`, else the listed
// ones; "index {i} out of range 0..{n}" (Invalid) for the first that is not below n.
Result<std::vector<std::uint32_t>> validate_selection(const Select& select, std::size_t n);

// Success (also when the receiver selected nothing), or the attempt's failure. The scan and the
// hashing run on the blocking pool; the task waits for them without holding its thread.
boost::asio::awaitable<Result<void>> send_paths(std::vector<std::filesystem::path> paths, EstablishedSession session,
                                                std::shared_ptr<ProgressMeter> progress, CompressionChoice compression,
                                                SendPathsOptions options = {});

}  // namespace quarn
