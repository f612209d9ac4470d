// The admin routes that change or remove things: the version-policy override, the history listing
// and its window deletion, and the erasure of one user. Refusals are plain text.

#include "signal-server/admin/detail/admin_routes.hpp"

#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "core/httpd/status.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "signal-server/admin/admin.hpp"
#include "signal-server/cloud/cloud_erasure.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/admin/store_admin.hpp"
#include "signal-server/signalling/tag_events.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace admin_detail {

// A missing header gives nullopt, while a header that is present but empty gives an empty string,
// and check_admin_token is handed that difference.
std::optional<std::string> authorization_of(const HttpExchange& ex) {
  if (auto it = ex.request().find(http::field::authorization); it != ex.request().end())
    return std::string(it->value());
  return std::nullopt;
}

namespace {

// The one 401 that the three token guards share. A missing header and a wrong token get the same
// text, because check_admin_token answers them with a plain yes or no.
std::unexpected<Error> unauthorized() { return fail_with_status(ErrorKind::Auth, 401, "admin: unauthorized"); }

}  // namespace

asio::awaitable<Result<void>> admin_guard(HubRequest& req) {
  if (check_admin_token(req.state->admin_token, authorization_of(req.ex))) co_return Result<void>{};
  co_return unauthorized();
}

asio::awaitable<Result<void>> usage_guard(HubRequest& req) {
  const auto& state = *req.state;
  // Read once and kept in a local, so both comparisons below work on the same copy of the header.
  const auto authorization = authorization_of(req.ex);
  // Both comparisons always run; equal tokens make the caller an admin.
  const bool admin = check_admin_token(state.admin_token, authorization);
  // Kept as a statement of its own: written inside the || below, it would be skipped whenever the
  // admin token matches, and the time taken would then depend on which token was sent.
  const bool usage = check_admin_token(state.usage_token, authorization);
  if (admin || usage) co_return Result<void>{};
  co_return unauthorized();
}

asio::awaitable<Result<void>> forget_guard(HubRequest& req) {
  const auto& state = *req.state;
  // An unset erasure token closes the route before the header is looked at. The admin token is not
  // consulted in this guard, so holding it does not open the erasure.
  if (!state.forget_token) co_return fail_with_status(ErrorKind::Auth, 401, "admin: erasure disabled");
  if (!check_admin_token(state.forget_token, authorization_of(req.ex))) co_return unauthorized();
  co_return Result<void>{};
}

// The address lookup's sign-in: a hub without sign-in says the lookup needs it (the sign-in gate's
// own text names cloud storage).
asio::awaitable<Result<void>> geo_guard(HubRequest& req) {
  // This check comes before the sign-in check, so on a hub without sign-in the caller gets a 503
  // that names the setting instead of a text about cloud storage.
  if (!req.state->auth_state.required)
    co_return fail_with_status(ErrorKind::Other, 503, "the address lookup requires the hub to run with auth (QUARN_REQUIRE_AUTH)");
  auto signed_in = signed_in_guard(req);
  co_return co_await std::move(signed_in);
}

// Sends the refusal itself, in contrast to admin_error_reply, which only builds one. The usage and
// forget rows pass it to guarded_by so that their guards' errors go out as plain text.
asio::awaitable<void> admin_refusal(HubRequest& req, const Error& error) {
  auto res = plain_error_reply(error);
  co_await req.ex.respond(std::move(res));
}

// Returns the reply unsent, so a handler can hold it and stop later, as delete_admin_history does.
// The error's message goes to the caller word for word, so it must be fit to show.
StringResponse admin_error_reply(const Error& error) { return plain_text_reply(httpd::status_for(error), error.message); }

// The result has two levels: an error means the text did not read as a number, and a good result
// holding nullopt means the parameter was absent. For example, from=abc gives the error "from:
// expected Unix seconds ...", while a query without `from` gives nullopt.
Result<std::optional<std::int64_t>> query_unix_seconds(const std::optional<std::string>& text, std::string_view name) {
  if (!text) return std::nullopt;
  auto n = QueryDecoder::read_integer<std::int64_t>(*text);
  if (!n) return fail(ErrorKind::Invalid, fmt::format("{}: expected Unix seconds (a whole number such as 1767225600)", name));
  return *n;
}

// Zero is a valid value and differs from an absent limit: limit=0 reads as 0, stays 0 under the
// cap in admin_history_body and yields no rows, whereas leaving it out yields the default number
// of rows.
Result<std::optional<std::uint32_t>> query_row_limit(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto n = QueryDecoder::read_integer<std::uint32_t>(*text);
  if (!n) return fail(ErrorKind::Invalid, "limit: expected a number of rows (a whole number from 0)");
  return *n;
}

}  // namespace admin_detail

