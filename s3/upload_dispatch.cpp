/*
 * Sends a local file, or the files of a folder, to an opened storage connection. A single file
 * takes one of three routes: over lanes for an S3 client with source addresses, through the Drive
 * client, or into the object store as one put or a multipart upload by size. A folder is listed
 * first, its keys and byte total are worked out, and then a set of workers share the list and send
 * each file through that same choice of route. Blocking file access runs through spawn_blocking,
 * and failures travel back as Result values.
 */
#include "core/on_strand.hpp"
#include "s3/upload_dispatch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>


#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "core/async/stop_flag.hpp"
#include "core/on_one_thread.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "s3/detail/all_of.hpp"
#include "s3/endpoint.hpp"
#include "s3/multipart.hpp"
#include "s3/transfer_settings.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

// The descriptor is shared so that each read handed to spawn_blocking can hold it open for itself.
struct OpenedFile {
  std::shared_ptr<UniqueFd> fd;
  std::uint64_t size = 0;
};

// The size is taken from the open descriptor, not the path, so it belongs to the file being read
// even if the path is replaced meanwhile.
Result<OpenedFile> open_local(const std::filesystem::path& local) {
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, fmt::format("open {}: {}", local.string(), std::strerror(errno)));
  // Ownership starts before fstat, so the error return below closes the descriptor too.
  OpenedFile out{std::make_shared<UniqueFd>(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrorKind::Io, fmt::format("open {}: {}", local.string(), std::strerror(errno)));
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// Exactly `n` bytes at `offset`; a file that ends sooner has shrunk since its size was read.
Result<std::string> read_exactly(int fd, const std::filesystem::path& local, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    // pread takes its own offset and leaves the file position alone, and a short read just
    // continues where it stopped. With n = 0 the loop is skipped and an empty string returns,
    // which is how an empty file is read.
    const ssize_t got = ::pread(fd, out.data() + have, n - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(ErrorKind::Io, fmt::format("read {}: {}", local.string(), std::strerror(errno)));
    if (got == 0) return fail(ErrorKind::Io, fmt::format("read {}: file shrank while uploading", local.string()));
    have += static_cast<std::size_t>(got);
  }
  return out;
}

asio::awaitable<Result<void>> store_upload(std::shared_ptr<ObjectStore> store, std::filesystem::path local,
                                           std::string key, StorageProgress progress) {
  // Named, not temporaries: g++ 12 destroys temporaries inside a coroutine's full expression twice.
  auto open = [local] { return open_local(local); };
  auto opened = co_await spawn_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::uint64_t size = opened->size;
  auto fd = opened->fd;
  // The limit itself still goes as one put, with the whole file in memory; above it only one piece
  // is read at a time.
  if (size <= STORE_SINGLE_PUT_BYTES) {
    auto read = [fd, local, size] { return read_exactly(fd->get(), local, 0, size); };
    auto bytes = co_await spawn_blocking(std::move(read));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto put = co_await store->put(key, std::move(*bytes));
    if (!put) co_return put;
    if (progress) progress(size, size);
    co_return Result<void>{};
  }
  auto writer = co_await store->start_multipart(key, STORE_PARTS_IN_FLIGHT);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  std::uint64_t done = 0;
  Result<void> failed;
  while (done < size) {
    // The last piece takes what is left: at 20 MiB with 8 MiB reads the pieces are 8, 8 and 4 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, STORE_READ_BYTES));
    auto read = [fd, local, done, n] { return read_exactly(fd->get(), local, done, n); };
    auto bytes = co_await spawn_blocking(std::move(read));
    if (!bytes) {
      failed = std::unexpected(std::move(bytes.error()));
      break;
    }
    // The next read waits for the writer to take this piece, and `done` moves only after that, so
    // progress does not run ahead of a failed write.
    auto wrote = co_await (*writer)->write(std::move(*bytes));
    if (!wrote) {
      failed = std::move(wrote);
      break;
    }
    done += n;
    if (progress) progress(done, size);
  }
  // `failed` starts out as success, so this holds only when the loop broke off with an error.
  if (!failed) {
    // Nothing half-made stays in the store: the upload is aborted before the error returns.
    co_await (*writer)->abort();
    co_return failed;
  }
  auto finished = co_await (*writer)->finish();
  if (!finished) co_return finished;
  // Repeats the full size once the store has completed the object; the report before it meant only
  // that the last piece was handed over.
  if (progress) progress(size, size);
  co_return Result<void>{};
}

// Both conditions count, since other kinds of connection may carry addresses that they do not use.
bool uses_lanes(const StorageClient& client) { return client.kind == BackendKind::S3 && !client.local_addrs.empty(); }

asio::awaitable<Result<void>> lanes_upload(const StorageClient& client, std::filesystem::path local, std::string key,
                                           StorageProgress progress) {
  LaneTransfer t;
  t.profile = client.profile;
  t.secret_key = client.secret;
  t.lanes = client.local_addrs;
  // Starts a new record in the object that copies of the client share, so whoever holds such a
  // copy can watch this transfer.
  t.counters = begin_lane_progress(*client.lanes, client.local_addrs);
  t.progress = std::move(progress);
  t.parallelism = client.parallelism;
  t.stall_limit = client.stall_limit;
  co_return co_await multipart_upload(std::move(t), std::move(local), std::move(key));
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Goes depth first and appends in directory order, which is not sorted. After an error `out` may
// hold entries already found; the caller drops them.
Result<void> walk(const std::filesystem::path& folder, const std::string& prefix, std::vector<FolderEntry>& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("read {}: {}", folder.string(), error_text(ec)));
  // A failing increment turns the iterator into the end iterator, so the loop ends as if finished
  // and the check after it is what reports the error.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // Looks at the entry itself, not at a link's target. Links are skipped before the folder test,
    // so a link back to a parent cannot cause endless recursion.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("read entry: {}", error_text(ec)));
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      auto inner = walk(path, relative, out);
      if (!inner) return inner;
      continue;
    }
    // Whatever is neither link nor folder is taken as a file, and one whose size cannot be read
    // fails the whole listing.
    const std::uintmax_t size = it->file_size(ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("read entry: {}", error_text(ec)));
    out.push_back({path, std::move(relative), static_cast<std::uint64_t>(size)});
  }
  if (ec) return fail(ErrorKind::Io, fmt::format("read entry: {}", error_text(ec)));
  return {};
}

