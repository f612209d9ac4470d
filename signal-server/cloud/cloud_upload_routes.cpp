// The multipart upload routes: each decodes its request, checks that the hub offers cloud storage,
// identifies the caller and hands the work to the upload pipeline, whose refusals it answers.
// Also where an upload goes: the caller's own storage or one of its sends.
#include <limits>

#include "core/text.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/cloud/detail/cloud_upload_target.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Carries over the subject alone, so the pipeline does not learn the plan from this value;
// upload_init passes the plan as a separate argument for that reason.
UploadCaller account(const BearerUser& user) { return UploadCaller{UploadCaller::Account{user.sub}}; }

struct UploadInitReq {
  std::string path;
  std::uint64_t size = 0;
  // Stays empty when the request names no limit, and begin_cloud_upload receives that absence as
  // it is, not as 0.
  std::optional<std::uint64_t> max_part_size;
};

// The numbers given to text, uint and custom are positions in FIELDS, so the array and the calls
// must change together. The chained reads are not checked one by one; finish() is where a bad
// field shows, so `out` must not be used before it has succeeded.
json::JsonResult<UploadInitReq> read_init_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"path", "size", "maxPartSize"};
  auto r = json::RecordReader::open(v, "UploadInitReq", FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  UploadInitReq out;
  r->text(0, out.path).uint(1, out.size).custom(2, out.max_part_size, json::expect_optional_u64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

struct UploadFinishReq {
  std::string upload_id;
};

// Serves both complete and abort. The id is only read as text here; whether it names an upload of
// this caller is left to the pipeline.
json::JsonResult<UploadFinishReq> read_finish_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"uploadId"};
  auto r = json::RecordReader::open(v, "UploadFinishReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  UploadFinishReq out;
  r->text(0, out.upload_id);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// The order matters: the caller is identified, the path resolved, the size checked, and only then
// is the upload begun. `caller` is moved into resolve_upload_target, so everything after it reads
// target->caller, and target->path replaces body.path as the place the file goes.
asio::awaitable<StringResponse> upload_init(HubRequest& req, UploadInitReq body) {
  auto caller = cloud_caller(req);
  if (!caller) co_return error_reply(caller.error());
  // Takes its own share of the configuration, which begin_cloud_upload wants as a pointer and
  // which then lasts across both waits.
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  auto target = co_await resolve_upload_target(*config, std::move(*caller), body.path);
  if (!target) co_return cloud_error_reply(target.error());
  const Plan plan = target->caller.plan;
  // Needs the resolved path, since the cap applies to a Free user's send files only. Such a file
  // of 524,288,000 bytes passes and one of 524,288,001 is refused, before anything is booked for
  // it.
  if (auto fits = check_send_file_size(plan, target->path, body.size); !fits) co_return error_reply(fits.error());
  // A client that may send its begin again names it by a key, so a second one is not booked again.
  auto begun = co_await begin_cloud_upload(config, account(target->caller), plan, target->path, body.size,
                                           body.max_part_size, req.ex.header("idempotency-key"));
  if (!begun) co_return cloud_error_reply(begun.error());
  co_return cloud_json_ok(*begun);
}

struct PartQuery {
  std::string id;
  std::uint32_t index = 0;
};

// Yields an id and an index that were both present in the query. The index is not compared with
// the upload's part count here.
Result<PartQuery> read_part_query(std::string_view raw) {
  PartQuery out;
  // Optional so that a missing `n` can be told from `n=0`, which is the index of the first part.
  std::optional<std::uint32_t> index;
  QueryDecoder query(raw);
  query.required_text("id", out.id).number("n", index);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  // Comes after check(), so a query that the decoder itself refuses gets the decoder's error and
  // not this one.
  if (!index) return fail_with_status(ErrorKind::Invalid, 400, "Failed to deserialize query string: missing field `n`");
  out.index = *index;
  return out;
}

Result<std::string> read_status_query(std::string_view raw) {
  std::string id;
  QueryDecoder query(raw);
  query.required_text("id", id);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  return id;
}

// The one handler here that streams its request body: it wraps the body as a source and hands that
// on, so the part is not collected in memory by this route.
asio::awaitable<StringResponse> upload_part(HubRequest& req, PartQuery part) {
  // The staging bounds the part to its exact length; the route adds no limit of its own.
  quarn::http::BodySource body = request_body_source(req.ex, std::numeric_limits<std::uint64_t>::max());
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  // None when the size header is absent or unreadable. That is passed on and not refused here, so
  // stage_upload_part has to cope with an unknown length.
  const std::optional<std::uint64_t> declared = declared_size(req.ex.request());
  auto staged =
      co_await stage_upload_part(config, account(*user), std::move(part.id), part.index, declared, std::move(body));
  if (!staged) co_return cloud_error_reply(staged.error());
  co_return cloud_json_ok(*staged);
}

asio::awaitable<StringResponse> upload_status_route(HubRequest& req, std::string id) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  auto status = co_await upload_status(config, std::move(id), account(*user));
  if (!status) co_return cloud_error_reply(status.error());
  co_return cloud_json_ok(*status);
}

// Passes the shared pointer and not a reference, as complete_cloud_upload takes its configuration
// that way.
asio::awaitable<StringResponse> upload_complete(HubRequest& req, UploadFinishReq body) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  auto done = co_await complete_cloud_upload(config, std::move(body.upload_id), account(*user));
  if (!done) co_return cloud_error_reply(done.error());
  co_return cloud_json_ok(*done);
}

asio::awaitable<StringResponse> upload_abort(HubRequest& req, UploadFinishReq body) {
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *req.state->cloud_store;
  auto aborted = co_await abort_upload(config, std::move(body.upload_id), account(*user));
  if (!aborted) co_return cloud_error_reply(aborted.error());
  // The abort yields a pair, and its first half alone is the client's answer; the second is
  // dropped here.
  co_return cloud_json_ok(aborted->first);
}

}  // namespace

// Each row couples a read step with the handler that takes its result, so the two types must
// agree. Json rows read a parsed JSON value, the others the raw query. The part row says
// BodyRule::None although a PUT carries a body, because upload_part opens that body itself.
std::span<const Route> cloud_upload_routes() {
  // Static storage keeps the rows alive after the return; the span only points at them.
  static constexpr Route ROWS[] = {
      {Method::Post, "/storage/upload/init", Guard::CloudAccount, BodyRule::Json, answer_after<read_init_req, upload_init>},
      {Method::Get, "/storage/upload/status", Guard::CloudAccount, BodyRule::None, answer_after<read_status_query, upload_status_route>},
      {Method::Put, "/storage/upload/part", Guard::CloudAccount, BodyRule::None, answer_after<read_part_query, upload_part>},
      {Method::Post, "/storage/upload/complete", Guard::CloudAccount, BodyRule::Json, answer_after<read_finish_req, upload_complete>},
      {Method::Post, "/storage/upload/abort", Guard::CloudAccount, BodyRule::Json, answer_after<read_finish_req, upload_abort>},
  };
  return ROWS;
}

}  // namespace quarn::hub
