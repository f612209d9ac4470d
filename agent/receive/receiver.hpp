#pragma once
// One file of a transfer on the receiving side: destination check, journal and partial file,
// seeding from a local copy and a web seed, the ResumeState, the chunk phase (FEC, routed streams or
// directly accepted streams), pause, verification and the Done record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/control/control_send.hpp"
#include "agent/report/progress.hpp"
#include "agent/sink/sink.hpp"
#include "agent/webseed/webseed_gate.hpp"
#include "core/manifest.hpp"
#include "transport/data_conn.hpp"
#include "transport/frame.hpp"

namespace quarn {

namespace detail {
template <class T>
class AsyncQueue;
}

// A pause request from the front end; the receiver of the current file acts on it.
struct PauseRequest {};
using PauseQueue = detail::AsyncQueue<PauseRequest>;

inline constexpr std::chrono::seconds WORKER_GRACE{5};
inline constexpr std::chrono::seconds STREAM_ACCEPT_WAIT{60};

// The receiver's waits: the grace given to workers and the wait for each direct stream. Tests
// replace `sleep` to see which waits were asked for without spending them.
struct ReceiverClock {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};
ReceiverClock steady_receiver_clock();

struct ReceiverArgs {
  std::shared_ptr<const DataConn> conn;
  std::shared_ptr<SharedControlSend> control;
  std::shared_ptr<FileSink> sink;
  FileManifest manifest;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<PauseQueue> pauses;  // may be null: no pauses
  std::optional<std::string> web_seed;
  std::shared_ptr<EjectedSeeds> ejected;
  std::shared_ptr<WebSeedGate> web_seeds;  // null: no pull
  std::uint64_t streams = 1;
  std::optional<StreamTag> nonce;
  std::uint8_t codec = 0;  // 0 none, 1 zstd, 2 lz4
  bool cv = false;
  bool fec = false;
  // The sender's chaining values, one per chunk; none on paths that do not receive them.
  std::shared_ptr<const std::vector<Hash32>> cv_layer;
  // The sender answers a reported mismatch (FEATURE_SKIP_CHANGED): a root that does not match is
  // reported by the Done record alone, so that the answer is the next frame the sender reads.
  bool mismatch_answered = false;
  ReceiverClock clock;  // empty: real time
  // Lines for the user (a journal that could not be saved, a resume, a stalled stream); empty:
  // dropped.
  std::function<void(std::string_view)> notice;
};

// Writes one control frame while holding the control stream's lock.
boost::asio::awaitable<IoResult<void>> write_control_frame(SharedControlSend& control, std::uint8_t kind,
                                                           std::string body);

// The final path of the stored file, or the failure; ErrorKind::Paused when the user paused, and the
// wire kind HashMismatch when a chunk or the whole file did not match what the sender announced.
boost::asio::awaitable<Result<std::filesystem::path>> run_receiver(ReceiverArgs args);

// The ResumeState body: {"haveBitmap": base64 of the bitmap with `seeded` cleared, or null when no
// bit is left}.
std::string resume_state_body(std::optional<std::vector<std::uint8_t>> bitmap, const std::vector<std::uint64_t>& seeded);

// Removes what a file that will not be finished left on disk: its partial file and resume journal.
Result<void> drop_partial_file(FileSink& sink, const FileManifest& manifest);

// "bad_manifest: invalid relative path" / "bad_manifest: invalid file name" when the manifest's
// destination is not a safe relative path.
Result<PathComponents> destination_components(const FileManifest& manifest);

}  // namespace quarn
