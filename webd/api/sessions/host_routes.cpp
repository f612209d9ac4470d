/*
 * Hosts local files as a session and lets its offer be extended, cut down, emptied and listed
 * while the session is registered. Each handler reads its request, answers the first refusal and
 * returns, so later steps can rely on checked input. post_host fills a new catalog and registers
 * it with the session; the other handlers find that same catalog by transfer id, so their changes
 * reach the running session. Paths must pass the picker check before the disk is walked, and the
 * plan's size limit is applied before hashing starts.
 */
#include "webd/api/sessions/host_routes.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/jobs/host_offer.hpp"
#include "agent/send/compression_choice.hpp"
#include "agent/send/send.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/text.hpp"
#include "webd/api/sessions/route_reading.hpp"
#include "webd/api/sessions/session_requests.hpp"
#include "webd/picker/picker.hpp"
#include "webd/records/event_fields.hpp"
#include "webd/session/room_code.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/transfer/host_runner.hpp"
#include "webd/transfer/session_life.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;
using namespace sessions;

// The message of the failed check is appended directly, hence the space at the end.
constexpr std::string_view NOT_PICKED = "refusing to host a path not chosen via the file picker: ";
constexpr std::string_view NOTHING_TO_HOST = "no files or folders to host";

// The offered paths trimmed, blank ones left out.
std::vector<std::string> trimmed_paths(const std::vector<std::string>& paths) {
  // For example, {" /a ", "  "} becomes {"/a"}. A list of blanks becomes empty, which
  // refuse_unpicked then answers with 400.
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (auto t = trim_white_space(p); !t.empty()) out.emplace_back(t);
  return out;
}

// The refusal of paths the picker did not give, or none.
asio::awaitable<std::optional<httpd::StringResponse>> refuse_unpicked(const AppState& state,
                                                                      const std::vector<std::string>& paths) {
  // An empty list is answered here, as there is no path to check. An empty optional from this
  // function means that the caller may go on.
  if (paths.empty()) co_return text_reply(400, NOTHING_TO_HOST);
  auto known = co_await picked_path_known(state, paths);
  if (!known) co_return text_reply(403, std::string(NOT_PICKED) + known.error().message);
  co_return std::nullopt;
}

// Walks the paths into the catalog on the blocking pool (a large folder takes a while).
asio::awaitable<Result<CatalogAddition>> add_paths(std::shared_ptr<SharedCatalog> catalog,
                                                   std::vector<std::string> paths) {
  // The job holds its own copy of the paths and a share of the catalog, so it does not depend on
  // the caller's variables while it runs on another thread.
  auto adding = spawn_blocking(
      [catalog, paths = std::move(paths)]() -> Result<CatalogAddition> {
        std::vector<std::filesystem::path> roots(paths.begin(), paths.end());
        return add_offer_paths(*catalog, roots);
      },
      "listing the offer", ErrorKind::Io);
  co_return co_await std::move(adding);
}

// The registered session's offer, or the refusal of an unknown one.
asio::awaitable<std::expected<SessionEntry, httpd::StringResponse>> host_entry(const AppState& state,
                                                                               const std::string& id) {
  auto entry = co_await session_entry(state, id);
  // A session without a catalog has no offer to change and is answered like an unknown id. The
  // entry is handed back by value, so its share keeps the catalog alive across the caller's later
  // awaits, even if the session ends meanwhile.
  if (!entry || !entry->catalog) co_return std::unexpected(text_reply(404, NO_SUCH_TRANSFER));
  co_return std::move(*entry);
}

}  // namespace

