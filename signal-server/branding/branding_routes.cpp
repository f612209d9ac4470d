/*
 * Serves the brand of an account over HTTP: its owner reads and changes the name and logo, and
 * visitors of a share or portal fetch the logo. Each change runs in one order: the caller's plan,
 * the input checks if there are any, the daily change count, the object store for a logo, the
 * database row, a log line, then the row read back as the reply. The public routes go through
 * logo_request_gate, look the token up for its owner and plan, and end in logo_reply, which the
 * owner's logo route uses too. Database work is a lambda handed to with_cloud_connection, which
 * turns exceptions into errors before they leave it.
 */
#include "signal-server/branding/branding_routes.hpp"

#include <exception>
#include <utility>

#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/limits/ratelimit.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";
constexpr std::string_view NO_LOGO = "no logo";
// A browser or proxy may keep a public logo for an hour, so a replaced or deleted logo can still
// be shown that long.
constexpr std::string_view LOGO_CACHE = "public, max-age=3600";
// Counted in code points by char_count. The refusal text in put_branding repeats the number, so
// change both together.
constexpr std::size_t NAME_MAX_CHARS = 60;

// The SELECT texts in this group are read by column position, so a column added or moved here must
// be moved in the matching reader too.
const std::string LOAD_BRAND =
    "SELECT name, logo_mime, logo_bytes, updated_at FROM cloud_branding WHERE user_sub = $1";
// The plan comes from cloud_usage because a visitor brings no signed-in caller to take it from. An
// owner without a usage row counts as free, and so shows no brand.
const std::string LOAD_BRAND_BLOCK =
    "SELECT b.name, b.logo_mime IS NOT NULL, COALESCE(u.plan, 'free') FROM cloud_branding b "
    "LEFT JOIN cloud_usage u ON u.user_sub = b.user_sub WHERE b.user_sub = $1";
const std::string LOAD_SHARE =
    "SELECT s.owner_sub, s.path, s.is_dir, s.pass_salt, s.pass_hash, s.expires_at, s.max_downloads, s.downloads, "
    "s.revoked, s.name, s.message, COALESCE(u.plan, 'free') FROM cloud_shares s "
    "LEFT JOIN cloud_usage u ON u.user_sub = s.owner_sub WHERE s.token = $1";
const std::string LOAD_PORTAL_STATE =
    "SELECT p.owner_sub, p.enabled, p.revoked, p.expires_at, COALESCE(u.plan, 'free') FROM cloud_portals p "
    "LEFT JOIN cloud_usage u ON u.user_sub = p.owner_sub WHERE p.token = $1";
// On a conflict only the name and the time are set, so a logo already in the row survives a change
// of name.
const std::string UPSERT_NAME =
    "INSERT INTO cloud_branding (user_sub, name, updated_at) VALUES ($1,$2,$3) "
    "ON CONFLICT (user_sub) DO UPDATE SET name = EXCLUDED.name, updated_at = EXCLUDED.updated_at";
// The name is left out of the SET list, so a new logo keeps the name an existing row holds.
const std::string UPSERT_LOGO =
    "INSERT INTO cloud_branding (user_sub, name, logo_mime, logo_bytes, updated_at) VALUES ($1, '', $2, $3, $4) "
    "ON CONFLICT (user_sub) DO UPDATE SET logo_mime = EXCLUDED.logo_mime, logo_bytes = EXCLUDED.logo_bytes, "
    "updated_at = EXCLUDED.updated_at";
// An UPDATE without an insert: the row and its name stay, and an account without a row changes
// nothing and gets no error.
const std::string CLEAR_LOGO =
    "UPDATE cloud_branding SET logo_mime = NULL, logo_bytes = NULL, updated_at = $2 WHERE user_sub = $1";

StringResponse internal_reply(std::string_view step, Error cause) {
  return cloud_error_reply(CloudError::internal(step, std::move(cause)));
}

std::optional<std::string> optional_text(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}
// For bytea columns: binarystring undoes the server's text escaping, so the raw bytes come back,
// not their escaped form.
std::optional<std::string> optional_bytes(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return pqxx::binarystring(f).str();
}
std::optional<std::int64_t> optional_int(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::int64_t>();
}

