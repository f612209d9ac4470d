// The editor's connection test: the same three steps as a connect (secret, client, access check),
// reported as one pass or the first failure's text; the client goes with the task.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gui/pages/storage/storage_entries.hpp"
#include "s3/profile_store.hpp"
#include "s3/storage_client.hpp"

namespace quarn::gui {

namespace {

boost::asio::awaitable<StorageReply> s3_test_connection_task(s3::Profile profile, std::optional<std::string> typed,
                                                             std::uint64_t editor_generation) {
  std::string secret;
  if (typed) {
    secret = std::move(*typed);
  } else if (auto stored = s3::read_s3_secret_key(profile.id)) {
    secret = std::move(*stored);
  }
  // A secret that cannot be read is tried as an empty one: the store then says what is wrong.
  auto opening = s3::open_storage_client(std::move(profile), std::move(secret));
  auto client = co_await std::move(opening);
  if (!client) co_return storage_reply::ConnectionTested{editor_generation, client.error().message};
  auto checking = s3::storage_check(*client);
  auto checked = co_await std::move(checking);
  if (!checked) co_return storage_reply::ConnectionTested{editor_generation, checked.error().message};
  co_return storage_reply::ConnectionTested{editor_generation, std::nullopt};
}

}  // namespace

void spawn_s3_test_connection(StorageView& v, s3::Profile profile, std::optional<std::string> secret,
                              const StorageSite& site) {
  start_storage_task(v, site, s3_test_connection_task(std::move(profile), std::move(secret), v.editor_generation));
}

}  // namespace quarn::gui
