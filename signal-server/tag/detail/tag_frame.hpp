#pragma once
// The frame every tag route runs in: caller authentication, the not-configured check, the
// per-caller budget, the store accessor that hands out one pooled connection (creating the schema
// and starting the sweeper on first success), the uniform database reply and the two shared
// lookups in tag_users. Include only from translation units that use Beast anyway.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <pqxx/nontransaction>

#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/db/pg_pipeline.hpp"
#include "signal-server/tag/tag.hpp"

namespace quarn::hub {

struct HubState;

// The signed-in caller: the token's subject (never empty; the tables' user_sub) and user name.
struct TagCaller {
  std::string sub;
  std::optional<std::string> preferred_username;
};

// In order: 503 when the hub runs without sign-in, Auth errors "missing bearer token", "invalid
// token: {reason}" and "token has no subject" (401).
boost::asio::awaitable<Result<BearerUser>> tag_auth_subject(const HubState& state, const HttpExchange& ex);

// The router's check of every /tag row (Guard::Tag): tag_auth_subject, then the not-configured
// check; the caller goes to `req.caller`.
boost::asio::awaitable<Result<void>> tag_guard(HubRequest& req);

// 503 "quarntag is not configured on this server (needs QUARN_PG)".
Error tag_not_configured();

// Done when the caller's budget had a token (now taken), else 429 "rate limited".
Result<void> tag_rate_limit(TagService& tags, double per_minute, std::string_view bucket, std::string_view subject);

// An error of the statement's kind, "pg: " and the SQLSTATE (500); the driver's text goes to a warning `event` with the
// caller's pseudonym, never to the error.
Error tag_db_error(std::string_view event, std::string_view subject, const PgError& error);
// The same as the reply a handler gives.
StringResponse db_error_reply(std::string_view event, std::string_view subject, const PgError& error);

// 200 {"claimed":…,"enabled":…,"hasKey":…,"tag":…}.
StringResponse tag_status_json(bool claimed, std::string_view tag, bool enabled, bool has_key);

// The caller's handle, if any. `seams` sees the statement as "own_tag".
boost::asio::awaitable<PgResult<std::optional<std::string>>> own_tag_lookup(TagConn conn, std::string subject,
                                                                            TagSeams seams = {});
// The subject holding `tag` (normalized) with it enabled and a non-empty key, if any.
boost::asio::awaitable<PgResult<std::optional<std::string>>> reachable_user_lookup(TagConn conn, std::string tag);
// The subject holding `tag` (normalized), enabled or not, with or without a key, if any.
boost::asio::awaitable<PgResult<std::optional<std::string>>> holder_lookup(TagConn conn, std::string tag);

// One pooled connection on which the tag tables exist, or an error whose message is the public
// text: "pg pool: unavailable" or "tag schema: {SQLSTATE}" (500; causes logged with `subject`'s
// pseudonym, which may be empty). Starts the sweeper once, on the first call that finds the schema
// ready.
boost::asio::awaitable<Result<TagConn>> tag_schema_init(std::shared_ptr<TagService> tags, std::string subject);

// "pg pool: unavailable" with the pool's kind (500), the cause logged as "tag_pool_failed".
Error tag_pool_failed(std::string_view subject, const Error& error);
// Starts the sweeper on `ex` unless it was started before.
void start_tag_sweeper_once(TagService& tags, const boost::asio::any_io_executor& ex);

// A route's single read-only statement once the tag tables exist, sent on the service's pipelined
// connections: its rows or its failure, or the error to answer with (those of tag_schema_init, and
// "pg pool: unavailable" when no connection could be opened).
boost::asio::awaitable<Result<PgResult<PgRows>>> tag_lookup(std::shared_ptr<TagService> tags, std::string subject,
                                                           std::string sql, PgParams params);

// What the frame's first steps leave for the route.
struct TagFrame {
  TagCaller caller;
  std::shared_ptr<TagService> tags;
};

// The caller the row's guard signed in with the tag service, and the budget's charge when the route
// has one. A row without the guard is refused (500), never served unchecked.
Result<TagFrame> tag_frame_begin(const HubRequest& req, std::optional<TagBudget> budget);

// The handle routes: POST /tag/claim, POST /tag/key, GET /tag/resolve/{tag}, GET /tag/check and
// GET /tag/suggest.
extern const BoundHandler tag_claim_answer;  // read before the guard
extern const BoundHandler tag_key_answer;  // read before the guard
boost::asio::awaitable<StringResponse> tag_resolve(HubRequest& req);
extern const BoundHandler tag_check_answer;  // read before the guard
extern const BoundHandler tag_suggest_answer;  // read before the guard

// The contact routes: GET /tag/contacts, POST /tag/contacts/request, /accept and /decline, and
// DELETE /tag/contacts/{tag}.
boost::asio::awaitable<StringResponse> tag_contacts_get(HubRequest& req);
extern const BoundHandler tag_contact_request_answer;  // read before the guard
extern const BoundHandler tag_contact_accept_answer;  // read before the guard
extern const BoundHandler tag_contact_decline_answer;  // read before the guard
boost::asio::awaitable<StringResponse> tag_contact_delete(HubRequest& req);

// The message routes: POST /tag/messages, GET /tag/messages and POST /tag/messages/{id}/delete.
extern const BoundHandler tag_message_send_answer;  // read before the guard
extern const BoundHandler tag_message_history_answer;  // read before the guard
boost::asio::awaitable<StringResponse> tag_message_delete(HubRequest& req);

// The offer routes: POST and GET /tag/offers, and POST /tag/offers/{id}/accept, /decline, /cancel
// and /complete.
extern const BoundHandler tag_offer_create_answer;  // read before the guard
boost::asio::awaitable<StringResponse> tag_offers_get(HubRequest& req);
extern const BoundHandler tag_offer_accept_answer;  // read before the guard
boost::asio::awaitable<StringResponse> tag_offer_decline(HubRequest& req);
boost::asio::awaitable<StringResponse> tag_offer_cancel(HubRequest& req);
boost::asio::awaitable<StringResponse> tag_offer_complete(HubRequest& req);

// The family's route rows.
std::span<const Route> tag_routes();

}  // namespace quarn::hub