// The moment itself already counts as expired: with expires_at 1000, second 999 is open and second
// 1000 is not. A null time never expires.
bool is_expired(std::optional<std::int64_t> expires_at) {
  return expires_at && static_cast<std::int64_t>(unix_now()) >= *expires_at;
}

// Strips spaces and tabs only, the optional white space HTTP allows around list items. The result
// is a view into the argument and lives no longer than it.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Visible ASCII and tabs only: anything else makes a header count as absent.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// What a header value may carry as it is: tab, and 0x20 to 0xFF but DEL.
bool header_safe(std::string_view s) {
  // The loop variable must be unsigned: as a signed char, a byte such as 0xE9 would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  return true;
}

// Field names match without case, and the first of several equal headers wins. The value is
// copied, so it does not depend on the request's buffer.
std::optional<std::string> first_header(const http::request_header<>& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value());
}

// Compares as If-None-Match asks, weakly: a W/ prefix is ignored. For the header "5", W/"7" and
// the tag "7", the first item differs, the second is trimmed, loses its W/ and matches. The tag is
// passed with its quotes, and * matches any tag.
bool tag_matches(std::string_view header, std::string_view tag) {
  std::size_t at = 0;
  for (;;) {
    const auto comma = header.find(',', at);
    const auto item = trim_blanks(header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (item == "*" || item == tag || (item.starts_with("W/") && item.substr(2) == tag)) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma this equals the header's size, which substr still accepts: it gives
    // one last empty item and the loop ends.
    at = comma + 1;
  }
}

// Joins the object's chunks in memory until an empty one marks the end. An error halfway drops
// what was gathered, so a caller never gets part of a logo.
asio::awaitable<Result<std::string>> read_whole(s3::ObjectStore& store, std::string key) {
  auto stream = co_await store.get(std::move(key), std::nullopt);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string out;
  for (;;) {
    auto chunk = co_await (*stream)->next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return out;
    out += *chunk;
  }
}

StringResponse public_logo(StringResponse reply, bool no_store) {
  return public_page_headers(std::move(reply), no_store ? "no-store" : LOGO_CACHE);
}

// One statement on the caller's branding row, then the plan recorded for the public pages; the
// logged "storage backend error" when the statement failed.
asio::awaitable<Result<void>> write_brand_row(const BrandingCaller& caller, const std::string& sql, PgParams params,
                                              std::string_view step) {
  // The SQL text is captured by reference, so it must outlive the awaited job, as the constants
  // above do. The other values are owned by the job.
  auto job = [&sql, params = std::move(params), step = std::string(step), sub = caller.sub,
              plan = caller.plan](pqxx::connection& c) -> Result<void> {
    try {
      // The transaction lives only inside the try block. A pqxx connection carries one transaction
      // at a time, so this one has to end before sync_usage_plan gets the connection.
      pqxx::nontransaction tx(c);
      exec_with_params(tx, sql, params);
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error(step, e));
    }
    // The public queries read the plan from cloud_usage, not from the sign-in. Without this step a
    // visitor could be answered by a plan the owner no longer has. It is reached only when the
    // statement succeeded.
    sync_usage_plan(c, sub, plan);
    return {};
  };
  auto stored = co_await with_cloud_connection(*caller.config, std::move(job));
  if (!stored) co_return std::unexpected(cloud_internal_error(std::move(stored.error())));
  co_return Result<void>{};
}

// After a stored change: the plan recorded for the public pages, then the owner's view.
asio::awaitable<StringResponse> changed_reply(const BrandingCaller& caller) {
  // The row is read again so that the reply also holds the part this change did not touch, such as
  // the logo after a new name.
  auto record = co_await load_brand_record(*caller.config, caller.sub);
  if (!record) co_return cloud_error_reply(record.error());
  co_return cloud_json_ok(branding_json(caller.plan, *record));
}

