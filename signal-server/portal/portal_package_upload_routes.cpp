// The uploader's multipart routes of a portal package: each decodes its request, checks that the hub
// offers cloud storage and the package's grant, then hands the work to the upload pipeline under
// the package's identity. Every reply after the decoding carries the public no-store headers.
#include <limits>
#include <memory>
#include <utility>

#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal_package.hpp"
#include "signal-server/portal/portal_package_upload.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";

struct PortalInitReq {
  std::string pkg;
  std::string grant;
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> max_part_size;
};

// The positions in FIELDS are the indexes used by the calls below, so an entry must not be moved
// or inserted without changing them.
json::JsonResult<PortalInitReq> read_init_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"pkg", "grant", "path", "size", "maxPartSize"};
  auto r = json::RecordReader::open(v, "PortalInitReq", FIELDS, 4);
  if (!r) return std::unexpected(std::move(r.error()));
  PortalInitReq out;
  r->text(0, out.pkg).text(1, out.grant).text(2, out.path).uint(3, out.size);
  // maxPartSize goes through the optional reader, so the field can stay empty and the choice of a
  // part size is left to begin_cloud_upload.
  r->custom(4, out.max_part_size, json::expect_optional_u64);
  // The field calls above hand back no error here; finish() reports it, so the record must not be
  // used before this test.
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Names an upload together with the package and grant it is claimed under; the portal's token is
// not part of the body but comes from the route's path.
struct PortalFinishReq {
  std::string pkg;
  std::string grant;
  std::string upload_id;
};

json::JsonResult<PortalFinishReq> read_finish_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"pkg", "grant", "uploadId"};
  auto r = json::RecordReader::open(v, "PortalFinishReq", FIELDS, 3);
  if (!r) return std::unexpected(std::move(r.error()));
  PortalFinishReq out;
  r->text(0, out.pkg).text(1, out.grant).text(2, out.upload_id);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// A missing parameter becomes an empty token, which then goes through the grant check like any
// other value.
std::string path_token(const HubRequest& req) {
  const std::string* token = req.param("token");
  return token ? *token : std::string();
}

// The cloud store, then the package's grant; the first refusal is the reply.
asio::awaitable<CloudResult<std::pair<std::shared_ptr<const CloudConfig>, PackageGrant>>> gate(
    HubRequest& req, std::string pkg, std::string grant) {
  // Tested before the grant is loaded, since the load needs the store's configuration; without it
  // the request ends in a 503.
  if (!req.state->cloud_store) co_return std::unexpected(CloudError::refused(ErrorKind::Other, 503, std::string(NO_CLOUD)));
  // A shared copy is taken and returned with the grant, so the handler's configuration outlives
  // its suspensions even if the hub state is given another one meanwhile.
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  std::string token = path_token(req);
  auto loaded = co_await load_package_grant(*config, std::move(token), std::move(pkg), std::move(grant));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::pair(std::move(config), std::move(*loaded));
}

// Booking comes before the upload begins, so the bytes are charged to the portal's day and the
// network's budget before a client can send a part. The size in the request is the one charged,
// matched against the declaration and passed on to the upload.
asio::awaitable<StringResponse> upload_init(HubRequest& req, PortalInitReq body) {
  const RateKey key = public_rate_key(req.ex, *req.state);
  auto gated = co_await gate(req, std::move(body.pkg), std::move(body.grant));
  if (!gated) co_return cloud_error_reply(gated.error());
  std::shared_ptr<const CloudConfig>& config = gated->first;
  PackageGrant& grant = gated->second;
  // The grant goes in by reference because the booking may fill in its folder. The returned object
  // path is the one to store under; the path in the body is relative to the package and has been
  // consumed.
  auto object_path = co_await book_package_file(*config, req.state->budgets, grant, key, std::move(body.path), body.size);
  if (!object_path) co_return error_reply(object_path.error());
  auto begun = co_await begin_cloud_upload(config, grant.caller(), grant.plan, std::move(*object_path), body.size,
                                           body.max_part_size);
  if (!begun) {
    // Nothing of the file can arrive: the whole booking goes back to the day.
    co_await refund_portal_day_bytes(*config, grant.token, body.size);
    co_return cloud_error_reply(begun.error());
  }
  co_return cloud_json_ok(*begun);
}

// The part's index and upload id come from the query, as the request body is the part's content
// itself.
asio::awaitable<StringResponse> upload_part(HubRequest& req, std::string pkg, std::string grant, std::string id,
                                            std::uint32_t index) {
  // The staging bounds the part to its exact length; the route adds no limit of its own.
  quarn::http::BodySource body = request_body_source(req.ex, std::numeric_limits<std::uint64_t>::max());
  auto gated = co_await gate(req, std::move(pkg), std::move(grant));
  if (!gated) co_return cloud_error_reply(gated.error());
  std::shared_ptr<const CloudConfig>& config = gated->first;
  PackageGrant& loaded = gated->second;
  // The announced length is optional and is passed on as it is, so stage_upload_part decides what
  // a missing one means.
  const std::optional<std::uint64_t> declared = declared_size(req.ex.request());
  auto staged = co_await stage_upload_part(*config, loaded.caller(), std::move(id), index, declared, std::move(body));
  if (!staged) co_return cloud_error_reply(staged.error());
  co_return cloud_json_ok(*staged);
}

