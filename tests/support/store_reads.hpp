#pragma once
// What a test reads back from an object store: one object whole, or every object under a prefix.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/object_store.hpp"

namespace quarn::testing {

// The object's bytes (of `range` when given), or the store's error.
inline boost::asio::awaitable<Result<std::string>> read_object(s3::ObjectStore& store, std::string key,
                                                               std::optional<s3::GetRange> range = std::nullopt) {
  // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
  auto getting = store.get(std::move(key), range);
  auto stream = co_await std::move(getting);
  if (!stream) co_return std::unexpected(stream.error());
  std::string all;
  for (;;) {
    auto reading = (*stream)->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) co_return all;
    all += *piece;
  }
}

// Every object under `prefix`, page after page, or the first page's error.
inline boost::asio::awaitable<Result<std::vector<s3::ObjectInfo>>> list_objects(s3::ObjectStore& store,
                                                                                  std::string prefix) {
  auto pages = store.list_all(std::move(prefix));
  std::vector<s3::ObjectInfo> all;
  for (;;) {
    auto paging = pages->next();
    auto page = co_await std::move(paging);
    if (!page) co_return std::unexpected(page.error());
    if (!*page) co_return all;
    all.insert(all.end(), (*page)->begin(), (*page)->end());
  }
}

}  // namespace quarn::testing
