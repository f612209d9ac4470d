#include "s3/gdrive.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/json.hpp"
#include "core/on_strand.hpp"
#include "s3/gdrive_endpoints.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view GRANT_HINT = "\nIf the grant was revoked, edit the integration and sign in again.";
constexpr std::string_view LIST_FIELDS = "files(id,name,mimeType,size,modifiedTime)";
constexpr std::string_view PAGE_FIELDS = "nextPageToken,files(id,name,mimeType,size,modifiedTime)";

std::string trim_slashes(std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const std::size_t last = path.find_last_not_of('/');
  return std::string(path.substr(first, last - first + 1));
}

// The request, or a Timeout failure once `limit` has passed without its answer's head.
asio::awaitable<Result<http::StreamResponse>> send_within(const http::StreamClient& agent, http::StreamRequest request,
                                                          std::optional<milliseconds> limit) {
  if (!limit) co_return co_await agent.send(std::move(request));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*limit);
  auto io = agent.send(std::move(request));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = on_strand(std::move(io) || std::move(expiry));
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return fail(ErrorKind::Timeout, fmt::format("no answer within {} ms", limit->count()));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> pause(Clock* clock, milliseconds d) {
  if (clock != &app_clock() || !app_clock_is_system()) {
    clock->sleep_for(d);  // a test clock moves its virtual time and returns
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

steady_clock::time_point body_deadline(const DriveClient& client) { return steady_clock::now() + client.call_timeout; }

std::string kind_clause(ItemKind kind) {
  switch (kind) {
    case ItemKind::Folder: return fmt::format(" and mimeType = '{}'", DRIVE_FOLDER_TYPE);
    case ItemKind::File: return fmt::format(" and mimeType != '{}'", DRIVE_FOLDER_TYPE);
    case ItemKind::Any: break;
  }
  return {};
}

bool is_folder(const FileMeta& m) { return m.mimeType && *m.mimeType == DRIVE_FOLDER_TYPE; }

std::string child_path(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

DriveRecipe get_recipe(std::string url) {
  return [url = std::move(url)] {
    http::StreamRequest r;
    r.url = url;
    return r;
  };
}

asio::awaitable<Result<std::string>> create_folder(const DriveClient& client, std::string name, std::string parent) {
  std::string body = "{\"name\":" + json::quote(name) + ",\"mimeType\":" + json::quote(DRIVE_FOLDER_TYPE) +
                     ",\"parents\":[" + json::quote(parent) + "]}";
  DriveRecipe recipe = [url = drive_url("/files", {{"fields", "id"}}), body = std::move(body)] {
    http::StreamRequest r;
    r.method = "POST";
    r.url = url;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body;
    return r;
  };
  std::string what = "files.create (folder)";
  auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_id_reply(std::move(*answer), what);
}

}  // namespace

DriveClient make_drive_client(std::string client_id, std::string client_secret, std::string refresh_token,
                              http::StreamClient agent) {
  DriveClient c{.client_id = std::move(client_id),
                .client_secret = std::move(client_secret),
                .refresh_token = std::move(refresh_token),
                .agent = std::move(agent)};
  return c;
}

asio::awaitable<Result<std::string>> read_id_reply(http::StreamResponse response, std::string what) {
  auto id = co_await read_drive_json<IdOnly>(what, std::move(response), steady_clock::now() + seconds(60));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return std::move(id->id);
}

std::string drive_url(std::string_view path, const http::FormPairs& query) {
  std::string url = google_endpoints().drive + std::string(path);
  if (!query.empty()) url += '?' + http::form_encode(query);
  return url;
}

asio::awaitable<Result<TokenResponse>> google_token_request(const http::StreamClient& agent, http::FormPairs form,
                                                            std::string what, milliseconds timeout) {
  http::StreamRequest request;
  request.method = "POST";
  request.url = google_endpoints().token;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = http::form_encode(form);
  const auto deadline = steady_clock::now() + timeout;
  auto answer = co_await send_within(agent, std::move(request), timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()).context(what));
  const unsigned status = answer->status;
  auto tokens = co_await read_drive_json<TokenResponse>(what, std::move(*answer), deadline);
  // The token endpoint refuses a bad grant or client with 400 or 401: a sign-in matter.
  if (!tokens && (status == 400 || status == 401)) tokens.error().kind = ErrorKind::Auth;
  co_return tokens;
}

asio::awaitable<Result<std::string>> drive_access_token(const DriveClient& client, bool force) {
  auto guard = co_await client.token->mutex.lock();
  if (!guard) co_return fail(ErrorKind::Cancelled, "Google token refresh: cancelled");
  auto& slot = client.token->value;
  if (!force && slot && client.clock->mono_now() < slot->second) co_return slot->first;

  http::FormPairs form{{"grant_type", "refresh_token"},
                       {"refresh_token", client.refresh_token},
                       {"client_id", client.client_id},
                       {"client_secret", client.client_secret}};
  std::string what = "Google token refresh";
  auto tokens = co_await google_token_request(client.agent, std::move(form), what);
  if (!tokens) {
    Error e = std::move(tokens.error());
    e.message += GRANT_HINT;
    co_return std::unexpected(std::move(e));
  }
  // Used until two minutes before Google's stated end, and never for less than a minute.
  seconds lifetime{3480};
  if (tokens->expires_in) {
    const std::uint64_t left = *tokens->expires_in >= 120 ? *tokens->expires_in - 120 : 0;
    lifetime = seconds(std::max<std::uint64_t>(left, 60));
  }
  slot.emplace(tokens->access_token, client.clock->mono_now() + lifetime);
  co_return std::move(tokens->access_token);
}

asio::awaitable<Result<http::StreamResponse>> drive_send(const DriveClient& client, DriveRecipe recipe, std::string what,
                                                         std::optional<milliseconds> timeout) {
  int attempts = 0;
  milliseconds delay = seconds(1);
  bool refused = false;  // a 401 was answered: every later attempt refreshes first
  for (;;) {
    const int n = attempts++;
    auto token = co_await drive_access_token(client, refused && n > 0);
    if (!token) co_return std::unexpected(std::move(token.error()));
    http::StreamRequest request = recipe();
    request.headers.push_back({"Authorization", "Bearer " + *token});
    auto answer = co_await send_within(client.agent, std::move(request), timeout);
    if (!answer) {
      if (n >= 2) co_return std::unexpected(std::move(answer.error()).context(what));
      co_await pause(client.clock, delay);
      delay *= 2;
      continue;
    }
    const unsigned status = answer->status;
    if (status == 401) {
      if (refused) co_return answer;
      refused = true;
      continue;
    }
    if ((status == 429 || status >= 500) && n < 2) {
      co_await pause(client.clock, delay);
      delay *= 2;
      continue;
    }
    co_return answer;
  }
}

asio::awaitable<Result<std::optional<FileMeta>>> drive_find_child(const DriveClient& client, std::string parent_id,
                                                                  std::string name, ItemKind kind) {
  const std::string q = fmt::format("name = '{}' and '{}' in parents and trashed = false{}", drive_query_escape(name),
                                    drive_query_escape(parent_id), kind_clause(kind));
  DriveRecipe recipe = get_recipe(drive_url("/files", {{"q", q}, {"pageSize", "2"}, {"fields", std::string(LIST_FIELDS)}}));
  std::string what = "files.list";
  auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto page = co_await read_drive_json<DrivePage>(what, std::move(*answer), body_deadline(client));
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (page->files.empty()) co_return std::optional<FileMeta>();
  co_return std::optional<FileMeta>(std::move(page->files.front()));
}

asio::awaitable<Result<std::optional<std::string>>> drive_resolve_path(const DriveClient& client, std::string path,
                                                                       ItemKind kind) {
  using Out = std::optional<std::string>;
  const std::string key = trim_slashes(path);
  if (key.empty()) co_return Out();
  if (auto hit = lookup_drive_id(*client.ids, key, kind)) co_return hit;
  const std::size_t cut = key.rfind('/');
  std::string parent = cut == std::string::npos ? std::string() : key.substr(0, cut);
  std::string name = cut == std::string::npos ? key : key.substr(cut + 1);
  auto parent_id = co_await drive_folder_id(client, std::move(parent), false);
  if (!parent_id) co_return std::unexpected(std::move(parent_id.error()));
  if (!*parent_id) co_return Out();
  auto item = co_await drive_find_child(client, std::move(**parent_id), std::move(name), kind);
  if (!item) co_return std::unexpected(std::move(item.error()));
  if (!*item) co_return Out();
  remember_drive_id(*client.ids, key, (*item)->id, is_folder(**item));
  co_return Out((*item)->id);
}

asio::awaitable<Result<std::optional<std::string>>> drive_folder_id(const DriveClient& client, std::string path,
                                                                    bool create) {
  using Out = std::optional<std::string>;
  const std::string key = trim_slashes(path);
  if (key.empty()) co_return Out("root");
  if (auto hit = lookup_drive_id(*client.ids, key, ItemKind::Folder)) co_return hit;
  AsyncMutex::Guard creating;
  if (create) {
    // Held for the whole walk, so two callers making the same new path make it once.
    creating = co_await client.mkdir_lock->lock();
    if (!creating) co_return fail(ErrorKind::Cancelled, "files.create (folder): cancelled");
    if (auto hit = lookup_drive_id(*client.ids, key, ItemKind::Folder)) co_return hit;
  }
  std::string current = "root";
  std::string prefix;
  std::size_t at = 0;
  while (at <= key.size()) {
    const std::size_t end = std::min(key.find('/', at), key.size());
    std::string component = key.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;
    prefix = child_path(prefix, component);
    if (auto hit = lookup_drive_id(*client.ids, prefix, ItemKind::Folder)) {
      current = std::move(*hit);
      continue;
    }
    std::string parent = current;
    std::string name = component;
    auto found = co_await drive_find_child(client, std::move(parent), std::move(name), ItemKind::Folder);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) {
      current = (*found)->id;
    } else if (!create) {
      co_return Out();
    } else {
      std::string parent_id = current;
      auto made = co_await create_folder(client, std::move(component), std::move(parent_id));
      if (!made) co_return std::unexpected(std::move(made.error()));
      current = std::move(*made);
    }
    remember_drive_id(*client.ids, prefix, current, true);
  }
  co_return Out(std::move(current));
}