namespace {

using namespace admin_detail;

// The get, put and delete routes all answer with this view, so a caller who changes the policy
// sees the state after the change.
StringResponse policy_view_reply(const HubState& state) { return json_reply(200, version_policy_view(state.version_policy)); }

asio::awaitable<void> get_admin_version_policy(HubRequest& req) {
  auto res = policy_view_reply(*req.state);
  co_await req.ex.respond(std::move(res));
}

// Nothing is stored until the body has parsed and, unless forced, the guard has agreed. A refusal
// therefore leaves the policy in effect untouched.
asio::awaitable<void> put_admin_version_policy(HubRequest& req) {
  QueryDecoder query(req.query());
  bool force = false;
  // Only the exact value 1 forces: force=true stays false, and force=1&force=0 ends as false.
  // Parameters with other names are ignored.
  for (const auto& [name, value] : query.pairs())
    if (name == "force") force = value == "1";  // the last one counts
  // A request without a body is parsed as empty text. The copy is kept because the log line below
  // still needs the text as it was sent.
  const std::string body = req.text.value_or("");
  auto policy = parse_version_policy(body);
  if (!policy) {
    auto res = plain_text_reply(400, policy.error().message);
    co_await req.ex.respond(std::move(res));
    co_return;
  }
  if (!force) {
    // The guard weighs the new policy against the one in effect now and against this build's
    // version, so it has to run before the override is stored. Forcing skips this step but not the
    // parsing above.
    if (auto guard = policy_guard_refusal(*policy, req.state->version_policy.effective_policy(), APP_VERSION)) {
      auto res = plain_text_reply(400, *guard);
      co_await req.ex.respond(std::move(res));
      co_return;
    }
  }
  // The parsed policy is moved into the state here, so later steps read it from the state and not
  // from `policy`.
  req.state->version_policy.set_policy_override(std::move(*policy));
  log_event(LogLevel::Warn, "version_policy_override",
            {{"event", std::string_view("version_policy_override")}, {"body", std::string_view(body)}});
  auto res = policy_view_reply(*req.state);
  co_await req.ex.respond(std::move(res));
}

asio::awaitable<void> delete_admin_version_policy(HubRequest& req) {
  // Clearing takes the same path when no override was set, and it answers 200 with the current
  // view then too.
  req.state->version_policy.set_policy_override(std::nullopt);
  log_event(LogLevel::Warn, "version_policy_override_cleared",
            {{"event", std::string_view("version_policy_override_cleared")}});
  auto res = policy_view_reply(*req.state);
  co_await req.ex.respond(std::move(res));
}

// The history listing or its totals; the reply's body, or a refusal whose kind decides the status.
asio::awaitable<Result<std::string>> admin_history_body(HubRequest& req) {
  std::optional<std::string> user, country, group_by, transport, from_text, to_text, limit_text;
  QueryDecoder query(req.query());
  query.text("user", user).text("country", country).text("from", from_text).text("to", to_text);
  query.text("limit", limit_text).text("group_by", group_by).text("transport", transport);
  // Asked only after every parameter has been named to the decoder. Its reason is sent as an
  // Invalid error, like the refusals of the single values below.
  if (auto reason = query.finish()) co_return fail(ErrorKind::Invalid, "Failed to deserialize query string: " + *reason);
  // The three numbers are checked before the pool is looked at, so a malformed from, to or limit
  // is refused even when history is disabled. The transport and group_by checks come after the
  // disabled answer and do not run in that case.
  auto from = query_unix_seconds(from_text, "from");
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto to = query_unix_seconds(to_text, "to");
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto limit = query_row_limit(limit_text);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  const auto& state = *req.state;
  json::Object reply;
  // A disabled history is a normal answer with status 200, enabled=false and an empty list, so a
  // client can tell it from an empty but working history, which has enabled=true.
  if (!state.history.pool) {
    reply.set("enabled", false);
    reply.set("rows", json::Array{});
    co_return json::to_string(json::Value(std::move(reply)));
  }
  // The outer level of `limit` is already known to be good; the inner one tells whether the caller
  // gave a number. A number above the maximum is lowered without a refusal.
  const std::uint32_t row_limit = *limit ? std::min(**limit, HISTORY_LIMIT_MAX) : HISTORY_LIMIT_DEFAULT;
  const std::optional<std::string_view> transport_text = transport ? std::optional<std::string_view>(*transport) : std::nullopt;
  // On success this holds either a list of labels or nullopt, and nullopt means that no transport
  // filter applies.
  auto labels = parse_transport_filter(transport_text);
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  // Checked here to refuse before any database work. group_history checks again, because it puts
  // the column name into the SQL text.
  if (group_by && !is_group_column(*group_by)) co_return fail(ErrorKind::Invalid, group_column_refusal());
  Result<json::Array> rows;
  HistoryStore store = state.history;
  // The grouped query takes only the limit and the transport filter; the user, country and time
  // bounds apply to the plain listing.
  if (group_by) {
    std::string column = *group_by;
    // A copy, because the labels are read once more for the echo below.
    auto wanted = *labels;
    rows = co_await group_history(std::move(store), std::move(column), row_limit, std::move(wanted));
  } else {
    // An absent bound becomes 0, which the listing's SQL treats as open. An explicit from=0
    // therefore gives the same rows as no `from` at all.
    HistoryFilter filter{user, country, from->value_or(0), to->value_or(0), row_limit, *labels};
    rows = co_await list_history(std::move(store), std::move(filter));
  }
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Stays null when no filter applies; otherwise it becomes the list of labels actually used, so
  // the caller sees how the transport text was understood.
  json::Value echo;
  if (*labels) {
    json::Array names;
    for (const auto& l : **labels) names.emplace_back(l);
    echo = std::move(names);
  }
  reply.set("enabled", true);
  reply.set("rows", std::move(*rows));
  reply.set("transport", std::move(echo));
  co_return json::to_string(json::Value(std::move(reply)));
}

// The guard checks the token first, so a caller without it learns nothing of the parameters.
asio::awaitable<void> get_admin_history(HubRequest& req) {
  auto body = co_await admin_history_body(req);
  auto res = body ? json_reply(200, std::move(*body)) : admin_error_reply(body.error());
  co_await req.ex.respond(std::move(res));
}

// Clears in two steps, first the table and then the archive files, with no transaction around
// both. If the second step fails the rows are already gone, and the same request can be repeated:
// the rows no longer match and the archives get another pass.
asio::awaitable<void> delete_admin_history(HubRequest& req) {
  std::optional<std::string> from_text, to_text, user_sub;
  QueryDecoder query(req.query());
  query.text("from", from_text).text("to", to_text).text("user_sub", user_sub);
  // The first refusal wins: each later check runs only while this is empty, and one place below
  // sends it.
  auto refused = query.refusal();
  std::optional<std::int64_t> from, to;
  // The pointers let one loop read both texts and fill both results. It stops at the first
  // refusal, so when both are malformed the caller hears about `from`.
  for (auto [text, name, out] : {std::tuple{&from_text, "from", &from}, std::tuple{&to_text, "to", &to}}) {
    if (refused) break;
    auto n = query_unix_seconds(*text, name);
    if (!n) refused = admin_error_reply(n.error());
    else *out = *n;
  }
  // Zero counts as a given value here, and the clearing SQL has no rule that 0 means open. With
  // from=0 and to=0 the window is empty and no row matches.
  if (!refused && (!from || !to))
    refused = plain_text_reply(400,
                               "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an "
                               "unbounded wipe; whole-log retention is QUARN_DB_RETAIN_DAYS");
  std::optional<std::string> user;
  // A blank user_sub is refused and not taken as absent, since an absent one means all users and
  // would widen the deletion to the whole window.
  if (!refused && user_sub) {
    user = std::string(trim_white_space(*user_sub));
    if (user->empty()) refused = plain_text_reply(400, "admin: user_sub must not be empty when given");
  }
  if (refused) {
    co_await req.ex.respond(std::move(*refused));
    co_return;
  }
  const HistoryStore store = req.state->history;
  // A copy goes to the row deletion, because `user` is needed again for the archive filter and the
  // log.
  auto scope = user;
  auto rows = co_await clear_history_rows(store, *from, *to, std::move(scope));
  // The archives are left alone when the rows could not be cleared. A disabled history also ends
  // here, as clear_history_rows refuses a store without a pool.
  if (!rows) {
    const auto& reason = rows.error().message;
    log_event(LogLevel::Warn, "history_clear_failed",
              {{"event", std::string_view("history_clear_failed")}, {"reason", std::string_view(reason)}});
    auto res = plain_text_reply(500, reason);
    co_await req.ex.respond(std::move(res));
    co_return;
  }
  // Built from the same window and user as the row deletion, so both steps work on one selection.
  auto decide = history_clear_filter(*from, *to, user);
  std::string what = "archive clear";
  auto archived = co_await scrub_archives(store, std::move(decide), std::move(what));
  if (!archived) {
    const auto& reason = archived.error().message;
    log_event(LogLevel::Warn, "history_clear_archive_failed",
              {{"event", std::string_view("history_clear_archive_failed")},
               {"reason", std::string_view(reason)},
               {"deleted", *rows}});
    // The row count is part of the failure text because that deletion has already taken effect and
    // is not rolled back.
    auto res = plain_text_reply(
        500, fmt::format("history cleared ({} rows) but the archive scrub FAILED: {}; RETRY", *rows, reason));
    co_await req.ex.respond(std::move(res));
    co_return;
  }
  // The log says whether the deletion was limited to one user, but not which user.
  log_event(LogLevel::Warn, "history_cleared",
            {{"event", std::string_view("history_cleared")},
             {"from", *from},
             {"to", *to},
             {"user_scoped", user.has_value()},
             {"deleted", *rows},
             {"archive_deleted", *archived}});
  // `deleted` is the sum of both places: 40 rows and 2 archive lines give deleted=42 and
  // archive_deleted=2.
  json::Object reply;
  reply.set("deleted", *rows + *archived);
  reply.set("archive_deleted", *archived);
  auto res = json_reply(200, json::to_string(json::Value(std::move(reply))));
  co_await req.ex.respond(std::move(res));
}

// `hard` chooses between removing the user's history rows and keeping them with the identifying
// columns emptied; the gentler form is the default.
struct ForgetReq {
  std::string user_sub;
  bool hard = false;
};

// The numbers given to text and custom are positions in FIELDS, so the list and the reads must be
// changed together.
json::JsonResult<ForgetReq> read_forget_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"user_sub", "hard"};
  auto r = json::RecordReader::open(v, "ForgetReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  ForgetReq out;
  r->text(0, out.user_sub);
  r->custom(1, out.hard, [](const json::Value& h) -> json::JsonResult<bool> {
    if (h.is_null()) return false;  // null means the default
    return json::expect_bool(h);
  });
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Works through live sessions, history rows, archive files, cloud data and tags as separate steps.
// Nothing is rolled back when a later step fails, so the answer asks for a retry. A repeat is
// harmless to rows already erased, since they no longer carry the user's id.
asio::awaitable<void> post_admin_forget(HubRequest& req, ForgetReq forget) {
  auto& state = *req.state;
  const std::string subject(trim_white_space(forget.user_sub));
  // Refused before the first step, because the live sessions are scrubbed ahead of the history
  // functions' own checks for an empty id.
  if (subject.empty()) {
    auto refused = plain_text_reply(400, "admin: user_sub is required");
    co_await req.ex.respond(std::move(refused));
    co_return;
  }
  const bool hard = forget.hard;
  const auto live = scrub_live_sessions(state, subject);
  std::optional<std::string> failure;
  std::uint64_t rows = 0, archive_rows = 0;
  const HistoryStore store = state.history;
  auto erase_subject = subject;
  auto erased = co_await erase_user_history(store, std::move(erase_subject), hard);
  if (!erased) {
    failure = erased.error().message;
  } else {
    // The archives are tried only after the rows are erased, so that failure text can report how
    // many rows are already done.
    rows = *erased;
    auto archive_subject = subject;
    auto archived = co_await erase_user_archives(store, std::move(archive_subject), hard);
    if (!archived)
      failure = fmt::format("history erased ({} rows) but the archive scrub FAILED: {}; RETRY", rows,
                            archived.error().message);
    else
      archive_rows = *archived;
  }
  // The cloud purge runs whatever the history gave; it is reported only once the history is erased.
  std::optional<Result<CloudPurge>> cloud;
  // Three outcomes are possible: empty when the hub has no cloud store, an error when the purge
  // failed, or the counts. The checks below must look at the outer level before the inner one.
  if (state.cloud_store) cloud = co_await purge_user_cloud(*state.cloud_store, subject);
  if (failure) {
    log_event(LogLevel::Warn, "forget_failed",
              {{"event", std::string_view("forget_failed")}, {"reason", std::string_view(*failure)}});
    auto res = plain_text_reply(500, *failure);
    co_await req.ex.respond(std::move(res));
    co_return;
  }
  // The tag erasure runs whatever the cloud purge gave: one failed step never leaves the others'
  // data behind. Every step that failed is logged and named in the answer.
  std::vector<std::string> failed;
  if (state.tags) {
    auto tag_subject = subject;
    auto tag_rows = co_await erase_user_tags(state, std::move(tag_subject));
    if (!tag_rows) {
      auto reason = fmt::format("history erased ({} rows) but the quarntag erasure FAILED: {}; RETRY", rows,
                                tag_rows.error().message);
      log_event(LogLevel::Warn, "forget_failed",
                {{"event", std::string_view("forget_failed")}, {"reason", std::string_view(reason)}});
      // Moved only after the log call, whose view points into this string.
      failed.push_back(std::move(reason));
    } else {
      log_event(LogLevel::Info, "forget_tag", {{"event", std::string_view("forget_tag")}, {"rows", *tag_rows}});
    }
  }
  if (cloud && !*cloud) {
    log_event(LogLevel::Warn, "forget_cloud_failed",
              {{"event", std::string_view("forget_cloud_failed")},
               {"reason", std::string_view(cloud->error().message)},
               {"rows", rows},
               {"archive_rows", archive_rows}});
    failed.push_back(fmt::format("history erased ({} rows, {} archived) but the cloud purge FAILED: {}; RETRY", rows,
                                 archive_rows, cloud->error().message));
  }
  // With two failed steps the caller gets one 500 whose text has a line for each of them.
  if (!failed.empty()) {
    auto res = plain_text_reply(500, fmt::format("{}", fmt::join(failed, "\n")));
    co_await req.ex.respond(std::move(res));
    co_return;
  }
  // No step has failed at this point, so a set `cloud` holds counts and can be read through both
  // levels.
  if (cloud)
    log_event(LogLevel::Info, "forget",
              {{"event", std::string_view("forget")},
               {"rows", rows},
               {"archive_rows", archive_rows},
               {"live", live},
               {"hard", hard},
               {"cloud_objects", (*cloud)->objects},
               {"cloud_rows", (*cloud)->rows}});
  else
    log_event(LogLevel::Info, "forget",
              {{"event", std::string_view("forget")},
               {"rows", rows},
               {"archive_rows", archive_rows},
               {"live", live},
               {"hard", hard}});
  // `erased` adds table rows and archive lines only: 12 rows and 3 archive lines give 15. Live
  // sessions and cloud counts have their own fields.
  json::Object reply;
  reply.set("erased", rows + archive_rows);
  reply.set("history_rows", rows);
  reply.set("archive_rows", archive_rows);
  reply.set("live_scrubbed", live);
  reply.set("hard", hard);
  // These keys appear only on a hub with a cloud store, so a client can tell "no cloud store" from
  // "nothing was stored".
  if (cloud) {
    reply.set("cloud_objects", (*cloud)->objects);
    reply.set("cloud_rows", (*cloud)->rows);
  }
  auto res = json_reply(200, json::to_string(json::Value(std::move(reply))));
  co_await req.ex.respond(std::move(res));
}

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program. A
// row that needs another check than its Guard value gives carries it in the handler through
// guarded_by.
std::span<const Route> admin_routes() {
  static constexpr Route ROWS[] = {
      {Method::Get, "/geo", Guard::SignedIn, BodyRule::None, guarded_by(get_geo, geo_guard)},
      {Method::Get, "/admin/healthz", Guard::Public, BodyRule::None, get_admin_healthz},
      {Method::Get, "/admin/sessions", Guard::Admin, BodyRule::None, get_admin_sessions},
      {Method::Get, "/admin/stats", Guard::Admin, BodyRule::None, get_admin_stats},
      {Method::Get, "/admin/users", Guard::Admin, BodyRule::None, get_admin_users},
      {Method::Get, "/admin/usage", Guard::Admin, BodyRule::None, guarded_by(get_admin_usage, usage_guard, admin_refusal)},
      {Method::Get, "/admin/history", Guard::Admin, BodyRule::None, get_admin_history},
      {Method::Delete, "/admin/history", Guard::Admin, BodyRule::None, delete_admin_history},
      {Method::Post, "/admin/forget", Guard::Admin, BodyRule::Json,
       caller_first(guarded_by(answer_after<read_forget_req, post_admin_forget>, forget_guard, admin_refusal))},
      {Method::Get, "/admin/version-policy", Guard::Admin, BodyRule::None, get_admin_version_policy},
      {Method::Put, "/admin/version-policy", Guard::Admin, BodyRule::Text, put_admin_version_policy},
      {Method::Delete, "/admin/version-policy", Guard::Admin, BodyRule::None, delete_admin_version_policy},
  };
  return ROWS;
}

}  // namespace quarn::hub