// Counts code points, not bytes: "é" as one code point takes two bytes and counts 1, while "e"
// followed by a combining accent counts 2. A byte that does not decode counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // A failed decode is stepped over by hand, which keeps the loop moving on malformed text.
    if (next_code_point(s, i) < 0) ++i;
    ++n;
  }
  return n;
}

// Looks at decoded code points because bytes would mislead: "É" is C3 89 in UTF-8, and 89 alone
// would pass for a control from the range 80 to 9F. Bytes that do not decode are skipped, not
// reported.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const long cp = next_code_point(s, i);
    if (cp < 0) {
      ++i;
      continue;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

std::string path_token(const HubRequest& req) {
  const std::string* token = req.param("token");
  return token ? *token : std::string();
}

struct NameReq {
  std::string name;
};

// Fields are named by their index in FIELDS, so 0 is "name". The outcome of text() is not looked
// at on its own; finish() reports the failure, so the record may be used only after it.
json::JsonResult<NameReq> read_name_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"name"};
  auto r = json::RecordReader::open(v, "NameReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  NameReq out;
  r->text(0, out.name);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

// Tells three outcomes apart: an error when the database failed, an empty optional when the
// account has no row, and a record otherwise. Callers have to test the outer result before the
// inner one.
asio::awaitable<std::expected<std::optional<BrandRecord>, CloudError>> load_brand_record(const CloudConfig& config,
                                                                                         std::string sub) {
  auto job = [sub = std::move(sub)](pqxx::connection& c) -> Result<std::optional<BrandRecord>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(LOAD_BRAND, sub);
      if (rows.empty()) return std::optional<BrandRecord>();
      const auto& row = rows[0];
      BrandRecord record;
      record.name = row[0].as<std::string>();
      record.logo_mime = optional_text(row[1]);
      // A null size leaves logo_bytes unset, which is not the same as a logo of 0 bytes.
      if (!row[2].is_null()) record.logo_bytes = row[2].as<std::int32_t>();
      record.updated_at = row[3].as<std::int64_t>();
      return std::optional(std::move(record));
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("branding", e));
    }
  };
  auto found = co_await with_cloud_connection(config, std::move(job));
  if (!found) co_return std::unexpected(CloudError{CloudError::Internal{std::move(found.error())}});
  co_return std::move(*found);
}

// The checks run from cheap to costly: the plan, the row, the entity tag, then the object.
// Refusals and failures leave with no_store true, so a cache does not keep a "no logo" past the
// upload of one.
asio::awaitable<LogoReply> logo_reply(const CloudConfig& config, std::string sub, Plan plan,
                                      const http::request_header<>& headers) {
  if (!plan_allows_branding(plan)) co_return LogoReply{json_error_reply(404, NO_LOGO), true};
  auto record = co_await load_brand_record(config, sub);
  if (!record) co_return LogoReply{cloud_error_reply(record.error()), true};
  if (!*record || !(*record)->logo_mime) co_return LogoReply{json_error_reply(404, NO_LOGO), true};
  const BrandRecord& brand = **record;
  // The tag is the row's time in quotes: 1700000000 gives "1700000000". Each of the three write
  // statements sets that time, so a new name also changes the tag and makes clients fetch the same
  // logo again.
  const std::string tag = fmt::format("\"{}\"", brand.updated_at);

  // A header with other bytes than visible ASCII and tabs is ignored, and the full logo is sent.
  if (auto wanted = first_header(headers, "if-none-match"); wanted && visible_ascii(*wanted) && tag_matches(*wanted, tag)) {
    StringResponse res;
    res.result(http::status::not_modified);
    res.set(http::field::etag, tag);
    co_return LogoReply{std::move(res), false};
  }

  auto bytes = co_await read_whole(*config.object_store, logo_object_key(sub));
  if (!bytes) {
    // The row may name a logo whose object is gone. Visitors then get the same 404 as for no logo,
    // while other store failures become an internal error.
    if (bytes.error().kind == ErrorKind::NotFound) co_return LogoReply{json_error_reply(404, NO_LOGO), true};
    co_return LogoReply{internal_reply("logo get", std::move(bytes.error())), true};
  }
  StringResponse res;
  res.result(http::status::ok);
  // The type comes from the database, and a control character such as a line break in it would
  // damage the header block. Such a type is left out and the logo is sent without one.
  if (header_safe(*brand.logo_mime)) res.set(http::field::content_type, *brand.logo_mime);
  res.set(http::field::etag, tag);
  // The extension follows the stored type: image/jpeg gives logo.jpg, and a type that is not
  // recognised gives logo.img.
  res.set(http::field::content_disposition,
          fmt::format("inline; filename=\"logo.{}\"", logo_extension(image_kind_from_mime(*brand.logo_mime))));
  res.body() = std::move(*bytes);
  co_return LogoReply{std::move(res), false};
}

