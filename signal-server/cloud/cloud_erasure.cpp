#include "signal-server/cloud/cloud_erasure.hpp"

#include <exception>
#include <vector>

#include <pqxx/pqxx>

#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/db/detail/pg_text.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

const std::vector<std::string> PURGE_STATEMENTS = {
    "DELETE FROM cloud_usage WHERE user_sub = $1",
    "DELETE FROM cloud_traffic WHERE user_sub = $1",
    "DELETE FROM cloud_shares WHERE owner_sub = $1",
    "DELETE FROM cloud_package_files WHERE package_id IN (SELECT id FROM cloud_packages WHERE owner_sub = $1)",
    "DELETE FROM cloud_packages WHERE owner_sub = $1",
    "DELETE FROM cloud_portals WHERE owner_sub = $1",
    "DELETE FROM cloud_branding WHERE user_sub = $1",
    "DELETE FROM cloud_sends WHERE owner_sub = $1",
};

}  // namespace

asio::awaitable<Result<CloudPurge>> purge_user_cloud(const CloudConfig& config, std::string sub) {
  CloudPurge out;
  // Every key first: deleting while paging could shift the pages.
  std::vector<std::string> keys;
  auto pages = config.object_store->list_all(storage_root(sub) + "/");
  while (true) {
    auto page = co_await pages->next();
    if (!page) co_return std::unexpected(std::move(page.error()).context("list"));
    if (!*page) break;
    for (auto& object : **page) keys.push_back(std::move(object.key));
  }
  for (auto& key : keys) {
    auto removed = co_await config.object_store->remove(key);
    if (!removed) co_return std::unexpected(std::move(removed.error()).context("delete " + key));
    ++out.objects;
  }
  // Each statement commits on its own: a failure keeps what the earlier ones deleted.
  auto job = [sub = std::move(sub)](pqxx::connection& c) -> Result<std::uint64_t> {
    std::uint64_t rows = 0;
    try {
      pqxx::nontransaction tx(c);
      for (const auto& statement : PURGE_STATEMENTS) rows += tx.exec_params(statement, sub).affected_rows();
    } catch (const std::exception& e) {
      return std::unexpected(Error(ErrorKind::Io, pg_message(e)));
    }
    return rows;
  };
  auto rows = co_await with_cloud_connection(config, std::move(job));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  out.rows = *rows;
  co_return out;
}

}  // namespace quarn::hub
