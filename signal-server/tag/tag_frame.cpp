/*
 * Carries a tag request from bearer token to query result. tag_guard authenticates the caller and
 * stores it on the request; tag_frame_begin later reads it back, charges the route's budget and
 * hands out the caller with the service. Routes then get a pooled connection from tag_schema_init,
 * which creates the tables on first use, or send a single read through tag_lookup. Both share the
 * schema and sweeper flags in TagService, so the tables exist before any query and the sweeper
 * starts once. Failures are logged in detail, while the reply carries little more than an
 * SQLSTATE.
 */
#include "signal-server/tag/detail/tag_frame.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/digest.hpp"
#include "core/json_writer.hpp"
#include "signal-server/auth/auth.hpp"
#include "signal-server/admin/detail/admin_routes.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal/records/tag.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Writes the full error text to the log, which is the only place it goes; replies are built
// separately from shorter text.
void warn_tag_failure(std::string_view event, std::string_view subject, std::string_view error) {
  // Accounts appear in the log only by their pseudonym.
  if (subject.empty()) {
    log_event(LogLevel::Warn, event, {{"event", event}, {"error", error}});
    return;
  }
  // A named local, because the log field below is only a view of it.
  const auto user_id = short_hash_hex(subject);
  log_event(LogLevel::Warn, event, {{"event", event}, {"user_id", std::string_view(user_id)}, {"error", error}});
}

}  // namespace

// Whether auth is enabled is tested first, so a hub running without it answers 503 whatever token
// is sent. Failures after that are of kind Auth.
asio::awaitable<Result<BearerUser>> tag_auth_subject(const HubState& state, const HttpExchange& ex) {
  const auto& auth = state.auth_state;
  if (!auth.required)
    co_return fail_with_status(ErrorKind::Other, 503, "quarntag requires the hub to run with auth (QUARN_REQUIRE_AUTH)");
  const auto authorization = admin_detail::authorization_of(ex);
  auto token = bearer_token(authorization);
  if (!token) co_return fail(ErrorKind::Auth, "missing bearer token");
  auto claims = co_await verify_bearer_token(auth, std::move(*token));
  if (!claims) co_return fail(ErrorKind::Auth, "invalid token: " + claims.error().message);
  // The subject keys the rows and the budgets, so tokens with an empty one would all act as a
  // single account.
  if (claims->sub.empty()) co_return fail(ErrorKind::Auth, "token has no subject");
  co_return BearerUser{std::move(claims->sub), std::move(claims->preferred_username), parse_plan(claims->plan)};
}

// Has to run before tag_frame_begin, which relies on `req.caller`. The caller is stored only once
// both checks have passed.
asio::awaitable<Result<void>> tag_guard(HubRequest& req) {
  auto caller = co_await tag_auth_subject(*req.state, req.ex);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  if (!req.state->tags) co_return std::unexpected(tag_not_configured());
  req.caller = std::move(*caller);
  co_return Result<void>{};
}

Error tag_not_configured() {
  return with_status(ErrorKind::Other, 503, "quarntag is not configured on this server (needs QUARN_PG)");
}

// The argument order differs from TagLimiter::allow, and bucket and subject have the same type, so
// a swap would compile and charge the wrong key.
Result<void> tag_rate_limit(TagService& tags, double per_minute, std::string_view bucket, std::string_view subject) {
  if (tags.limiter.allow(bucket, subject, per_minute)) return {};
  return fail_with_status(ErrorKind::Other, 429, "rate limited");
}

// Status is 500 for every kind, but the kind itself is kept: a unique violation gives "pg: 23505"
// with kind Conflict.
Error tag_db_error(std::string_view event, std::string_view subject, const PgError& error) {
  warn_tag_failure(event, subject, error.text);
  return with_status(error.kind, 500, "pg: " + error.sqlstate);
}

StringResponse db_error_reply(std::string_view event, std::string_view subject, const PgError& error) {
  return error_reply(tag_db_error(event, subject, error));
}