// Storage is tested before the budget, so a server without it charges nobody. The pointer is
// borrowed from the state, which has to outlive the request.
Result<const CloudConfig*> logo_request_gate(HubState& state, const HttpExchange& ex) {
  if (!state.cloud_store) return fail_with_status(ErrorKind::Other, 503, std::string(NO_CLOUD));
  const auto charged = charge_budget(state.budgets, BudgetKind::Logo, public_rate_key(ex, state), 1);
  if (charged.limited) return std::unexpected(public_limit_error(charged.retry_after));
  return state.cloud_store.get();
}

// Finds the share by token and judges nothing: a revoked, expired or used-up share comes back like
// any other, and the caller has to check its state.
asio::awaitable<Result<ShareRecord>> load_share(const CloudConfig& config, std::string token) {
  auto job = [token = std::move(token)](pqxx::connection& c) -> Result<std::optional<ShareRecord>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(LOAD_SHARE, token);
      if (rows.empty()) return std::optional<ShareRecord>();
      const auto& row = rows[0];
      // Positions 0 to 11 follow the column list of LOAD_SHARE. The optional fields stay unset on
      // null, which callers read as no expiry and no limit.
      ShareRecord s;
      s.owner_sub = row[0].as<std::string>();
      s.path = row[1].as<std::string>();
      s.is_dir = row[2].as<bool>();
      s.pass_salt = optional_bytes(row[3]);
      s.pass_hash = optional_bytes(row[4]);
      s.expires_at = optional_int(row[5]);
      s.max_downloads = optional_int(row[6]);
      s.downloads = row[7].as<std::int64_t>();
      s.revoked = row[8].as<bool>();
      s.name = optional_text(row[9]);
      s.message = optional_text(row[10]);
      s.owner_plan = parse_plan(row[11].as<std::string>());
      return std::optional(std::move(s));
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("share", e));
    }
  };
  auto found = co_await with_cloud_connection(config, std::move(job));
  if (!found) co_return std::unexpected(cloud_internal_error(std::move(found.error())));
  if (!*found) co_return fail(ErrorKind::NotFound, "no such share");
  co_return std::move(**found);
}

// Fetches name, logo flag and plan in one query, because a public page needs the three together.
// The brand is only decoration there, so a database failure is logged and the page goes on without
// it.
asio::awaitable<std::optional<json::Value>> load_branding(const CloudConfig& config, std::string sub) {
  struct Block {
    std::string name;
    bool logo = false;
    Plan plan = Plan::Free;
  };
  auto job = [sub = std::move(sub)](pqxx::connection& c) -> Result<std::optional<Block>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(LOAD_BRAND_BLOCK, sub);
      if (rows.empty()) return std::optional<Block>();
      return std::optional(
          Block{rows[0][0].as<std::string>(), rows[0][1].as<bool>(), parse_plan(rows[0][2].as<std::string>())});
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("brand", e));
    }
  };
  auto found = co_await with_cloud_connection(config, std::move(job));
  if (!found) {
    log_event(LogLevel::Warn, "cloud_error",
              {{"event", std::string_view("cloud_error")}, {"reason", std::string_view(found.error().message)}});
    co_return std::nullopt;
  }
  if (!*found || !plan_allows_branding((*found)->plan)) co_return std::nullopt;
  // A row can outlive its content, for example when the logo was cleared and no name was set. It
  // then counts as no brand.
  if ((*found)->name.empty() && !(*found)->logo) co_return std::nullopt;
  json::Object block;
  block.set("logo", (*found)->logo);
  block.set("name", std::move((*found)->name));
  co_return json::Value(std::move(block));
}

