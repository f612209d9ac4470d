#include "cloud/transfer_report.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "cloud/dispatch.hpp"
#include "cloud/folder.hpp"
#include "cloud/zip_download.hpp"
#include "core/runtime.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

TransferReport::TransferReport(TransferListener listener) : listener_(std::move(listener)) {}

void TransferReport::emit(const jobs::JobEvent& event) {
  reporter_.emit(event);
  if (listener_) listener_(event, reporter_.board());
}

void TransferReport::set_total(std::uint64_t total) {
  std::lock_guard lock(mutex_);
  total_ = total;
}

void TransferReport::progress(std::uint64_t file_done, std::uint64_t file_total) {
  jobs::Progress p;
  {
    std::lock_guard lock(mutex_);
    file_bytes_ = std::max({file_bytes_, file_done, file_total});
    p.done_bytes = done_before_ + file_done;
    p.total_bytes = total_ != 0 ? total_ : (file_total != 0 ? done_before_ + file_total : 0);
    p.file = file_;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  p.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The average since the start: the one rate a bar of the whole transfer means.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  p.bytes_per_sec = static_cast<double>(p.done_bytes) / seconds;
  emit(p);
}

void TransferReport::file_started(std::string name) {
  {
    std::lock_guard lock(mutex_);
    file_ = name;
    file_bytes_ = 0;
  }
  emit(jobs::FileStarted{std::move(name)});
}

void TransferReport::file_done(std::string name, std::string path, std::optional<std::uint64_t> bytes) {
  std::uint64_t moved = 0;
  {
    std::lock_guard lock(mutex_);
    moved = bytes.value_or(file_bytes_);
    done_before_ += moved;
    file_bytes_ = 0;
  }
  emit(jobs::FileDone{std::move(name), std::move(path), moved});
}

void TransferReport::finish(Result<void> result) { emit(jobs::Finished{std::move(result)}); }

std::shared_ptr<const UploadProgress> TransferReport::upload_callback() {
  return std::make_shared<const UploadProgress>(
      [self = shared_from_this()](std::uint64_t done, std::uint64_t total) { self->progress(done, total); });
}

ProgressFn TransferReport::download_callback() {
  return std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [self = shared_from_this()](std::uint64_t done, std::uint64_t total) { self->progress(done, total); });
}

asio::awaitable<CloudResult<void>> upload_file_reported(std::shared_ptr<TransferReport> report, std::string path,
                                                        std::string remote_path, CloudClient client) {
  report->file_started(remote_path);
  auto sending = dispatch_upload(report->upload_callback(), std::move(path), remote_path, client);
  CloudResult<void> sent = co_await std::move(sending);
  if (sent) report->file_done(std::move(remote_path), {});
  co_return sent;
}

asio::awaitable<CloudResult<std::uint64_t>> upload_folder_reported(std::shared_ptr<TransferReport> report,
                                                                   std::string path, std::string remote_folder,
                                                                   CloudClient client) {
  auto files = std::make_shared<Result<std::vector<UploadFile>>>(std::unexpected(Error{}));
  auto walking = run_blocking([files, path] { *files = collect_upload_files(path); });
  const Result<void> walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(CloudError::from(walked.error(), fmt::format("read {}", path)));
  // The walk's own failure already reads "read <folder>: <cause>".
  if (!*files) co_return std::unexpected(CloudError::from(files->error()));
  std::uint64_t total = 0;
  for (const UploadFile& f : **files) total += f.size;
  report->set_total(total);
  for (const UploadFile& f : **files) {
    std::string remote = fmt::format("{}/{}", remote_folder, f.relative);
    report->file_started(remote);
    auto sending = dispatch_upload(report->upload_callback(), f.full_path.native(), remote, client);
    const CloudResult<void> sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    report->file_done(std::move(remote), {}, f.size);
  }
  report->progress(0, 0);
  co_return (*files)->size();
}

asio::awaitable<CloudResult<void>> download_file_reported(std::shared_ptr<TransferReport> report,
                                                          std::string cloud_path, std::filesystem::path dest,
                                                          CloudClient client) {
  report->file_started(cloud_path);
  auto fetching = download_to_path(report->download_callback(), cloud_path, dest, client);
  CloudResult<void> fetched = co_await std::move(fetching);
  if (fetched) report->file_done(std::move(cloud_path), dest.string());
  co_return fetched;
}

asio::awaitable<CloudResult<std::uint64_t>> download_zip_reported(std::shared_ptr<TransferReport> report,
                                                                  std::string cloud_path, std::filesystem::path dest,
                                                                  CloudClient client) {
  report->file_started(cloud_path);
  auto fetching = download_zip(client, cloud_path, dest, report->download_callback());
  CloudResult<std::uint64_t> fetched = co_await std::move(fetching);
  if (fetched) report->file_done(std::move(cloud_path), dest.string(), *fetched);
  co_return fetched;
}

}  // namespace quarn::cloud