asio::awaitable<Result<std::vector<FileMeta>>> drive_list_folder(const DriveClient& client, std::string folder_id) {
  const std::string q = fmt::format("'{}' in parents and trashed = false", drive_query_escape(folder_id));
  std::vector<FileMeta> out;
  std::optional<std::string> token;
  for (;;) {
    http::FormPairs query{{"q", q}, {"pageSize", "1000"}, {"fields", std::string(PAGE_FIELDS)}};
    if (token) query.emplace_back("pageToken", *token);
    DriveRecipe recipe = get_recipe(drive_url("/files", query));
    std::string what = "files.list";
    auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto page = co_await read_drive_json<DrivePage>(what, std::move(*answer), body_deadline(client));
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::move(page->files.begin(), page->files.end(), std::back_inserter(out));
    if (!page->nextPageToken || page->nextPageToken->empty()) co_return out;
    token = std::move(page->nextPageToken);
  }
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::uint64_t>>>> drive_list_tree(const DriveClient& client,
                                                                                            std::string path) {
  std::string root = trim_slashes(path);
  std::string lookup = root;
  auto root_id = co_await drive_folder_id(client, std::move(lookup), false);
  if (!root_id) co_return std::unexpected(std::move(root_id.error()));
  if (!*root_id) co_return std::vector<std::pair<std::string, std::uint64_t>>{};
  co_return co_await drive_list_tree_of(client, std::move(root), std::move(**root_id));
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::uint64_t>>>> drive_list_tree_of(const DriveClient& client,
                                                                                               std::string path,
                                                                                               std::string folder_id) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::vector<std::pair<std::string, std::string>> stack{{trim_slashes(path), std::move(folder_id)}};
  while (!stack.empty()) {
    auto [folder, id] = std::move(stack.back());
    stack.pop_back();
    auto children = co_await drive_list_folder(client, std::move(id));
    if (!children) co_return std::unexpected(std::move(children.error()));
    for (FileMeta& child : *children) {
      std::string child_at = child_path(folder, child.name);
      const bool folder_child = is_folder(child);
      remember_drive_id(*client.ids, child_at, child.id, folder_child);
      if (folder_child) stack.emplace_back(std::move(child_at), std::move(child.id));
      else out.emplace_back(std::move(child_at), parse_drive_size(child.size).value_or(0));
    }
  }
  co_return out;
}

asio::awaitable<Result<void>> drive_delete(const DriveClient& client, std::string id) {
  DriveRecipe recipe = [url = drive_url("/files/" + id)] {
    http::StreamRequest r;
    r.method = "DELETE";
    r.url = url;
    return r;
  };
  std::string what = "files.delete";
  auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto text = co_await read_drive_text(what, std::move(*answer), body_deadline(client));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> google_about_email(const http::StreamClient& agent, std::string access_token,
                                                        milliseconds timeout) {
  http::StreamRequest request;
  request.url = google_endpoints().drive + "/about?fields=user(emailAddress)";
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  const auto deadline = steady_clock::now() + timeout;
  std::string what = "about.get";
  auto answer = co_await send_within(agent, std::move(request), timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()).context(what));
  auto about = co_await read_drive_json<About>(what, std::move(*answer), deadline);
  if (!about) co_return std::unexpected(std::move(about.error()));
  co_return std::move(about->user.emailAddress);
}

asio::awaitable<Result<std::string>> drive_account_email(const DriveClient& client) {
  DriveRecipe recipe = get_recipe(google_endpoints().drive + "/about?fields=user(emailAddress)");
  std::string what = "about.get";
  auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto about = co_await read_drive_json<About>(what, std::move(*answer), body_deadline(client));
  if (!about) co_return std::unexpected(std::move(about.error()));
  co_return std::move(about->user.emailAddress);
}

}  // namespace quarn::s3