// The gate of the three changing routes. The two reading routes for the owner call cloud_caller
// directly, so an account whose plan shows no brand is not turned away with 403 there.
Result<BrandingCaller> branding_caller(const HubRequest& req) {
  auto user = cloud_caller(req);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!plan_allows_branding(user->plan)) return fail_with_status(ErrorKind::Auth, 403, "branding requires Premium or Max");
  return BrandingCaller{user->sub, req.state->cloud_store.get(), user->plan};
}

// Answers on every plan: the record is returned with what the plan allows, so an owner who went
// back to a lower plan still sees what is stored.
asio::awaitable<StringResponse> get_branding(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  auto record = co_await load_brand_record(*state.cloud_store, user->sub);
  if (!record) co_return cloud_error_reply(record.error());
  co_return cloud_json_ok(branding_json(user->plan, *record));
}

asio::awaitable<StringResponse> put_branding(HubRequest& req, NameReq name_req) {
  const NameReq* body = &name_req;
  auto caller = branding_caller(req);
  if (!caller) co_return error_reply(caller.error());
  // Trimmed before it is counted, so blanks around a name do not use up the 60 characters. A name
  // of white space alone becomes empty and is stored that way; public pages then show a brand only
  // if there is a logo.
  const std::string name(trim_white_space(body->name));
  if (char_count(name) > NAME_MAX_CHARS) co_return json_error_reply(400, "brand name too long (max 60 characters)");
  if (has_control(name)) co_return json_error_reply(400, "brand name contains control characters");
  // Charged after the checks, so a refused name costs nothing, but before the write, so a write
  // that fails still uses one of the day's 10 changes.
  if (auto charged = charge_brand_change(caller->sub); !charged) co_return error_reply(charged.error());

  PgParams params = {caller->sub, name, std::to_string(unix_now())};
  auto written = co_await write_brand_row(*caller, UPSERT_NAME, std::move(params), "branding name");
  if (!written) co_return error_reply(written.error());
  // The log carries a short hash in place of the account's id.
  const std::string user_hash = short_hash_hex(caller->sub);
  log_event(LogLevel::Info, "cloud_brand_update",
            {{"event", std::string_view("cloud_brand_update")},
             {"user", std::string_view(user_hash)},
             {"change", std::string_view("name")},
             {"chars", static_cast<std::uint64_t>(char_count(name))},
             {"plan", plan_name(caller->plan)}});
  co_return co_await changed_reply(*caller);
}

// The owner's logo answers every refusal with the public pages' headers, the guard's too.
asio::awaitable<void> no_store_refusal(HubRequest& req, const Error& error) {
  auto res = public_page_headers(error_reply(error), "no-store");
  co_await req.ex.respond(std::move(res));
}

// A plan without a brand gets 404 from logo_reply here, not 403. The reply is marked no-store even
// when logo_reply would allow caching, so an owner who has just changed the logo does not see the
// old one.
asio::awaitable<StringResponse> get_branding_logo(HubRequest& req) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return public_page_headers(error_reply(user.error()), "no-store");
  auto logo = co_await logo_reply(*state.cloud_store, user->sub, user->plan, req.ex.request());
  co_return public_page_headers(std::move(logo.reply), "no-store");
}

