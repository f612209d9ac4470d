#pragma once
// Forward error correction for whole files: every chunk the receiver lacks travels as RaptorQ
// encoding symbols, one per unreliable QUIC datagram, and the control stream carries `Ack`,
// `FecNack` and `Done`. This header holds the coding parameters, the two wire formats only this
// path uses (the FEC datagram and `FecNack`), the blocking encode tasks, and both ends' loops.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/report/progress.hpp"
#include "core/chunk_file.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"
#include "core/raptorq/codec.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

class ControlReads;  // agent/control/control_reads.hpp
class QuicConnection;

using FileNonce = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t FEC_MARKER = 0xFD;
inline constexpr std::size_t FEC_HEADER_LEN = 29;
inline constexpr std::size_t FEC_DATAGRAM_LEN = FEC_HEADER_LEN + raptorq::SYMBOL_SIZE;  // 1053
inline constexpr std::uint32_t DEFAULT_FEC_OVERHEAD = 2;
inline constexpr std::uint32_t FEC_WINDOW = 3;        // chunks sent beyond the acknowledged ones
inline constexpr std::uint32_t FEC_MAX_WORKERS = 4;
inline constexpr std::size_t FEC_NACK_MAX_ENTRIES = 64;
inline constexpr std::uint32_t FEC_NACK_MAX_COUNT = 4096;
inline constexpr std::size_t FEC_MAX_DECODERS = 16;
inline constexpr std::chrono::milliseconds FEC_NACK_PERIOD{300};

// --- Settings and parameters.

// An unsigned 32-bit decimal, trimmed, with an optional leading "+"; anything else gives `fallback`.
std::uint32_t fec_setting_from(std::optional<std::string_view> value, std::uint32_t fallback);
// QUARN_FEC_OVERHEAD (percent, default 2) and QUARN_TEST_FEC_DROP_EVERY (default 0).
std::uint32_t fec_overhead_from_env();
std::uint32_t fec_drop_every_from_env();
// Repair symbols per chunk: max(2, floor(Kc * overhead / 100)), Kc the symbols of a full chunk.
std::uint32_t fec_repair_count(std::uint64_t chunk_size, std::uint32_t overhead);
// Length of chunk `index` of a file (the last one is shorter; 0 past the end).
std::uint64_t fec_chunk_length(const FileManifest& manifest, std::uint64_t index);
// The receiver's symbol budget for a chunk of `length` bytes: 2 * K + 64.
std::uint64_t fec_symbol_budget(std::uint64_t length);

// --- How much repair to send and to ask for.

// Datagrams of other chunks after which a chunk that got none of them is taken to be sent in full:
// it is asked for what it lacks at once instead of at the next stalled tick.
inline constexpr std::uint64_t FEC_QUIET_DATAGRAMS = 256;

// The symbols a FecNack asks for a chunk whose blocks still lack `missing` symbols each, at a loss
// of `loss` (a fraction). The sender gives each block ceil(count / Z) new repair symbols, so the
// count is Z times what the block that lacks most needs to get through that loss (with room for its
// spread and two to spare); at least 4, at most 4096.
std::uint32_t fec_nack_count(std::span<const std::uint32_t> missing, double loss);

// The loss a chunk's blocks show: 1 - distinct symbols over the symbol ids up to the highest one
// each block has seen (ids are sent in order); 0 before any symbol.
double fec_seen_loss(std::span<const std::uint32_t> received, std::span<const std::uint32_t> id_tops);

// The sender's repair symbols per block on first sendings beyond the file's R: raised to what a
// FecNack showed one chunk lacked in all, eased off by a 32nd per chunk sent, and at most a quarter
// of a block, so a steady loss is mostly covered without waiting for FecNacks.
class FecRepairGauge {
 public:
  // The repair count to encode chunk `index` with, remembered for that chunk's FecNacks.
  std::uint32_t first_sending(std::uint64_t index, std::uint32_t repairs, const raptorq::ObjectParams& params);
  // A FecNack asked `count` more symbols of chunk `index` (of `blocks` blocks).
  void on_nack(std::uint64_t index, std::uint32_t count, std::uint32_t blocks, std::uint32_t block_symbols);
  double extra() const { return extra_; }

 private:
  struct Chunk {
    std::uint32_t sent_extra = 0;  // per block, on the first sending
    std::uint32_t asked = 0;       // per block, by FecNacks since
  };
  std::mutex mutex_;
  double extra_ = 0;
  std::unordered_map<std::uint64_t, Chunk> chunks_;
};

