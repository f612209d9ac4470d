/*
 * Turns a signed-in caller's request for a stored path into a random URL that works for a limited
 * time, then serves a plain GET on that URL without any sign-in. The POST handler stores an entry
 * in the table held by the cloud configuration; the GET handler finds it by its text and takes
 * owner, path and plan from it alone. Both reach the entries only under the table's mutex, which
 * is not held across a co_await. A download does not use its ticket up, so a link can be opened
 * repeatedly until it expires.
 */
#include "signal-server/cloud/download_ticket.hpp"

#include <array>
#include <utility>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_download.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/cloud/zip_stream_archive.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";
constexpr std::string_view EXPIRED = "this download link has expired — start the download again";

struct TicketReq {
  std::string path;
  bool dir = false;
};

// An explicit null reads as false, the same as the field's default; everything else goes through
// expect_bool.
json::JsonResult<bool> optional_bool(const json::Value& v) {
  if (v.is_null()) return false;
  return json::expect_bool(v);
}

json::JsonResult<TicketReq> read_ticket_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"path", "dir"};
  auto r = json::RecordReader::open(v, "TicketReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  TicketReq out;
  // The numbers are positions in FIELDS, so reordering the names means changing them here too.
  r->text(0, out.path).custom(1, out.dir, optional_bool);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// The bound is strict: a ticket aged exactly 300 s is already expired. The sweep and the lookup
// share this test, so they cannot disagree.
bool live(const DownloadTicket& t, std::chrono::steady_clock::time_point now) {
  return now - t.created < TICKET_LIFETIME;
}

// "docs/a.txt" gives "a.txt" and "a.txt" gives itself. An empty path gives an empty name, which
// the caller must replace.
std::string last_component(std::string_view path) {
  const auto cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The answers of a found ticket must not be kept by a cache or leak the link onwards.
template <class Fields>
void mark_private(Fields& fields) {
  fields.set(http::field::cache_control, "no-store");
  fields.set("Referrer-Policy", "no-referrer");
}

asio::awaitable<StringResponse> create_reply(HubRequest& req, TicketReq body) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  // The checked form is what goes into the ticket; the download later uses it without checking
  // again.
  auto path = checked_cloud_path(body.path, false);
  if (!path) co_return error_reply(path.error());
  // Folders are not probed here: a ticket for an empty or missing one is still issued, and the 404
  // comes from prepare_zip_archive when the link is opened.
  if (!body.dir) {
    // Only a file known to be missing is refused: a store that cannot answer now may later.
    std::string key = cloud_object_key(user->sub, *path);
    auto info = co_await config.object_store->head(std::move(key));
    if (!info && info.error().kind == ErrorKind::NotFound) co_return json_error_reply(404, "no such file");
  }
  std::string text = new_ticket_text();
  DownloadTickets& table = *config.tickets;
  // The creation time comes from the table's own clock, the one live() is later compared against,
  // so a replaced clock moves both. The plan is frozen here: a change during the ticket's life
  // does not affect it.
  auto added = add_download_ticket(table, text, DownloadTicket{table.now(), user->sub, *path, body.dir, user->plan});
  if (!added) {
    if (added.error() == TicketRefusal::OwnerFull)
      co_return json_error_reply(429, "too many downloads started at once — wait a few minutes");
    co_return json_error_reply(503, "server busy, try again");
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("expiresIn").integer(TICKET_LIFETIME.count()).key("url").string(config.public_url + "/dl/" + text);
  w.end_object();
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(out);
  co_return res;
}

}  // namespace

std::shared_ptr<DownloadTickets> make_download_tickets() { return std::make_shared<DownloadTickets>(); }

std::string new_ticket_text() {
  // The text is the only thing a download is checked by, so it must stay unguessable: 24 random
  // bytes are 192 bits, written as 48 digits.
  std::array<std::uint8_t, 24> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

std::expected<void, TicketRefusal> add_download_ticket(DownloadTickets& table, std::string text,
                                                       DownloadTicket ticket) {
  // Read before the lock, so an entry added while waiting may be newer than this; its age is then
  // negative and still counts as live.
  const auto now = table.now();
  std::lock_guard lock(table.mutex);
  std::size_t owned = 0;
  // One pass both sweeps and counts, over the whole table on each add. erase() returns the next
  // iterator, so only the kept branch advances.
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (!live(it->second, now)) {
      it = table.entries.erase(it);
      continue;
    }
    if (it->second.owner == ticket.owner) ++owned;
    ++it;
  }
  // The owner's limit is tested first, so an owner at the limit gets OwnerFull even when the table
  // is full too. With 31 live tickets another is accepted, with 32 it is refused.
  if (owned >= TICKETS_PER_OWNER) return std::unexpected(TicketRefusal::OwnerFull);
  if (table.entries.size() >= TICKET_TABLE_CAPACITY) return std::unexpected(TicketRefusal::TableFull);
  table.entries.insert_or_assign(std::move(text), std::move(ticket));
  return {};
}

// An expired entry stays in the table until the next add sweeps it, and looks the same to the
// caller as an unknown one.
std::optional<DownloadTicket> find_download_ticket(DownloadTickets& table, std::string_view text) {
  const auto now = table.now();
  std::lock_guard lock(table.mutex);
  const auto it = table.entries.find(std::string(text));
  if (it == table.entries.end() || !live(it->second, now)) return std::nullopt;
  // The copy is made under the lock, because a concurrent add may erase the entry while the
  // download is still running.
  return it->second;
}

asio::awaitable<void> download_by_ticket(HubRequest& req) {
  const HubState& state = *req.state;
  if (!state.cloud_store) {
    auto refusal = json_error_reply(503, NO_CLOUD);
    co_await req.ex.respond(std::move(refusal));
    co_return;
  }
  // A shared owner of the configuration, passed on to the calls below so that it outlives their
  // suspensions.
  std::shared_ptr<const CloudConfig> config = state.cloud_store;
  const std::string* text = req.param("ticket");
  auto ticket = text ? find_download_ticket(*config->tickets, *text) : std::nullopt;
  if (!ticket) {
    auto refusal = json_error_reply(410, EXPIRED);
    co_await req.ex.respond(std::move(refusal));
    co_return;
  }
  std::string name = last_component(ticket->path);
  if (ticket->dir) {
    if (req.is_head()) {
      // Nothing is listed, booked or slotted for a look at the link.
      StringResponse head;
      head.result(http::status::ok);
      head.set(http::field::content_type, "application/zip");
      mark_private(head);
      co_await req.ex.respond(std::move(head));
      co_return;
    }
    // This takes an archive slot and books the traffic, so it must come after the HEAD answer
    // above.
    auto plan = co_await prepare_zip_archive(config, ticket->owner, ticket->path, ticket->plan);
    if (!plan) {
      StringResponse refusal = cloud_error_reply(plan.error());
      mark_private(refusal);
      co_await req.ex.respond(std::move(refusal));
      co_return;
    }
    // A ticket for the whole storage has an empty path and so no last component; the attachment
    // becomes "folder.zip", the suffix being added by zip_archive_response.
    if (name.empty()) name = "folder";
    auto archive = co_await zip_archive_response(config, ticket->owner, std::move(*plan), std::move(name));
    mark_private(archive.head);
    co_await send_archive(req.ex, std::move(archive));
    co_return;
  }
  if (name.empty()) name = "download.bin";
  std::string key = cloud_object_key(ticket->owner, ticket->path);
  auto download = co_await stream_stored_file(config, ticket->owner, ticket->plan, std::move(key), std::move(name));
  if (!download) {
    StringResponse refusal = cloud_error_reply(download.error());
    // Refusals are marked as well, since they answer the same secret URL.
    mark_private(refusal);
    co_await req.ex.respond(std::move(refusal));
    co_return;
  }
  mark_private(download->head);
  co_await send_download(req.ex, std::move(*download));
}

std::span<const Route> download_ticket_routes() {
  // Static storage keeps the rows alive behind the returned span.
  static constexpr Route ROWS[] = {
      {Method::Post, "/storage/dl-ticket", Guard::CloudAccount, BodyRule::Json, answer_after<read_ticket_req, create_reply>},
      {Method::Get, "/storage/dl/{ticket}", Guard::Public, BodyRule::None, download_by_ticket},
  };
  return ROWS;
}

}  // namespace quarn::hub