// Reads the raw body itself, frame by frame, after the caller, the type and the declared size have
// passed. The object is stored before the row is written, so a failed upload leaves the row as it
// was.
asio::awaitable<StringResponse> put_branding_logo(HubRequest& req) {
  auto caller = branding_caller(req);
  if (!caller) co_return error_reply(caller.error());
  std::optional<std::string> content_type = req.ex.header("content-type");
  // An unreadable header counts as missing, and a missing type is refused as unsupported on the
  // next line.
  if (content_type && !visible_ascii(*content_type)) content_type.reset();
  if (!content_type || !image_kind_from_mime(*content_type)) co_return logo_error_reply(LogoError{LogoError::Unsupported{}});
  // Refuses an announced size above 524288 before a byte is read; exactly 524288 passes. A body
  // without a declared size is held to the same limit by the source below.
  if (auto declared = declared_size(req.ex.request()); declared && *declared > LOGO_MAX_BYTES)
    co_return logo_error_reply(LogoError{LogoError::TooLarge{}});

  // The source stops at the first frame past the limit; the reply then closes the connection, so
  // the unread rest is never taken for a request.
  auto source = request_body_source(req.ex, LOGO_MAX_BYTES);
  std::string data;
  for (;;) {
    auto frame = co_await source();
    if (!frame) {
      // The source reports a body past the limit as Invalid, which becomes 413. Other read errors
      // become 400.
      if (frame.error().kind == ErrorKind::Invalid) co_return logo_error_reply(LogoError{LogoError::TooLarge{}});
      co_return json_error_reply(400, fmt::format("body read: {}", frame.error().message));
    }
    // An empty frame is the end of the body.
    if (frame->empty()) break;
    data += *frame;
  }
  // Checks the whole body against the type it was declared as, so a PNG sent as image/webp is
  // refused here, before it is charged or stored.
  auto kind = check_logo_image(std::string_view(*content_type), data);
  if (!kind) co_return logo_error_reply(kind.error());
  if (auto charged = charge_brand_change(caller->sub); !charged) co_return error_reply(charged.error());

  // Taken now because data is moved into the store on the next line, and its size means nothing
  // after that.
  const std::size_t length = data.size();
  if (auto put = co_await caller->config->object_store->put(logo_object_key(caller->sub), std::move(data)); !put)
    co_return internal_reply("logo put", std::move(put.error()));
  // The canonical type is stored, not the client's header: "Image/PNG; a=b" is kept as image/png.
  const std::string mime(canonical_mime(*kind));
  PgParams params = {caller->sub, mime, std::to_string(length), std::to_string(unix_now())};
  auto written = co_await write_brand_row(*caller, UPSERT_LOGO, std::move(params), "branding logo");
  if (!written) co_return error_reply(written.error());
  const std::string user_hash = short_hash_hex(caller->sub);
  log_event(LogLevel::Info, "cloud_brand_update",
            {{"event", std::string_view("cloud_brand_update")},
             {"user", std::string_view(user_hash)},
             {"change", std::string_view("logo")},
             {"mime", std::string_view(mime)},
             {"bytes", static_cast<std::uint64_t>(length)},
             {"plan", plan_name(caller->plan)}});
  co_return co_await changed_reply(*caller);
}

// May be repeated: a missing object counts as removed and the row is cleared all the same, though
// each call uses one of the day's changes. When the store fails in another way the row keeps its
// logo, so the owner can try again.
asio::awaitable<StringResponse> delete_branding_logo(HubRequest& req) {
  auto caller = branding_caller(req);
  if (!caller) co_return error_reply(caller.error());
  if (auto charged = charge_brand_change(caller->sub); !charged) co_return error_reply(charged.error());
  if (auto removed = co_await caller->config->object_store->remove(logo_object_key(caller->sub));
      !removed && removed.error().kind != ErrorKind::NotFound)
    co_return internal_reply("logo delete", std::move(removed.error()));
  PgParams params = {caller->sub, std::to_string(unix_now())};
  auto written = co_await write_brand_row(*caller, CLEAR_LOGO, std::move(params), "branding logo clear");
  if (!written) co_return error_reply(written.error());
  const std::string user_hash = short_hash_hex(caller->sub);
  log_event(LogLevel::Info, "cloud_brand_update",
            {{"event", std::string_view("cloud_brand_update")},
             {"user", std::string_view(user_hash)},
             {"change", std::string_view("logo_removed")},
             {"plan", plan_name(caller->plan)}});
  co_return co_await changed_reply(*caller);
}