// The record takes has_key before enabled, the reverse of the parameters; both are bool, so a
// mix-up would not be caught by the compiler.
StringResponse tag_status_json(bool claimed, std::string_view tag, bool enabled, bool has_key) {
  std::string body = json::to_string(records::tag_profile_json({claimed, std::string(tag), has_key, enabled}));
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// Account to handle; an empty optional means nothing was claimed. A second row makes
// at_most_one_row throw, which the runner turns into a PgError, so rows[0] is the only row.
asio::awaitable<PgResult<std::optional<std::string>>> own_tag_lookup(TagConn conn, std::string subject,
                                                                     TagSeams seams) {
  auto body = [subject = std::move(subject), seams = std::move(seams)](pqxx::nontransaction& tx) -> std::optional<std::string> {
    seams("own_tag");
    const auto rows = tx.exec_params("SELECT tag FROM tag_users WHERE user_sub = $1", subject);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    return rows[0][0].as<std::string>();
  };
  auto found = co_await tag_exec(std::move(conn), std::move(body));
  co_return found;
}

// Handle to account, only while the handle is enabled and has a non-empty key. The match is exact,
// so callers pass the normalized form.
asio::awaitable<PgResult<std::optional<std::string>>> reachable_user_lookup(TagConn conn, std::string tag) {
  auto body = [tag = std::move(tag)](pqxx::nontransaction& tx) -> std::optional<std::string> {
    const auto rows = tx.exec_params(
        "SELECT user_sub FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''", tag);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    return rows[0][0].as<std::string>();
  };
  auto found = co_await tag_exec(std::move(conn), std::move(body));
  co_return found;
}

// Handle to account whatever its state, for answering or removing a contact whose handle has since
// been disabled.
asio::awaitable<PgResult<std::optional<std::string>>> holder_lookup(TagConn conn, std::string tag) {
  auto body = [tag = std::move(tag)](pqxx::nontransaction& tx) -> std::optional<std::string> {
    const auto rows = tx.exec_params("SELECT user_sub FROM tag_users WHERE tag = $1", tag);
    if (at_most_one_row(rows).empty()) return std::nullopt;
    return rows[0][0].as<std::string>();
  };
  auto found = co_await tag_exec(std::move(conn), std::move(body));
  co_return found;
}

// Returns a leased connection with the tables known to exist. The lease is shared so that each
// blocking step can hold it while the route keeps its own reference.
asio::awaitable<Result<TagConn>> tag_schema_init(std::shared_ptr<TagService> tags, std::string subject) {
  auto lease = co_await tags->pool->acquire_async();
  if (!lease) co_return std::unexpected(tag_pool_failed(subject, lease.error()));
  auto conn = std::make_shared<ConnectionPool::Lease>(std::move(*lease));
  // The acquire load pairs with the release store below, so the permit is only taken until the
  // schema has been created once.
  if (!tags->schema_ready.load(std::memory_order_acquire)) {
    auto permit = co_await tags->schema_permit.lock();
    if (!permit) co_return fail_with_status(ErrorKind::Cancelled, 500, "tag schema: 57014");  // the wait was cancelled
    // Looked at again under the permit: of two first requests that both saw false, the second
    // waits, then finds true and skips the run.
    if (!tags->schema_ready.load(std::memory_order_acquire)) {
      auto create = [](pqxx::nontransaction& tx) { tx.exec(TAG_SCHEMA); };
      auto created = co_await tag_exec(conn, std::move(create));
      // The flag stays false on failure, so the next request tries again.
      if (!created) {
        warn_tag_failure("tag_schema_failed", subject, created.error().text);
        co_return fail_with_status(created.error().kind, 500, "tag schema: " + created.error().sqlstate);
      }
      tags->schema_ready.store(true, std::memory_order_release);
    }
  }
  // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
  const auto ex = co_await asio::this_coro::executor;
  // Reached on the ready path too, but never before the tables exist.
  start_tag_sweeper_once(*tags, ex);
  co_return conn;
}

// One read over the pipeline. The outer error means no connection or no schema, the inner one is
// the database refusing the statement; callers check both.
asio::awaitable<Result<PgResult<PgRows>>> tag_lookup(std::shared_ptr<TagService> tags, std::string subject,
                                                    std::string sql, PgParams params) {
  if (!tags->schema_ready.load(std::memory_order_acquire)) {
    // Needed for its schema work only: the lease ends with this block, before the query is sent.
    auto conn = co_await tag_schema_init(tags, subject);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
  } else {
    const auto ex = co_await asio::this_coro::executor;
    start_tag_sweeper_once(*tags, ex);
  }
  auto ran = co_await tags->lookups->query(std::move(sql), std::move(params));
  if (!ran) co_return std::unexpected(tag_pool_failed(subject, ran.error()));
  co_return Result<PgResult<PgRows>>(std::move(*ran));
}

// The cause goes to the log, and the reply gets a fixed text with the error's kind.
Error tag_pool_failed(std::string_view subject, const Error& error) {
  warn_tag_failure("tag_pool_failed", subject, error.message);
  return with_status(error.kind, 500, "pg pool: unavailable");
}

// exchange returns the previous value, so among concurrent requests just one sees false and starts
// it.
void start_tag_sweeper_once(TagService& tags, const asio::any_io_executor& ex) {
  if (!tags.sweeper_started.exchange(true)) tags.start_sweeper(tags.pool, ex);
}

// Fails when tag_guard has not filled in the caller. The frame copies the caller and shares
// ownership of the service, so it does not depend on `req` afterwards.
Result<TagFrame> tag_frame_begin(const HubRequest& req, std::optional<TagBudget> budget) {
  auto tags = req.state->tags;
  if (!req.caller || !tags) return fail(ErrorKind::Other, "tag route served without its guard");
  if (budget)
    if (auto charged = tag_rate_limit(*tags, budget->per_minute, budget->bucket, req.caller->sub); !charged)
      return std::unexpected(std::move(charged.error()));
  return TagFrame{TagCaller{req.caller->sub, req.caller->preferred_username}, std::move(tags)};
}

}  // namespace quarn::hub
