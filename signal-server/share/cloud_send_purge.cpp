// A send's folder: its totals, and the purge that removes its objects, their usage and its links.
// No step runs in a transaction: each is safe to repeat, and the retention sweep repeats the file
// removal for a send whose purge stopped half-way.
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_send.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// The purged_at IS NULL test makes this a claim: of two purges of one send, one changes the row
// and the other changes none. The owner is part of the match, so an id of another owner changes no
// row either.
const std::string CLAIM_PURGE =
    "UPDATE cloud_sends SET purged_at = $3 WHERE id = $1 AND owner_sub = $2 AND purged_at IS NULL";
const std::string DELETE_SEND_SHARES = "DELETE FROM cloud_shares WHERE owner_sub = $1 AND path = $2";

// max - a cannot wrap, while a + b could: with a = max - 5, b = 5 gives max, and b = 6 is held at
// max instead of wrapping to 0.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

CloudError connection_cloud_error(Error e) { return CloudError{CloudError::Internal{std::move(e)}}; }

// The size is kept next to the key because delete_send_files sums the usage to give back after
// each removal, when the object itself is gone.
struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
};

// Every object under the prefix, or the first listing error.
asio::awaitable<Result<std::vector<ListedObject>>> list_folder(const CloudConfig& config, std::string prefix) {
  std::vector<ListedObject> out;
  auto pages = config.object_store->list_all(std::move(prefix));
  while (true) {
    auto page = co_await pages->next();
    if (!page) co_return std::unexpected(std::move(page.error()));
    // A page that arrives without a value marks the end. An error has already returned above, so a
    // partial list is not handed on.
    if (!*page) break;
    for (auto& object : **page) out.push_back({std::move(object.key), object.size});
  }
  co_return out;
}

// Adds the objects under the prefix to `totals` until the listing ends or fails.
asio::awaitable<Result<void>> add_folder_totals(const CloudConfig& config, std::string prefix,
                                                SendFolderTotals& totals) {
  auto pages = config.object_store->list_all(std::move(prefix));
  while (true) {
    auto page = co_await pages->next();
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) co_return Result<void>{};
    for (const auto& object : **page) {
      ++totals.files;
      totals.bytes = add_saturating(totals.bytes, object.size);
    }
  }
}

}  // namespace

std::string send_folder_path(std::string_view id) { return ".send/" + std::string(id); }

// The closing slash keeps the match inside one folder: without it, the prefix for id ab would also
// cover the objects of id abc.
std::string send_folder_prefix(std::string_view owner_sub, std::string_view id) {
  return cloud_object_key(owner_sub, send_folder_path(id)) + "/";
}

// Drops a listing error and returns what was counted up to it, so the totals may be too low. Use
// count_send_folder where a partial count must not pass for the whole.
asio::awaitable<SendFolderTotals> send_folder_totals(const CloudConfig& config, std::string owner_sub,
                                                     std::string id) {
  SendFolderTotals totals;
  (void)co_await add_folder_totals(config, send_folder_prefix(owner_sub, id), totals);
  co_return totals;
}

asio::awaitable<Result<SendFolderTotals>> count_send_folder(const CloudConfig& config, std::string owner_sub,
                                                            std::string id) {
  SendFolderTotals totals;
  auto walked = co_await add_folder_totals(config, send_folder_prefix(owner_sub, id), totals);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return totals;
}

// Claims first, then removes. Once the claim is stored, a second call returns success without
// looking at the folder, so a purge that failed after its claim is completed through
// delete_send_files.
asio::awaitable<CloudResult<void>> purge_send(const CloudConfig& config, std::string owner_sub, std::string id) {
  auto job = [id, owner_sub](pqxx::connection& c) -> Result<std::size_t> {
    try {
      pqxx::nontransaction tx(c);
      return tx.exec_params(CLAIM_PURGE, id, owner_sub, static_cast<std::int64_t>(unix_now())).affected_rows();
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, "pg: " + pg_message(e));
    }
  };
  auto claimed = co_await with_cloud_connection(config, std::move(job));
  if (!claimed) co_return std::unexpected(connection_cloud_error(std::move(claimed.error())));
  if (*claimed == 0) co_return CloudResult<void>{};
  co_return co_await delete_send_files(config, std::move(owner_sub), std::move(id));
}

// Lists the whole folder before removing anything, so a failed listing leaves objects, usage and
// links as they were.
asio::awaitable<CloudResult<void>> delete_send_files(const CloudConfig& config, std::string owner_sub,
                                                     std::string id) {
  auto listed = co_await list_folder(config, send_folder_prefix(owner_sub, id));
  if (!listed) co_return std::unexpected(CloudError::internal("list", std::move(listed.error())));

  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  std::optional<CloudError> failure;
  for (auto& object : *listed) {
    auto removed = co_await config.object_store->remove(std::move(object.key));
    if (!removed && removed.error().kind != ErrorKind::NotFound) {
      // Kept rather than returned, so the objects already removed are still accounted for and the
      // links still go. Should the third of five fail, usage for two is released and three stay
      // for a repeat.
      failure = CloudError::internal("delete", std::move(removed.error()));
      break;
    }
    bytes = add_saturating(bytes, object.size);
    ++objects;
  }
  // Comes before the links because a database failure there returns early, and a repeat would no
  // longer list these objects to release their usage.
  if (objects > 0) co_await release_object_usage(config, owner_sub, bytes, objects);

  auto job = [owner_sub, path = send_folder_path(id)](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params(DELETE_SEND_SHARES, owner_sub, path);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, "pg: " + pg_message(e));
    }
    return {};
  };
  auto shares_gone = co_await with_cloud_connection(config, std::move(job));
  if (!shares_gone) co_return std::unexpected(connection_cloud_error(std::move(shares_gone.error())));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return CloudResult<void>{};
}

}  // namespace quarn::hub