// Resolves the token to the owner and plan, refuses a portal that is not open, then sends the
// owner's logo. Each early return goes through public_logo with no-store, so a refusal is not
// cached after the portal opens again.
asio::awaitable<StringResponse> get_portal_logo(HubRequest& req) {
  auto config = logo_request_gate(*req.state, req.ex);
  if (!config) co_return public_logo(error_reply(config.error()), true);
  struct State {
    std::string owner;
    bool enabled = true;
    bool revoked = false;
    std::optional<std::int64_t> expires_at;
    Plan plan = Plan::Free;
  };
  // The fields of State are filled by position, in the column order of LOAD_PORTAL_STATE.
  auto job = [token = path_token(req)](pqxx::connection& c) -> Result<std::optional<State>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(LOAD_PORTAL_STATE, token);
      if (rows.empty()) return std::optional<State>();
      const auto& r = rows[0];
      return std::optional(State{r[0].as<std::string>(), r[1].as<bool>(), r[2].as<bool>(), optional_int(r[3]),
                                 parse_plan(r[4].as<std::string>())});
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("portal", e));
    }
  };
  auto found = co_await with_cloud_connection(**config, std::move(job));
  if (!found) co_return public_logo(cloud_internal_reply(std::move(found.error())), true);
  if (!*found) co_return public_logo(json_error_reply(404, "no such portal"), true);
  const State& portal = **found;
  // Closed is told before expired here: only a portal still switched on can run out.
  if (portal.revoked) co_return public_logo(gone_reply("this portal was removed", "removed"), true);
  if (!portal.enabled) co_return public_logo(gone_reply("this portal is closed", "closed"), true);
  if (is_expired(portal.expires_at)) co_return public_logo(gone_reply("this portal has expired", "expired"), true);
  auto logo = co_await logo_reply(**config, portal.owner, portal.plan, req.ex.request());
  // The logo and the 304 may be cached for an hour; logo_reply decides this through its flag.
  co_return public_logo(std::move(logo.reply), logo.no_store);
}

// Works like the portal's route, with the share's own conditions. Fetching the logo does not raise
// the download count.
asio::awaitable<StringResponse> get_share_logo(HubRequest& req) {
  auto config = logo_request_gate(*req.state, req.ex);
  if (!config) co_return public_logo(error_reply(config.error()), true);
  auto share = co_await load_share(**config, path_token(req));
  if (!share) co_return public_logo(error_reply(share.error()), true);
  if (share->revoked) co_return public_logo(json_error_reply(410, "this share was revoked"), true);
  if (is_expired(share->expires_at)) co_return public_logo(json_error_reply(410, "this share has expired"), true);
  // The limit is reached when the count equals it: with a limit of 3, two downloads still show the
  // logo and three answer 410. Without a limit the test is skipped.
  if (share->max_downloads && share->downloads >= *share->max_downloads)
    co_return public_logo(json_error_reply(410, "this share reached its download limit"), true);
  auto logo = co_await logo_reply(**config, share->owner_sub, share->owner_plan, req.ex.request());
  co_return public_logo(std::move(logo.reply), logo.no_store);
}

std::span<const Route> branding_routes() {
  // Static, so the returned span stays valid after the call. The logo upload has no body rule
  // because its handler streams the body itself, while the name arrives as JSON already parsed by
  // read_name_req.
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/branding", Guard::CloudAccount, BodyRule::None, answer_with<get_branding>},
      {Method::Put, "/storage/branding", Guard::CloudAccount, BodyRule::Json, answer_after<read_name_req, put_branding>},
      {Method::Get, "/storage/branding/logo", Guard::CloudAccount, BodyRule::None,
       guarded_by(answer_with<get_branding_logo>, nullptr, no_store_refusal)},
      {Method::Put, "/storage/branding/logo", Guard::CloudAccount, BodyRule::None, answer_with<put_branding_logo>},
      {Method::Delete, "/storage/branding/logo", Guard::CloudAccount, BodyRule::None, answer_with<delete_branding_logo>},
      {Method::Get, "/storage/s/{token}/logo", Guard::Public, BodyRule::None, answer_with<get_share_logo>},
      {Method::Get, "/storage/p/{token}/logo", Guard::Public, BodyRule::None, answer_with<get_portal_logo>},
  };
  return ROWS;
}

}  // namespace quarn::hub