// Reads the state of one upload under the grant's identity; it neither charges nor refunds
// anything.
asio::awaitable<StringResponse> upload_status_of(HubRequest& req, std::string pkg, std::string grant, std::string id) {
  auto gated = co_await gate(req, std::move(pkg), std::move(grant));
  if (!gated) co_return cloud_error_reply(gated.error());
  std::shared_ptr<const CloudConfig>& config = gated->first;
  PackageGrant& loaded = gated->second;
  auto status = co_await upload_status(*config, std::move(id), loaded.caller());
  if (!status) co_return cloud_error_reply(status.error());
  co_return cloud_json_ok(*status);
}

// Completing the upload and recording the file are separate steps: the file is recorded only after
// the pipeline reports success, and record_portal_file returns no failure, so a lost count does
// not turn a stored file into an error.
asio::awaitable<StringResponse> upload_complete(HubRequest& req, PortalFinishReq body) {
  auto gated = co_await gate(req, std::move(body.pkg), std::move(body.grant));
  if (!gated) co_return cloud_error_reply(gated.error());
  std::shared_ptr<const CloudConfig>& config = gated->first;
  PackageGrant& grant = gated->second;
  // Read before the completion takes the upload out of the table.
  const auto info = portal_upload_info(*config->uploads, body.upload_id, grant);
  // The id is moved away here, so the lookup above must stay before this call for that reason too.
  auto done = co_await complete_cloud_upload(config, std::move(body.upload_id), grant.caller());
  if (!done) {
    if (info && info->declared > info->received)
      co_await refund_portal_day_bytes(*config, grant.token, info->declared - info->received);
    co_return cloud_error_reply(done.error());
  }
  // Without the information read earlier there is no path or size to record, and the reply is
  // still the completion's own.
  if (info) {
    // The slash belongs to the prefix: for the folder "in/a" the path "in/a/x/y.txt" is cut to
    // "x/y.txt", while "in/ab/y.txt" does not match. The cut path is the form under which the
    // declared row is looked up.
    const std::string prefix = grant.folder ? *grant.folder + "/" : std::string();
    if (grant.folder && info->path.starts_with(prefix))
      co_await record_portal_file(*config, grant, info->path.substr(prefix.size()), info->declared);
    else
      log_package_file_unbooked(grant.owner_sub, grant.id);
  }
  co_return cloud_json_ok(*done);
}

// A body the record cannot take is the framework's refusal and carries no public headers.
template <class Req, json::JsonResult<Req> (*Read)(const json::Value&),
          asio::awaitable<StringResponse> (*Handler)(HubRequest&, Req)>
asio::awaitable<void> serve_json(HubRequest& req) {
  // Decoding happens before the handler is called, so a malformed body costs no grant lookup and
  // no charge.
  auto body = Read(req.json_body());
  if (!body) {
    co_await req.ex.respond(json_record_refusal(body.error()));
    co_return;
  }
  // The handler's own refusals arrive as ordinary replies and get the same headers as a success.
  co_await req.ex.respond(public_page_headers(co_await Handler(req, std::move(*body)), "no-store"));
}

asio::awaitable<void> serve_part(HubRequest& req) {
  std::string pkg, grant, id;
  // Kept optional to tell a missing index from index 0, which would look the same in a plain
  // number.
  std::optional<std::uint32_t> index;
  QueryDecoder query(req.query());
  // The texts are marked as required and the number is not, so a missing n does not show up in
  // refusal() and is tested separately below.
  query.required_text("pkg", pkg).required_text("grant", grant).required_text("id", id).number("n", index);
  // The refusal is sent at once, before the body source is created, so a bad query never starts
  // reading the part.
  if (auto refusal = query.refusal()) {
    co_await req.ex.respond(std::move(*refusal));
    co_return;
  }
  if (!index) {
    co_await req.ex.respond(plain_text_reply(400, "Failed to deserialize query string: missing field `n`"));
    co_return;
  }
  // The strings are moved into the coroutine's parameters, which own them while it is suspended.
  auto reply = co_await upload_part(req, std::move(pkg), std::move(grant), std::move(id), *index);
  co_await req.ex.respond(public_page_headers(std::move(reply), "no-store"));
}

// Takes its input from the query alone, so one handler can serve both methods registered for the
// status path.
asio::awaitable<void> serve_status(HubRequest& req) {
  std::string pkg, grant, id;
  QueryDecoder query(req.query());
  query.required_text("pkg", pkg).required_text("grant", grant).required_text("id", id);
  if (auto refusal = query.refusal()) {
    co_await req.ex.respond(std::move(*refusal));
    co_return;
  }
  auto reply = co_await upload_status_of(req, std::move(pkg), std::move(grant), std::move(id));
  co_await req.ex.respond(public_page_headers(std::move(reply), "no-store"));
}

}  // namespace

std::span<const Route> portal_upload_routes() {
  // The array is static because the span returned below refers to it. Status and part are each
  // registered under two methods with one handler. The part rows declare no body rule, since
  // serve_part hands the request's body to the pipeline as a stream.
  static constexpr Route ROWS[] = {
      {Method::Post, "/storage/p/{token}/upload/init", Guard::Public, BodyRule::Json, serve_json<PortalInitReq, read_init_req, upload_init>},
      {Method::Get, "/storage/p/{token}/upload/status", Guard::Public, BodyRule::None, serve_status},
      {Method::Post, "/storage/p/{token}/upload/status", Guard::Public, BodyRule::None, serve_status},
      {Method::Put, "/storage/p/{token}/upload/part", Guard::Public, BodyRule::None, serve_part},
      {Method::Post, "/storage/p/{token}/upload/part", Guard::Public, BodyRule::None, serve_part},
      {Method::Post, "/storage/p/{token}/upload/complete", Guard::Public, BodyRule::Json, serve_json<PortalFinishReq, read_finish_req, upload_complete>},
  };
  return ROWS;
}

}  // namespace quarn::hub
