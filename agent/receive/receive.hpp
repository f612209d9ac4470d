#pragma once
// The per-stream receive loop of one file: read chunk frames, skip chunks already held or being
// written by another stream, commit new ones on the blocking pool, count them in the progress meter
// and acknowledge every frame on the control stream. Protocol failures go into the file's error
// slot (the first one stays: it names the cause) and raise the file's stop flag; a stream that ends,
// stalls or fails just ends its task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/control/control_records.hpp"
#include "agent/control/control_send.hpp"
#include "agent/receive/chunk_commit.hpp"
#include "agent/report/progress.hpp"
#include "agent/sink/resume.hpp"
#include "core/async/stop_flag.hpp"
#include "core/json.hpp"
#include "signal/message.hpp"
#include "transport/data_conn.hpp"
#include "transport/frame.hpp"

namespace quarn {

// The feature words this receiver announces, without those the hub disabled, in order.
std::vector<std::string> advertised_features();
std::vector<std::string> advertised_features(const std::vector<std::string>& disabled);

// The file's error slot: the first recorded error stays.
class FileErrorSlot {
 public:
  // True when this was the first error.
  bool record(ProtoError error);
  std::optional<ProtoError> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<ProtoError> error_;
};

// Chunk indices some task of the file is committing.
struct InFlight {
  std::mutex mu;
  std::set<std::uint64_t> indices;
};

// False when the chunk is held already or another task is committing it; otherwise the caller now
// holds it and must release it when its commit ends.
bool claim_chunk(const ResumeJournal& journal, InFlight& in_flight, std::uint64_t index);
void release_chunk(InFlight& in_flight, std::uint64_t index);

struct FileStreamShared {
  std::unique_ptr<DataRecvStream> stream;
  FileManifest manifest;
  std::uint8_t codec = 0;                // 0 none (frames without a flag byte), 1 zstd, 2 lz4
  std::optional<StreamTag> stream_tag;   // checked first when present; routed streams come without
  std::shared_ptr<const ChunkDestination> destination;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<SharedControlSend> control_writer;
  std::shared_ptr<ReceivedCvs> received_cvs;
  std::shared_ptr<const std::vector<Hash32>> expected_cvs;
  std::shared_ptr<InFlight> in_flight;
  std::shared_ptr<FileErrorSlot> file_error;
  std::shared_ptr<StopFlag> stop;
  std::int64_t stop_after_chunks = 0;  // QUARN_TEST_STOP_AFTER_CHUNKS; 0 is off
  std::function<void(std::string_view)> notice;  // lines for the user; empty: dropped
};

// QUARN_TEST_STOP_AFTER_CHUNKS as a positive count, else 0.
std::int64_t stop_after_chunks_from_env();

boost::asio::awaitable<void> serve_file_stream(FileStreamShared shared);
// Starts serve_file_stream on `executor`; the future-like handle completes when the task ends.
void spawn_file_stream_task(const boost::asio::any_io_executor& executor, FileStreamShared shared,
                            std::function<void()> on_end = {});

// The disk-write rate to put in an acknowledgement at `now_ms` (a monotonic millisecond clock),
// claiming the meter's last-report time: none until more than 8 MiB were written in more than 50 ms,
// then at most once per 300 ms across every task sharing the meter.
std::optional<std::int64_t> dw_rate_to_report(ProgressMeter& meter, std::uint64_t now_ms);
// Milliseconds on a monotonic clock whose origin stays fixed while the process runs.
std::uint64_t process_mono_ms();

}  // namespace quarn