// Bytes of many files as one count: each file's reports add what they moved past its last one,
// and the sum goes out one report at a time.
struct FolderProgress {
  // Guards `done` and is held during the report call, so reports do not overlap and their sums do
  // not go down. The report must not take this lock again.
  std::mutex mutex;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  StorageProgress report;
};

StorageProgress file_progress(std::shared_ptr<FolderProgress> shared) {
  // One counter per file, shared by copies of the callback. Reports of 8, 16, 20 and 20 MiB add 8,
  // 8, 4 and 0 MiB to the folder's sum.
  auto last = std::make_shared<std::uint64_t>(0);
  return [shared = std::move(shared), last](std::uint64_t done, std::uint64_t) {
    std::lock_guard lock(shared->mutex);
    if (done > *last) shared->done += done - *last;
    *last = done;
    if (shared->report) shared->report(shared->done, shared->total);
  };
}

// Takes the files in order from a shared position until they are all gone or one upload failed.
// The first failure raises `failed`, which also drops the uploads still in flight.
struct FolderWork {
  // files[i] goes up under keys[i]; both are filled before the workers start and are not changed
  // while they run.
  std::vector<FolderEntry> files;
  std::vector<std::string> keys;
  std::atomic<std::size_t> next{0};
  StopFlag failed;
  // Guards the error and the count of uploaded files; `next` is atomic and needs no lock.
  std::mutex mutex;
  std::optional<Error> error;
  std::size_t uploaded = 0;
  FolderFileDone file_done;
};

