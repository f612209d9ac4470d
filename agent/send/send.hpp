#pragma once
// The sending side of one connected session: the security-code gate, the plan-limit filter, the
// first catalog on the control stream, and then serving the receiver's selections, speed tests and
// address notes until the receiver goes away. The per-file send loop, the catalog-update task and
// the speed-test stream writer are reached through `SenderHooks`, so the session logic stands on
// its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/control/control_send.hpp"
#include "agent/report/progress.hpp"
#include "agent/session/sas.hpp"
#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "core/manifest.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// How long a selected file that is still being hashed is waited for.
inline constexpr std::chrono::milliseconds READY_WAIT{30'000};
// Local checks (invitation requests, address note) while waiting for the receiver.
inline constexpr std::chrono::milliseconds LOCAL_WATCH_PERIOD{200};
inline constexpr std::uint64_t SPEED_TEST_MAX_BYTES = 1ull << 30;
inline constexpr std::int64_t SPEED_TEST_MAX_STREAMS = 16;

// The parts of an established session the sender uses.
struct SenderSession {
  std::shared_ptr<const DataConn> conn;
  std::string sas;
  std::string peer_fingerprint;
  std::optional<std::string> identity_binding;
  std::uint8_t role = 0;  // 0 sender, 1 receiver
  bool relayed = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  std::uint8_t transport_kind = 0;
};

// Sender flags the front ends share with the session besides the progress meter.
struct SenderFlags {
  std::atomic<bool> invite_requested{false};        // set by the front end, consumed by one invitation
  std::atomic<std::uint64_t> catalog_sends{0};      // batches that sent the whole catalog
  std::atomic<std::uint64_t> selections_done{0};    // batches that delivered every selected file
};

// Filled and read by the per-file send loop during one selection; made empty per selection.
struct BatchList {
  std::mutex mutex;
  std::vector<std::uint64_t> indices;
};

struct LinkTable;     // agent/send/send_file.hpp
class ControlReads;  // agent/control/control_reads.hpp

// One call of the per-file send loop.
struct FileSend {
  FileManifest manifest;
  std::shared_ptr<const ChunkReader> source;
  std::uint64_t index = 0;
  std::uint32_t streams = 8;
  std::string transfer_id;
  std::uint8_t codec = 0;  // 0 none, 1 zstd, 2 lz4
  std::uint8_t level = 0;  // compression level preset 0..2
  bool redial = false;
  bool cv = false;
  bool fec = false;
  std::shared_ptr<const DataConn> conn;
  DataStream* control_send = nullptr;
  DataRecvStream* control_recv = nullptr;
  // Owner of control_recv, for a file that makes its own control reads.
  std::shared_ptr<DataRecvStream> control_reader;
  // The one reader of the control stream, shared with the session loop; when empty the file makes
  // its own over control_reader (or control_recv).
  std::shared_ptr<ControlReads> control_reads;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<BatchList> batch;
  std::shared_ptr<LinkTable> links;                       // the session's per-subflow statistics
  std::shared_ptr<const std::vector<Hash32>> chunk_cvs;  // the chaining-value layer, when computed
  // The file's diagnostic lines (QUARN_DEBUG_MC, QUARN_DEBUG_COMPRESS) for the user; empty: dropped.
  LineSink notice;
};

// Sends the whole catalog as one kind-6 frame on a fresh unidirectional stream after every change
// of the offer (a burst while one is written gives one more), until the connection closes or a
// stream cannot be opened. Nothing is sent for the state at the start. The sender's
// catalog_updates hook for an offer that can change while a receiver is connected.
boost::asio::awaitable<void> catalog_update_pusher(std::string transfer_id, std::shared_ptr<const DataConn> conn,
                                                   std::shared_ptr<SharedCatalog> catalog);

struct SenderHooks {
  // Sends one file; ErrorKind::Paused when the receiver paused (the batch stops, the session goes
  // on). Empty: send_file_blocks.
  std::function<boost::asio::awaitable<Result<void>>(FileSend)> send_file;
  // Runs until the connection ends; aborted when the session ends.
  std::function<boost::asio::awaitable<void>(std::string transfer_id, std::shared_ptr<const DataConn>,
                                              std::shared_ptr<SharedCatalog>)>
      catalog_updates;
  // Writes `share` test bytes on the stream, then finishes it.
  std::function<boost::asio::awaitable<void>(BiStream, std::uint64_t share, std::shared_ptr<ProgressMeter>)>
      speed_test_writer;
};

struct SenderArgs {
  SenderSession session;
  std::shared_ptr<SharedCatalog> catalog;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<SenderFlags> flags;
  // This session's own count of selections delivered whole, beside the shared flags' (a fan-out
  // receiver's row keeps its finished state after the meter is cleared); none: not kept.
  std::shared_ptr<std::atomic<std::uint64_t>> delivered;
  std::string room_code;
  std::uint8_t codec_preference = 0;  // 0 none, 1 zstd, 2 lz4
  std::uint8_t level_preset = 0;
  SenderHooks hooks;
  std::chrono::milliseconds ready_wait = READY_WAIT;
  // This session's security-code step (its job's): true when the transfer may go on; none: nobody
  // to ask, so the session goes on only where `security` and the peer need no confirmation.
  SasHandler confirm;
  SecurityOptions security;
  // Given the session's control writer once the control stream is open; empty: nobody.
  ControlPublisher publish_control;
};

// Whether a file's failure stops the batch but keeps the session waiting for the receiver's next
// selection: a pause, or a broken path to a mobile peer, which comes back into the same session.
bool batch_waits_for_peer(const Error& failure, bool peer_mobile);

// Success when the receiver ended the session normally, else the failure the session ended with.
boost::asio::awaitable<Result<void>> run_sender(SenderArgs args);

// --- Pieces of the session, exposed for their callers and tests.

// 32 lowercase hex digits from the process's CSPRNG.
std::string new_transfer_id();

struct NegotiatedOptions {
  std::uint8_t codec = 0;
  bool redial = false;
  bool cv = false;
  bool fec = false;
  bool st_invite = false;
};
// `features` must already be without the hub-disabled words.
NegotiatedOptions negotiate_options(const std::vector<std::string>& features, std::uint8_t codec_preference,
                                    bool fec_switch, bool relayed);

// Catalog indices to send in order, or none when an index lies outside 0..n-1.
std::optional<std::vector<std::uint64_t>> selection_order(bool all, const std::vector<std::int64_t>& indices,
                                                          std::size_t n);

struct SpeedTestPlan {
  std::uint64_t size = 0;
  std::vector<std::uint64_t> shares;
};
SpeedTestPlan plan_speed_test(std::int64_t size, std::int64_t streams);


}  // namespace quarn
