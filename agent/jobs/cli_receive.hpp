#pragma once
// One receive attempt of the command-line program over an established session: the control
// stream, the sender's catalog and its checks, the selection (sent as explicit indices), then each
// chosen file in ascending order (its Hello, the chaining-value layer, the web-seed choice and the
// engine's per-file receiver; a file the host passes over fails the attempt once the others are in,
// and the host's catalog updates end the wait as soon as its offer holds none of those still awaited),
// the end-of-transfer advice and ledger row, a bounded wait for the sender to finish, and the
// delivery receipt. The reconnect driver around it calls it once per connection with the same
// finished-files map, so a later attempt skips what is stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/peer_records.hpp"
#include "agent/jobs/selection.hpp"
#include "agent/jobs/transfer_abort.hpp"
#include "agent/ledger/ledger_writer.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/receiver.hpp"
#include "agent/report/progress.hpp"
#include "agent/report/receipt.hpp"
#include "agent/sink/sink.hpp"
#include "agent/webseed/webseed_gate.hpp"
#include "core/jobs/job_events.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// How long the sender gets to finish its side of the control stream after the last file.
inline constexpr std::chrono::seconds CONTROL_DRAIN_WAIT{5};

// The parts of the established session a receive attempt reads.
struct CliReceiveSession {
  std::shared_ptr<const DataConn> conn;
  std::string sas;
  std::string peer_fingerprint;
  std::uint8_t transport = 0;  // 0 automatic, 1 QUIC, 2 TLS over TCP
  LedgerRoute route;           // route label and flags for the ledger row and the interface hint
};

// Given the catalog's files, the indices to receive (any order; repeats and indices past the
// catalog are dropped). Runs on the attempt's task.
using SelectStep = std::function<boost::asio::awaitable<std::vector<std::uint32_t>>(std::vector<FileManifest>)>;
// The two steps of the command line bound to their cells and the front end's terminal.
SelectStep files_select_step(std::shared_ptr<SavedSelection> saved, SelectMode mode,
                             std::shared_ptr<FinishedFiles> finished, SelectionTerminal terminal = {});
SelectStep all_files_select_step(std::shared_ptr<SavedSelection> saved, std::shared_ptr<FinishedFiles> finished,
                                 SelectionTerminal terminal = {});

struct CliReceiveOptions {
  std::shared_ptr<WebSeedGate> web_seeds;        // null: the HTTP seed client
  std::optional<std::string> web_seed_override;  // `recv --web-seed`, for a one-file receive
  // The bounded wait for the sender's finish after the last file; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> drain_sleep;
  // How long each selected file's Hello may take before the file is taken as passed over by the
  // host, and the wait itself; empty: a timer.
  std::chrono::milliseconds hello_wait = HELLO_WAIT;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> hello_sleep;
  std::function<void(std::string_view)> print;   // one line for the user without its break; empty: dropped
  // Given the catalog's files, an error text when the user's selection cannot be met; the sender is
  // then told (bad_selection) and the attempt ends with that text.
  std::function<std::optional<std::string>(const std::vector<FileManifest>&)> check_selection;
  // The job's abort: the attempt publishes its session there, so a cancel reaches the sender.
  std::shared_ptr<TransferAbort> abort;
  // Each file once it is stored and verified, in receive order; called inline.
  std::function<void(const jobs::FileDone&)> on_file_done;
};

// The saved paths in receive order (empty when nothing was selected), or the attempt's failure.
boost::asio::awaitable<Result<std::vector<std::string>>> cli_receive_loop(
    CliReceiveSession session, std::shared_ptr<FileSink> sink, SelectStep select,
    std::shared_ptr<FinishedFiles> finished, std::shared_ptr<ProgressMeter> progress, CliReceiveOptions options = {});

// The web seed file `index` may use: its trimmed catalog URL, else (with exactly one file selected)
// the override; a target the gate refuses is dropped with a notice naming only its scheme and host.
boost::asio::awaitable<std::optional<std::string>> web_seed_for_file(
    const Catalog& catalog, std::uint32_t index, std::size_t selected_count,
    const std::optional<std::string>& override_url, WebSeedGate& gate,
    const std::function<void(std::string_view)>& print);

// "scheme://host" of a URL for notices (no user, port, path or query), made safe for a terminal.
std::string seed_notice_target(std::string_view url);

}  // namespace quarn