// --- The FEC datagram: 0xFD, the file nonce, the chunk index (64-bit), SBN, 24-bit ESI, symbol.

std::vector<std::uint8_t> encode_fec_datagram(const FileNonce& nonce, std::uint64_t index, const raptorq::Packet& packet);

struct FecDatagram {
  std::uint64_t index = 0;
  std::uint8_t sbn = 0;
  std::uint32_t esi = 0;
  std::span<const std::uint8_t> symbol;
};
// The header checks in the receiver's order, except the journal look-up, which the caller makes
// between the index check and the length check (the outcome is the same: the datagram is dropped).
std::optional<FecDatagram> parse_fec_header(std::span<const std::uint8_t> datagram, const FileNonce& nonce,
                                            std::uint64_t chunk_count);
inline bool fec_datagram_length_ok(std::span<const std::uint8_t> datagram) {
  return datagram.size() == FEC_DATAGRAM_LEN;
}

// --- FecNack: {"chunks":[[index,count],...]} (or the array form [[[index,count],...]]).

struct FecNackEntry {
  std::uint64_t index = 0;
  std::uint32_t count = 0;
  friend bool operator==(const FecNackEntry&, const FecNackEntry&) = default;
};
struct FecNack {
  std::vector<FecNackEntry> chunks;
  friend bool operator==(const FecNack&, const FecNack&) = default;
};
std::string encode_fec_nack(const FecNack& nack);
json::JsonResult<FecNack> decode_fec_nack(std::string_view payload);

// --- Encoding tasks (blocking; run them on the blocking pool).

struct FecEncodedChunk {
  std::uint64_t length = 0;
  std::vector<raptorq::Packet> packets;  // per block: all source packets, then ceil(R / Z) repairs
};
Result<FecEncodedChunk> fec_encode_chunk(const ChunkReader& source, std::uint64_t index, std::uint32_t repairs);
// ceil(R / Z) repair packets per block from repair symbol `first` on; ids past the 24-bit limit are
// left out, so a chunk whose ids are used up gives no packets.
Result<std::vector<raptorq::Packet>> fec_repair_chunk(const ChunkReader& source, std::uint64_t index,
                                                      std::uint64_t first, std::uint32_t repairs);

// --- Sender.

// Chunks still to send, in the per-file loop's order.
struct FecWorkQueue {
  std::mutex mutex;
  std::deque<std::uint64_t> indices;
};

// Next repair symbol id per chunk, shared by the workers and the FecNack service.
struct FecRepairLedger {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> next;
};
struct FecRepairRequest {
  std::uint64_t index = 0;
  std::uint64_t first = 0;  // first repair symbol id
  std::uint32_t count = 0;
  friend bool operator==(const FecRepairRequest&, const FecRepairRequest&) = default;
};
// FecNack entries waiting for the sender's repair task, in order. A FecNack replaces what earlier
// ones still wait with for the same chunks: the receiver asks again while the answer is on its
// way, and answering every ask sent thousands of symbols it no longer needed, ahead of the Acks.
// An acknowledged chunk's asks are dropped, and later ones for it ignored.
class FecRepairAsks {
 public:
  // Its first 64 entries.
  void on_nack(const FecNack& nack);
  void on_ack(std::uint64_t index);
  bool acked(std::uint64_t index);
  std::optional<FecNackEntry> next();

 private:
  std::mutex mutex_;
  std::deque<FecNackEntry> asks_;
  std::unordered_set<std::uint64_t> acked_;
};

// What a FecNack asks for: its first 64 entries, those inside the file, counts clamped to
// 1..4096, each given repair ids after those already sent (R for a chunk not in the ledger).
std::vector<FecRepairRequest> plan_fec_repairs(const FecNack& nack, std::uint64_t chunk_count, std::uint32_t repairs,
                                               FecRepairLedger& ledger);

// Paces the batch as one amount, then sends the datagrams in order; when drop_every > 0 every
// drop_every-th datagram of the batch is skipped, and once `stop` (when given) says so the rest of
// the batch is left unsent. With `ahead` (repairs) they go before the datagrams waiting in the
// connection's buffer. Fails with "fec send: ...".
boost::asio::awaitable<Result<void>> send_fec_datagrams(std::uint64_t index, std::uint32_t drop_every,
                                                        std::shared_ptr<QuicConnection> conn,
                                                        std::shared_ptr<ProgressMeter> meter, FileNonce nonce,
                                                        std::vector<raptorq::Packet> packets,
                                                        std::function<bool()> stop = {}, bool ahead = false);

