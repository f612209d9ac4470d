#include "core/on_strand.hpp"
#include "s3/folder_download.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "core/async/stop_flag.hpp"
#include "s3/detail/all_of.hpp"
#include "s3/gdrive.hpp"
#include "s3/storage_config.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct Item {
  std::string key;
  fs::path path;
};

// Takes the objects in order from a shared position until they are all gone or one failed.
struct DownloadWork {
  std::vector<Item> items;
  std::atomic<std::size_t> next{0};
  StopFlag failed;
  std::mutex mutex;
  std::optional<Error> error;
  std::size_t saved = 0;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> counted{0};
  FolderDownloadHooks hooks;
  std::vector<fs::path> made;  // the folders the work created
};

// Unless kept, takes the folders the work created away again, deepest first, each only while it is
// empty: a failed or cancelled download leaves nothing new in the target but the files it saved
// whole. It runs once every worker has ended, so no temporary file is left in them by then.
struct MadeFolders {
  std::shared_ptr<DownloadWork> work;
  bool keep = false;
  ~MadeFolders() {
    if (keep) return;
    std::ranges::sort(work->made, [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    for (const fs::path& folder : work->made) {
      std::error_code ec;
      fs::remove(folder, ec);
    }
  }
};

// The item's parent folders, each that did not exist noted as the work's.
void make_parents(DownloadWork& work, const fs::path& file) {
  std::lock_guard lock(work.mutex);
  std::error_code ec;
  for (fs::path folder = file.parent_path(); !folder.empty() && !fs::exists(folder, ec); folder = folder.parent_path()) {
    work.made.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  fs::create_directories(file.parent_path(), ec);
}

// Adds what each report moved past the last one to the shared count, and feeds the caller's own.
StorageProgress item_feed(std::shared_ptr<DownloadWork> work) {
  auto last = std::make_shared<std::uint64_t>(0);
  StorageProgress own = work->hooks.item_progress ? work->hooks.item_progress() : StorageProgress{};
  return [work, last, own = std::move(own)](std::uint64_t done, std::uint64_t total) {
    if (done > *last) work->counted.fetch_add(done - *last);
    *last = done;
    if (own) own(done, total);
  };
}

asio::awaitable<void> download_worker(std::shared_ptr<const StorageClient> client, std::shared_ptr<DownloadWork> work) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (work->failed.is_set()) co_return;
    const std::size_t i = work->next++;
    if (i >= work->items.size()) co_return;
    const Item& item = work->items[i];
    make_parents(*work, item.path);
    auto download = storage_download_file(*client, item.key, item.path, item_feed(work));
    auto stopped = work->failed.wait();
    auto race = on_strand(std::move(download) || std::move(stopped));
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return;
    auto done = std::move(std::get<0>(first));
    std::lock_guard lock(work->mutex);
    if (done) {
      ++work->saved;
      if (work->hooks.item_done) work->hooks.item_done(work->counted.load(), work->total);
      continue;
    }
    if (!work->error) work->error = std::move(done.error());
    work->failed.set();
    co_return;
  }
}

// "name (n).ext" beside `path`, the first the work list does not hold yet: two keys that make one
// local name (a:b and a_b) both arrive.
fs::path numbered_beside(const fs::path& path, const std::set<fs::path>& taken) {
  const std::string stem = path.stem().string(), ext = path.extension().string();
  for (std::size_t n = 1;; ++n) {
    fs::path candidate = path.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

asio::awaitable<Result<std::vector<RemoteObject>>> list_remote_tree(const StorageClient& client, std::string listing) {
  std::vector<RemoteObject> out;
  if (const auto* drive = std::get_if<DriveClient>(&client.backend)) {
    std::string folder = listing;
    if (folder.ends_with('/')) folder.pop_back();
    auto files = co_await drive_list_tree(*drive, folder);
    if (!files) co_return std::unexpected(std::move(files.error()));
    for (auto& [path, size] : *files) out.push_back({std::move(path), size});
    co_return out;
  }
  const auto& store = std::get<std::shared_ptr<ObjectStore>>(client.backend);
  auto pages = store->list_all(listing);
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) break;
    for (auto& o : **page) out.push_back({std::move(o.key), o.size});
  }
  co_return out;
}

fs::path folder_item_path(const fs::path& root, std::string_view relative, std::string_view key,
                          const DroppedSegment& dropped) {
  fs::path out = root;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (dropped && (part.empty() || part == "." || part == ".."))
      dropped(part, key);
    else if (!part.empty())
      out /= safe_file_name(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

asio::awaitable<Result<std::size_t>> storage_download_folder(const StorageClient& client, std::string listing,
                                                             std::string shown, fs::path root, std::size_t width,
                                                             FolderDownloadHooks hooks) {
  auto listing_op = list_remote_tree(client, listing);
  auto remote = co_await std::move(listing_op);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  if (remote->empty()) co_return fail(ErrorKind::NotFound, fmt::format("no objects under '{}'", shown));
  auto work = std::make_shared<DownloadWork>();
  work->hooks = std::move(hooks);
  std::set<fs::path> taken;
  for (const RemoteObject& r : *remote) {
    work->total += r.size;
    if (r.key.size() <= listing.size() || !r.key.starts_with(listing)) continue;
    const std::string_view relative = std::string_view(r.key).substr(listing.size());
    const auto slash = relative.rfind('/');
    // The marker an empty folder keeps is not a file of the folder.
    if ((slash == std::string_view::npos ? relative : relative.substr(slash + 1)) == ".keep") continue;
    fs::path local = folder_item_path(root, relative, r.key, work->hooks.dropped);
    if (taken.contains(local)) local = numbered_beside(local, taken);
    taken.insert(local);
    work->items.push_back({r.key, std::move(local)});
  }
  if (work->hooks.listed) work->hooks.listed(work->total);
  if (work->items.empty()) co_return std::size_t{0};
  MadeFolders made{work};
  auto shared_client = std::make_shared<const StorageClient>(client);
  std::function<asio::awaitable<void>()> worker = [shared_client, work] { return download_worker(shared_client, work); };
  co_await all_of(std::move(worker), std::clamp<std::size_t>(width, 1, work->items.size()));
  if (work->error) co_return std::unexpected(std::move(*work->error));
  // Workers that were cancelled end without an error of their own.
  if (work->saved < work->items.size()) co_return fail(ErrorKind::Cancelled, "download cancelled");
  made.keep = true;
  co_return work->saved;
}

}  // namespace quarn::s3
