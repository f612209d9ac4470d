#pragma once
// A cloud upload or download reporting the way every long job does: the bytes moved as Progress
// events, each file as FileStarted and FileDone, the end as Finished, each kept on the job's board
// as it goes so a front end reads the snapshot or listens to the events. The operations below move
// one file, one folder or one zip archive and report through one TransferReport; a front end
// reports a folder of its own walk file by file through the same report, which counts the bytes of
// the files done before the current one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/download.hpp"
#include "cloud/error.hpp"
#include "cloud/upload.hpp"
#include "core/jobs/job_handle.hpp"

namespace quarn::cloud {

// Hears each event once the board holds it, on the thread that moved the bytes; the board is the
// report's, so a listener reads the snapshot the event made (the files done at Finished).
using TransferListener = std::function<void(const jobs::JobEvent& event, const jobs::JobBoard& board)>;

// Made with std::make_shared: the callbacks it hands the hub client hold it.
class TransferReport : public std::enable_shared_from_this<TransferReport> {
 public:
  explicit TransferReport(TransferListener listener = {});
  TransferReport(const TransferReport&) = delete;
  TransferReport& operator=(const TransferReport&) = delete;

  // The bytes of the whole transfer, once known (a folder's after its walk); 0 while unknown.
  void set_total(std::uint64_t total);
  // Bytes of the current file so far and its own size (0 while unknown); the report adds the
  // files done before and, while no whole total is set, reports the file's size as the total.
  void progress(std::uint64_t file_done, std::uint64_t file_total);
  void file_started(std::string name);
  // The file moved: its bytes (the most its progress reported, when not given) join the done count
  // the next file's progress starts from.
  void file_done(std::string name, std::string path, std::optional<std::uint64_t> bytes = std::nullopt);
  void finish(Result<void> result);

  // The callbacks the hub client's operations take, feeding progress().
  std::shared_ptr<const UploadProgress> upload_callback();
  ProgressFn download_callback();

  jobs::JobSnapshot snapshot() const { return reporter_.board().snapshot(); }

 private:
  void emit(const jobs::JobEvent& event);

  TransferListener listener_;
  jobs::JobReporter reporter_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mutex_;  // the counts below; progress may come from the parallel parts' threads
  std::uint64_t done_before_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t file_bytes_ = 0;  // the current file's, as its progress reported them
  std::string file_;
};

// One local file to `remote_path` through dispatch_upload: FileStarted, its bytes, FileDone.
boost::asio::awaitable<CloudResult<void>> upload_file_reported(std::shared_ptr<TransferReport> report,
                                                               std::string path, std::string remote_path,
                                                               CloudClient client);

// Every file below the local folder `path` to "<remote_folder>/<relative path>", one bar for the
// tree (the total known after the walk), stopping at the first file that fails and keeping the
// ones before. The number of files sent.
boost::asio::awaitable<CloudResult<std::uint64_t>> upload_folder_reported(std::shared_ptr<TransferReport> report,
                                                                          std::string path, std::string remote_folder,
                                                                          CloudClient client);

// The cloud file `cloud_path` into `dest` through download_to_path: FileStarted, its bytes,
// FileDone with `dest`.
boost::asio::awaitable<CloudResult<void>> download_file_reported(std::shared_ptr<TransferReport> report,
                                                                 std::string cloud_path, std::filesystem::path dest,
                                                                 CloudClient client);

// The cloud folder `cloud_path` as one zip archive into `dest` through download_zip; the archive's
// size.
boost::asio::awaitable<CloudResult<std::uint64_t>> download_zip_reported(std::shared_ptr<TransferReport> report,
                                                                         std::string cloud_path,
                                                                         std::filesystem::path dest,
                                                                         CloudClient client);

}  // namespace quarn::cloud