// The refusals come first and the session is registered last, so a request that is turned away
// leaves no session behind.
asio::awaitable<void> post_host(WebRequest& req) {
  auto host = co_await read_checked<HostReq>(req);
  if (!host) {
    co_await req.respond(std::move(host.error()));
    co_return;
  }
  std::string code(trim_white_space(host->code));
  if (code.empty()) {
    // A blank code means that the caller wants one made; a given code is checked instead and can
    // be refused.
    code = fresh_room_code();
  } else if (auto valid = validate_public_code(code); !valid) {
    co_await req.respond(text_reply(400, valid.error().message));
    co_return;
  }
  const std::vector<std::string> paths = trimmed_paths(host->paths);
  if (auto refused = co_await refuse_unpicked(req.state, paths)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto catalog = new_shared_catalog();
  // The paths are copied here, not moved, because the session records them as picked_paths below.
  auto added = co_await add_paths(catalog, paths);
  if (!added) {
    co_await req.respond(text_reply(400, added.error().message));
    co_return;
  }
  // What the account's plan does not allow goes before it is hashed, with its notice.
  apply_plan_size_limit(*catalog, added->skipped);
  // Placed after the last refusal, so a failed request does not touch what is kept for this code.
  co_await forget_expected_peer(req.state, code);

  // Loaded for each request, so changed settings apply to the next hosting without a restart.
  const AppSettings settings = load_settings();
  HostSession session;
  session.transfer_id = new_transfer_id();
  session.room_code = code;
  const std::string signal(trim_white_space(host->signal_url));
  session.signal_url = signal.empty() ? req.state.signal_url : signal;
  TransferOptions options =
      session_transfer_options(host->switches, settings, HOST_SESSION_FIRST_WAIT, req.state.cipher_figures->get());
  // Only the connection part and the rate cap are taken over from these options. This has to come
  // before the fanout line, which reads the lan switch from the moved part.
  session.options.connect = std::move(options.connect);
  // Several receivers on one code meet at the hub: a local-network hosting serves one.
  session.options.fanout = settings.allow_fanout.value_or(false) && !session.options.connect.lan;
  session.compression =
      session_compression(settings.compress_codec.value_or(""), settings.compress_level.value_or(""));
  session.rate_cap = options.rate_cap;
  session.catalog = catalog;
  session.flags = std::make_shared<SenderFlags>();
  // The session is moved away below, while start_session needs the same flags object; this second
  // pointer lets both sides share it.
  auto flags = session.flags;
  session.notices = std::move(added->skipped);
  session.web_seed_connection = settings.web_seed_s3.value_or("");
  session.picked_paths = paths;
  // The order in which call arguments are evaluated is not fixed, so start_session must not read
  // the id from a session that the same call moves from. The copy is taken beforehand.
  const std::string id = session.transfer_id;
  const auto executor = co_await asio::this_coro::executor;
  // Hashing goes on after the reply, so a large offer does not delay it; post_host_files shows
  // which entries are still being hashed.
  hash_offer_in_background(executor, catalog, std::move(added->jobs));
  co_await start_session(req.state, executor, id, SessionQueues{}, run_host_session(req.state, std::move(session)),
                         catalog, flags);
  // The code goes back with the id, since the caller cannot know one that was made here.
  co_await req.respond(json_reply(200, transfer_id_body(id, &code)));
}

asio::awaitable<void> post_host_add(WebRequest& req) {
  auto add = co_await read_checked<HostAddReq>(req);
  if (!add) {
    co_await req.respond(std::move(add.error()));
    co_return;
  }
  auto entry = co_await host_entry(req.state, add->transfer_id);
  if (!entry) {
    co_await req.respond(std::move(entry.error()));
    co_return;
  }
  const std::vector<std::string> paths = trimmed_paths(add->paths);
  if (auto refused = co_await refuse_unpicked(req.state, paths)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // The walk adds straight into the catalog of the registered session, so no restart is needed.
  auto added = co_await add_paths(entry->catalog, paths);
  if (!added) {
    co_await req.respond(text_reply(400, added.error().message));
    co_return;
  }
  apply_plan_size_limit(*entry->catalog, added->skipped);
  // post_host hands its notices to the session before it starts. This one already exists, so they
  // are queued on its meter, if it has one.
  if (entry->meter && !added->skipped.empty()) queue_notices(*entry->meter, added->skipped);
  hash_offer_in_background(co_await asio::this_coro::executor, entry->catalog, std::move(added->jobs));
  co_await req.respond(json_reply(200, "{}"));
}

asio::awaitable<void> post_host_remove(WebRequest& req) {
  auto remove = co_await read_checked<HostRemoveReq>(req);
  if (!remove) {
    co_await req.respond(std::move(remove.error()));
    co_return;
  }
  auto entry = co_await host_entry(req.state, remove->transfer_id);
  if (!entry) {
    co_await req.respond(std::move(entry.error()));
    co_return;
  }
  // The index comes from the client as it is; when remove_offer_entry refuses it, its message goes
  // back with 400.
  auto removed = remove_offer_entry(*entry->catalog, remove->index);
  if (!removed) {
    co_await req.respond(text_reply(400, removed.error().message));
    co_return;
  }
  co_await req.respond(json_reply(200, "{}"));
}

asio::awaitable<void> post_host_clear(WebRequest& req) {
  auto clear = co_await read_checked_record<EndReq>(req);
  if (!clear) {
    co_await req.respond(std::move(clear.error()));
    co_return;
  }
  auto entry = co_await host_entry(req.state, clear->transfer_id);
  if (!entry) {
    co_await req.respond(std::move(entry.error()));
    co_return;
  }
  (void)clear_offer(*entry->catalog);
  // The reply is the same whatever clear_offer returned. The session itself is not ended here and
  // can be given new paths.
  co_await req.respond(json_reply(200, "{}"));
}

asio::awaitable<void> post_host_files(WebRequest& req) {
  auto list = co_await read_checked_record<EndReq>(req);
  if (!list) {
    co_await req.respond(std::move(list.error()));
    co_return;
  }
  auto entry = co_await host_entry(req.state, list->transfer_id);
  if (!entry) {
    co_await req.respond(std::move(entry.error()));
    co_return;
  }
  std::vector<EventFile> files;
  // One snapshot serves the whole reply, so the indices are positions in a single state of the
  // catalog, even if it changes meanwhile.
  const std::vector<EntryView> views = catalog_snapshot(*entry->catalog);
  for (std::size_t i = 0; i < views.size(); ++i) {
    const EntryView& v = views[i];
    // Sizes and estimates are unsigned 64-bit values but are sent as signed ones. They are capped
    // first: 2^63 is shown as 2^63 - 1 and would otherwise turn negative. A pending entry that has
    // an error no longer counts as hashing.
    files.push_back(EventFile{.index = i,
                              .name = v.name,
                              .size = static_cast<std::int64_t>(std::min<std::uint64_t>(v.size, INT64_MAX)),
                              .rel_path = v.rel_path,
                              .hashing = v.pending && v.error.empty(),
                              .hash_eta_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(v.hash_eta_ms, INT64_MAX))});
  }
  std::string body;
  // The writer appends to body, so body may be moved into the reply only after the object is
  // closed.
  json::Writer w(body);
  w.begin_object();
  records::encode_file_entries(w, files);
  w.end_object();
  co_await req.respond(json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