struct FecSendArgs {
  FileNonce nonce{};
  std::uint32_t workers = 1;
  std::shared_ptr<QuicConnection> conn;
  FileManifest manifest;
  std::shared_ptr<const ChunkReader> source;
  std::shared_ptr<FecWorkQueue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
  std::shared_ptr<ProgressMeter> meter;
  std::shared_ptr<DataRecvStream> control_recv;
  std::shared_ptr<ControlReads> control_reads;  // the control stream's one reader; made over control_recv when empty
};
// Sends one file; success once the receiver's `Done` says ok, else the failure (ErrorKind::Paused
// when the receiver paused). Workers still running are stopped on every way out. When it ends on a
// worker's or a repair's failure, a control-frame read still outstanding (or the frame it brought)
// is left to the next turn at `control_reads`.
boost::asio::awaitable<Result<void>> run_fec_sender(FecSendArgs args);

// --- Receiver.

// Where decoded chunks go: the resume journal, the claim set and the sink's writer of the file.
class FecChunkStore {
 public:
  virtual ~FecChunkStore() = default;
  virtual bool is_done(std::uint64_t index) = 0;
  virtual std::uint64_t done_count() = 0;
  virtual bool complete() = 0;
  // False when the chunk is done or another writer holds it.
  virtual bool claim(std::uint64_t index) = 0;
  virtual void release(std::uint64_t index) = 0;
};

struct FecWriteTimes {
  std::uint64_t cv_ns = 0;     // chaining value of the chunk
  std::uint64_t write_ns = 0;  // write plus the journal mark
};
struct FecFailure {
  std::string code;
  std::string message;
  friend bool operator==(const FecFailure&, const FecFailure&) = default;
};

// Datagrams for one file, and the ticks of the 300 ms interval; tests script both.
class FecDatagramSource {
 public:
  virtual ~FecDatagramSource() = default;
  // The next datagram, or the error once the plane is closed.
  virtual boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read() = 0;
  // The datagrams ready now, up to `max`, once at least one is; a source that can gives a reader
  // for which `wanted` says no as it wakes nothing (the default reads one, as read() does).
  virtual boost::asio::awaitable<Result<std::vector<std::vector<std::uint8_t>>>> read_some(
      std::size_t max, std::function<bool()> wanted);
};

struct FecReceiveArgs {
  std::chrono::seconds idle_timeout{90};
  FileManifest manifest;
  FileNonce nonce{};
  std::uint64_t stop_after = 0;  // test hook: end after this many done chunks (0: off)
  std::shared_ptr<FecDatagramSource> datagrams;
  std::shared_ptr<FecChunkStore> store;
  // Blocking: writes the chunk, stores its chaining value, marks it done; or (code, message).
  std::function<std::expected<FecWriteTimes, FecFailure>(std::uint64_t index, std::vector<std::uint8_t> data)> write_chunk;
  // Sends one control frame under the control sender's lock; failures are ignored.
  std::function<boost::asio::awaitable<void>(std::uint8_t kind, std::string body)> send_control;
  std::shared_ptr<ProgressMeter> meter;
  // Completes when the user pauses (or the pause channel closes). It may outlive the call: its
  // completion after the call ended is ignored, so it must hold only what it shares.
  std::function<boost::asio::awaitable<void>()> wait_pause;
  // The 300 ms interval (the first tick comes at once) and the idle clock; tests replace both.
  std::function<boost::asio::awaitable<void>()> next_tick;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Datagrams read ahead of the decoder at most (the rest wait in the connection's buffer).
  std::size_t queue_depth = 256;
  // Serve ready datagrams before ticks and pauses instead of in a random order (tests).
  bool datagrams_first = false;
  // Called after each tick has been handled (tests).
  std::function<void()> tick_handled;
};

struct FecReceiveResult {
  bool paused = false;
  std::optional<FecFailure> failure;  // the error slot's content when the call ended on an error
};
boost::asio::awaitable<FecReceiveResult> run_fec_receiver(FecReceiveArgs args);

// The datagram plane of a QUIC connection as a datagram source, read a burst at a time. The
// receiver's reader of it ends at the first wake-up (a datagram or the connection's end) after the
// call returned, taking nothing: those datagrams stay for the next file's reader.
std::shared_ptr<FecDatagramSource> quic_datagram_source(std::shared_ptr<QuicConnection> conn);

}  // namespace quarn
