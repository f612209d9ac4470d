/*
 * Answers the storage browser's requests to list, remove, rename and make folders. Each reply
 * coroutine reads its own JSON record through start_browse, which also picks up the connected
 * client, then makes one storage call and turns its result into JSON. A refusal from start_browse
 * is already a complete response, so the handlers return it unchanged. Failures of the storage
 * call become error replies carrying that call's message. The post functions at the end only pass
 * the matching reply coroutine to respond_storage.
 */
#include "webd/api/s3api/s3api_browse.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "s3/storage_browse.hpp"
#include "webd/api/s3api/s3api_frame.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

struct ListReq {
  std::string prefix;
  static constexpr records::RecordNames NAMES{"struct ListReq", ""};
  static constexpr records::Field<ListReq> FIELDS[] = {{"prefix", false, &ListReq::prefix}};
};

// One record serves two kinds of removal. With recursive true only sub is read, as the folder;
// otherwise only key is read, as the single object.
struct RmReq {
  std::string key;
  std::string sub;
  bool recursive = false;
  static constexpr records::RecordNames NAMES{"struct RmReq", ""};
  static constexpr records::Field<RmReq> FIELDS[] = {
      {"key", false, &RmReq::key}, {"sub", false, &RmReq::sub}, {"recursive", false, &RmReq::recursive}};
};

struct RenameReq {
  std::string from;
  std::string to;
  static constexpr records::RecordNames NAMES{"struct RenameReq", "struct RenameReq with 2 elements"};
  static constexpr records::Field<RenameReq> FIELDS[] = {{"from", true, &RenameReq::from},
                                                         {"to", true, &RenameReq::to}};
};

struct MkdirReq {
  std::string sub;
  static constexpr records::RecordNames NAMES{"struct MkdirReq", "struct MkdirReq with 1 element"};
  static constexpr records::Field<MkdirReq> FIELDS[] = {{"sub", true, &MkdirReq::sub}};
};

// Takes the entry by value so that its key and name can be moved into the JSON instead of copied.
json::Value entry_json(s3::StorageEntry e) {
  json::Object o;
  o.set("isDir", e.folder);
  o.set("key", std::move(e.key));
  // An entry without a time gets an explicit null, so the member is present in every entry.
  o.set("modified", e.modified ? json::Value(*e.modified) : json::Value(nullptr));
  o.set("name", std::move(e.name));
  o.set("size", e.size);
  return json::Value(std::move(o));
}

// The body, the CSRF check and the connected client; the refusal otherwise.
template <class R>
struct Browse {
  R body;
  // Held by value, so the client lives in the handler's frame across its awaits.
  s3::StorageClient client;
};
template <class R>
asio::awaitable<std::expected<Browse<R>, httpd::StringResponse>> start_browse(WebRequest& req) {
  auto reading = read_storage_body<R>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Looked up only after the body has arrived, so a connection made or dropped during the read is
  // taken into account. A bad body is therefore reported even when nothing is connected.
  auto client = storage_of(req).current_client();
  if (!client) co_return std::unexpected(storage_error_reply("not connected"));
  co_return Browse<R>{std::move(*body), std::move(*client)};
}

asio::awaitable<httpd::StringResponse> list_reply(WebRequest& req) {
  auto starting = start_browse<ListReq>(req);
  auto b = co_await std::move(starting);
  if (!b) co_return std::move(b.error());
  // This is a view into the body's prefix, so that string must not be moved or changed until the
  // folder key has been built.
  const std::string_view asked = trim_white_space(b->body.prefix);
  if (auto bad = s3::check_key_segments(asked); !bad) co_return storage_error_reply(bad.error().message);
  // The segments are checked on the asked part alone, before the connection's own prefix is put in
  // front of it.
  const std::string folder = s3::storage_join_key(b->client.prefix, asked);
  auto listing = s3::storage_list_level(b->client, folder);
  auto entries = co_await std::move(listing);
  if (!entries) co_return storage_error_reply(entries.error().message);
  json::Array out;
  out.reserve(entries->size());
  for (s3::StorageEntry& e : *entries) out.push_back(entry_json(std::move(e)));
  json::Object members;
  members.set("entries", std::move(out));
  // The prefix goes back untrimmed: for " photos " the level of "photos" is listed, but the reply
  // says " photos ". Moving it is fine here because the view taken above is no longer used.
  members.set("prefix", std::move(b->body.prefix));
  co_return storage_ok(std::move(members));
}

asio::awaitable<httpd::StringResponse> rm_reply(WebRequest& req) {
  auto starting = start_browse<RmReq>(req);
  auto b = co_await std::move(starting);
  if (!b) co_return std::move(b.error());
  if (b->body.recursive) {
    // Trimming comes before the guard, so a sub of "   " counts as empty. The guard joins sub
    // alone, without the connection's prefix, because a prefix would make an empty folder look
    // like a named one.
    const std::string sub(trim_white_space(b->body.sub));
    // The page never means every object of the bucket (or below the key prefix) by an empty folder.
    if (s3::storage_join_key(sub).empty() && !std::holds_alternative<s3::DriveClient>(b->client.backend))
      co_return storage_error_reply("refusing to delete the whole bucket");
    auto removing = s3::storage_remove_folder(b->client, sub);
    auto count = co_await std::move(removing);
    if (!count) co_return storage_error_reply(count.error().message);
    json::Object members;
    members.set("deleted", *count);
    co_return storage_ok(std::move(members));
  }
  // The key is passed on exactly as sent, since spaces at either end can be part of an object's
  // key.
  auto removing = s3::storage_remove(b->client, std::move(b->body.key));
  if (auto gone = co_await std::move(removing); !gone) co_return storage_error_reply(gone.error().message);
  co_return storage_ok();
}

asio::awaitable<httpd::StringResponse> rename_reply(WebRequest& req) {
  auto starting = start_browse<RenameReq>(req);
  auto b = co_await std::move(starting);
  if (!b) co_return std::move(b.error());
  // Both keys are moved into the call, so neither can be read from the body afterwards.
  auto moving = s3::storage_rename(b->client, std::move(b->body.from), std::move(b->body.to));
  if (auto moved = co_await std::move(moving); !moved) co_return storage_error_reply(moved.error().message);
  co_return storage_ok();
}

asio::awaitable<httpd::StringResponse> mkdir_reply(WebRequest& req) {
  auto starting = start_browse<MkdirReq>(req);
  auto b = co_await std::move(starting);
  if (!b) co_return std::move(b.error());
  auto making = s3::storage_make_folder(b->client, std::move(b->body.sub));
  if (auto made = co_await std::move(making); !made) co_return storage_error_reply(made.error().message);
  co_return storage_ok();
}

}  // namespace

asio::awaitable<void> post_s3_list(WebRequest& req) {
  // An awaitable does not start until it is awaited, so the reply's body runs inside
  // respond_storage. Both hold req by reference, and it has to outlive them.
  auto replying = respond_storage(req, list_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_rm(WebRequest& req) {
  auto replying = respond_storage(req, rm_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_rename(WebRequest& req) {
  auto replying = respond_storage(req, rename_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_mkdir(WebRequest& req) {
  auto replying = respond_storage(req, mkdir_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