asio::awaitable<void> folder_worker(std::shared_ptr<const StorageClient> client, std::shared_ptr<FolderWork> work,
                                    std::shared_ptr<FolderProgress> progress) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (work->failed.is_set()) co_return;
    // The atomic step gives each index to one worker. It may run past the end of the list, which
    // just tells that worker to stop.
    const std::size_t i = work->next++;
    if (i >= work->files.size()) co_return;
    StorageProgress counted = file_progress(progress);
    auto upload = storage_upload_file(*client, work->files[i].path, work->keys[i], std::move(counted));
    auto stopped = work->failed.wait();
    // The operator cancels the side that loses: a finished upload drops the wait, and a raised
    // flag drops the upload.
    auto race = on_strand(std::move(upload) || std::move(stopped));
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return;
    auto done = std::move(std::get<0>(first));
    // Taken only after the last co_await of the round, so the lock is not held across a
    // suspension.
    std::lock_guard lock(work->mutex);
    if (done) {
      ++work->uploaded;
      if (work->file_done) {
        // Taken second, after work->mutex. Progress reports take only this one, so the order
        // cannot deadlock.
        std::lock_guard counted_lock(progress->mutex);
        work->file_done(work->uploaded, progress->done, progress->total);
      }
      continue;
    }
    // Several uploads can fail before the flag reaches them; the first error is kept.
    if (!work->error) work->error = std::move(done.error());
    work->failed.set();
    co_return;
  }
}

}  // namespace

asio::awaitable<Result<void>> storage_upload_file(const StorageClient& client, std::filesystem::path local,
                                                  std::string key, StorageProgress progress,
                                                  DriveUploadLimits drive_limits) {
  // Has to come before the store route, because an S3 client with addresses holds an object store
  // as well and would be sent there. The client is held by reference and must outlive the upload.
  if (uses_lanes(client)) {
    auto upload = lanes_upload(client, std::move(local), std::move(key), std::move(progress));
    auto on_one = on_one_thread(std::move(upload));
    co_return co_await std::move(on_one);
  }
  if (const auto* drive = std::get_if<DriveClient>(&client.backend))
    co_return co_await drive_upload_file(*drive, std::move(local), std::move(key), std::move(progress), drive_limits);
  co_return co_await store_upload(std::get<std::shared_ptr<ObjectStore>>(client.backend), std::move(local),
                                  std::move(key), std::move(progress));
}

Result<std::vector<FolderEntry>> list_folder_files(const std::filesystem::path& folder) {
  std::vector<FolderEntry> out;
  auto walked = walk(folder, {}, out);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

asio::awaitable<Result<std::size_t>> storage_upload_folder(const StorageClient& client, std::filesystem::path folder,
                                                           std::string dest, StorageProgress progress,
                                                           FolderFileDone file_done, std::string name) {
  auto list = [folder] { return list_folder_files(folder); };
  auto listed = co_await spawn_blocking(std::move(list));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (listed->empty()) co_return fail(ErrorKind::NotFound, fmt::format("{} has no files to upload", folder.string()));
  auto work = std::make_shared<FolderWork>();
  auto shared = std::make_shared<FolderProgress>();
  shared->report = std::move(progress);
  // "/a/photos" gives "photos" directly. For "/a/photos/" the filename is empty, and the parent
  // path's filename supplies it in the next step.
  if (name.empty()) name = folder.lexically_normal().filename().string();
  if (name.empty()) name = folder.lexically_normal().parent_path().filename().string();
  // The total is complete before a worker starts, so even the first report shows the final figure.
  for (const auto& f : *listed) {
    shared->total += f.size;
    work->keys.push_back(join_key_parts({client.prefix, dest, name, f.relative}));
  }
  work->files = std::move(*listed);
  work->file_done = std::move(file_done);
  // One file at a time over lanes: each upload replaces the lane record the front ends read.
  const std::size_t width = files_in_flight(client, client.parallelism);
  // The workers share ownership of a copy of the client and do not depend on the caller's
  // reference.
  auto shared_client = std::make_shared<const StorageClient>(client);
  std::function<asio::awaitable<void>()> worker = [shared_client, work, shared] {
    return folder_worker(shared_client, work, shared);
  };
  // No more workers than files: 3 files with a width of 8 start 3.
  co_await all_of(std::move(worker), std::min(width, work->files.size()));
  // The workers have ended by now, so the results are read without the lock. On an error the files
  // already uploaded stay in the store.
  if (work->error) co_return std::unexpected(std::move(*work->error));
  co_return work->uploaded;
}

}  // namespace quarn::s3
