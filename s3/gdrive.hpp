#pragma once
// The Google Drive client of a storage connection: the connection's refresh token, the shared HTTP
// client, the access token it is exchanged for and when that expires, the path cache and the lock
// that serialises folder creation. Every Drive call goes through `drive_send` (bearer header, time
// limit, up to three attempts on transport failures, 429 and 5xx, one forced refresh after a 401);
// the path operations sit on files.list, files.create and files.delete.
//
// Paths are "/"-separated names below the Drive root with leading and trailing "/" ignored; the
// empty path is the root ("root"). Copies of a client share the token, the cache and the lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/http_stream.hpp"
#include "s3/gdrive_helpers.hpp"
#include "s3/gdrive_records.hpp"

namespace quarn::s3 {

using ItemKind = PathKind;

// The cached access token and when it stops being used, on the client's clock.
struct DriveToken {
  AsyncMutex mutex;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> value;
};

struct DriveClient {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  http::StreamClient agent;
  std::shared_ptr<DriveToken> token = std::make_shared<DriveToken>();
  SharedPathCache ids = std::make_shared<DrivePathCache>();
  std::shared_ptr<AsyncMutex> mkdir_lock = std::make_shared<AsyncMutex>();
  // Token lifetimes and the pauses between attempts follow this clock; a test clock's sleep returns
  // at once after moving its virtual time.
  Clock* clock = &app_clock();
  std::chrono::milliseconds call_timeout{std::chrono::seconds(60)};
};

DriveClient make_drive_client(std::string client_id, std::string client_secret, std::string refresh_token,
                              http::StreamClient agent);

// POST of the form, in order, to Google's token endpoint with a 60 s limit, no retry. Failures:
// "{what}: {cause}", "{what}: HTTP {status} {clipped body}", "{what} parse: {message} {clipped body}".
boost::asio::awaitable<Result<TokenResponse>> google_token_request(const http::StreamClient& agent, http::FormPairs form,
                                                                   std::string what,
                                                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The cached token while it lives (unless `force`), else a refresh; one refresh at a time per
// client. A failed refresh keeps the old token and appends the line that tells the user to sign in
// again.
boost::asio::awaitable<Result<std::string>> drive_access_token(const DriveClient& client, bool force);

// Builds the same request for every attempt.
using DriveRecipe = std::function<http::StreamRequest()>;

// The last attempt's answer, whatever its status; "{what}: {cause}" after the third transport failure.
boost::asio::awaitable<Result<http::StreamResponse>> drive_send(const DriveClient& client, DriveRecipe recipe,
                                                                std::string what,
                                                                std::optional<std::chrono::milliseconds> timeout);

// The id of a create or update answer (IdOnly), with the errors of read_drive_json.
boost::asio::awaitable<Result<std::string>> read_id_reply(http::StreamResponse response, std::string what);

// A Drive API address: the base with `path` ("/files") and the form-encoded query.
std::string drive_url(std::string_view path, const http::FormPairs& query = {});

// The first item of that name in the folder (of the kind), or none. The cache is not touched.
boost::asio::awaitable<Result<std::optional<FileMeta>>> drive_find_child(const DriveClient& client, std::string parent_id,
                                                                         std::string name, ItemKind kind);

// The item id at a path through the cache, else by walking its folders; none for the root and for
// a path that does not exist.
boost::asio::awaitable<Result<std::optional<std::string>>> drive_resolve_path(const DriveClient& client,
                                                                              std::string path, ItemKind kind);

// The folder id of a path ("root" for the root); with `create`, missing folders are made (one
// creation at a time per client) and success always carries an id.
boost::asio::awaitable<Result<std::optional<std::string>>> drive_folder_id(const DriveClient& client, std::string path,
                                                                           bool create);

// Every child of a folder, all pages joined, in Drive's order.
boost::asio::awaitable<Result<std::vector<FileMeta>>> drive_list_folder(const DriveClient& client,
                                                                        std::string folder_id);

// (path from the Drive root, size) of every file below the folder, sub-folders depth first; an
// absent or unreadable size is 0 and a missing folder lists empty. Names are Drive's: callers make
// each component a local name with safe_file_name and skip empty, "." and ".." ones.
boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::uint64_t>>>> drive_list_tree(
    const DriveClient& client, std::string path);

// The same below the folder of that id, which sits at `path`; nothing is resolved.
boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::uint64_t>>>> drive_list_tree_of(
    const DriveClient& client, std::string path, std::string folder_id);

// Deletes for good (not to the bin). The cache is the caller's to forget.
boost::asio::awaitable<Result<void>> drive_delete(const DriveClient& client, std::string id);

// about.get with an access token in hand (the sign-in's): the account's address, within `timeout`.
boost::asio::awaitable<Result<std::string>> google_about_email(const http::StreamClient& agent, std::string access_token,
                                                               std::chrono::milliseconds timeout);

// about.get through drive_send: the signed-in account's address.
boost::asio::awaitable<Result<std::string>> drive_account_email(const DriveClient& client);

}  // namespace quarn::s3
