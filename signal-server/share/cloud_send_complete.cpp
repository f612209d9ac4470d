// Completion: a filled send becomes exactly one share link of its folder. The checks read without
// locks; the conditional update decides, so of racing completions one inserts the link and the
// others answer with it.
#include <exception>
#include <utility>
#include <variant>

#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_send.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/db/detail/pg_text.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_SUCH_SEND = "no such send";
constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud::send";

const std::string READ_SEND =
    "SELECT name, message, expires_at, share_token FROM cloud_sends WHERE id = $1 AND owner_sub = $2";
// The `share_token IS NULL` test lets a row take its token once. Of two updates at the same time,
// PostgreSQL makes the second wait for the first to commit and then tests the row again, so it
// matches nothing.
const std::string MARK_COMPLETE =
    "UPDATE cloud_sends SET completed_at = $3, share_token = $4 WHERE id = $1 AND owner_sub = $2 AND share_token IS "
    "NULL";
const std::string READ_TOKEN = "SELECT share_token FROM cloud_sends WHERE id = $1 AND owner_sub = $2";
// is_dir is fixed to TRUE because the path of a send is a folder. The ten placeholders follow the
// order of the `share` list in complete_send.
const std::string INSERT_SHARE =
    "INSERT INTO cloud_shares (token, owner_sub, path, is_dir, pass_salt, pass_hash, expires_at, max_downloads, "
    "created_at, name, message) VALUES ($1,$2,$3,TRUE,$4,$5,$6,$7,$8,$9,$10)";

// The send as it stood before the checks. A token here means it was completed earlier.
struct OpenSend {
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::int64_t expires_at = 0;
  std::optional<std::string> token;
};

// What the conditional update left: the link was ours, another completion's, or the send vanished
// or changed under us.
struct Inserted {};
struct Missing {};
struct Unsettled {};
using Outcome = std::variant<Inserted, std::string, Missing, Unsettled>;

Error pg_error(const std::exception& e) { return cloud_pg_error("pg", e); }

std::optional<std::string> optional_text(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

// PostgreSQL's hex text form of bytea.
std::string bytea_hex(std::span<const std::uint8_t> bytes) { return "\\x" + hex_encode(bytes); }

// Shared by the completion that inserts the link and those that find one, so both get the same
// form of answer: the usual share body plus the send's own expiry.
StringResponse link_reply(const CloudConfig& config, const std::string& token, std::int64_t expires_at) {
  json::Value body = share_created_json(ShareCreated{token, share_url(config, token)});
  body.as_object()->set("expiresAt", expires_at);
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = json::to_string(body);
  return res;
}

// Marks the send and inserts its share, or finds out why the mark failed. `share` is in
// INSERT_SHARE's order; the mark borrows position 0, the token, and position 7, the creation time,
// so completed_at equals the share's created_at. Both positions must hold a value.
Result<Outcome> insert_link(pqxx::connection& c, const std::string& id, const std::string& sub,
                            const PgParams& share) {
  try {
    {
      // Mark and share go into one transaction: if the insert throws, the mark is rolled back with
      // it and the send can be completed again.
      pqxx::work tx(c);
      const auto marked = tx.exec_params(MARK_COMPLETE, id, sub, *share[7], *share[0]);
      if (marked.affected_rows() == 1) {
        exec_with_params(tx, INSERT_SHARE, share);
        tx.commit();
        return Outcome(Inserted{});
      }
      tx.abort();
    }
    // A libpqxx connection carries one transaction object at a time, so the block above has to
    // close before this one opens.
    pqxx::nontransaction read(c);
    const auto rows = read.exec_params(READ_TOKEN, id, sub);
    if (rows.empty()) return Outcome(Missing{});
    // The row is there without a token although the update matched nothing: it changed between the
    // two statements, and the client is told to try again.
    if (rows[0][0].is_null()) return Outcome(Unsettled{});
    return Outcome(rows[0][0].as<std::string>());
  } catch (const std::exception& e) {
    return std::unexpected(pg_error(e));
  }
}

}  // namespace

Result<SendCompleteReq> read_complete_body(const HubRequest& req) {
  // Without a JSON content type there is no body: a link without password or limit.
  if (!req.json) return SendCompleteReq{};
  auto read = read_send_complete_req(*req.json);
  if (!read) return std::unexpected(httpd::json_record_error(read.error()));
  return std::move(*read);
}

// The checks go from the id's form through the row and running uploads to the store listing, and
// the password is hashed only when all have passed. insert_link then settles who made the link.
asio::awaitable<StringResponse> complete_send(HubRequest& req, SendCompleteReq body) {
  const HubState& state = *req.state;
  auto user = cloud_caller(req);
  if (!user) co_return error_reply(user.error());
  const CloudConfig& config = *state.cloud_store;
  const std::string* param = req.param("id");
  // Ids come from random_hex_id as 32 hex digits, so any other form gets the 404 of an unknown
  // send without a query.
  if (!param || !is_hex_id32(*param)) co_return json_error_reply(404, NO_SUCH_SEND);
  const std::string id = *param;

  // A database failure is the error, a missing row an empty optional: the first becomes an
  // internal-error reply, the second 404. The query names the owner, so another account's send
  // looks missing.
  auto read_job = [id, sub = user->sub](pqxx::connection& c) -> Result<std::optional<OpenSend>> {
    try {
      pqxx::nontransaction tx(c);
      const auto rows = tx.exec_params(READ_SEND, id, sub);
      if (rows.empty()) return std::optional<OpenSend>();
      return OpenSend{optional_text(rows[0][0]), optional_text(rows[0][1]), rows[0][2].as<std::int64_t>(),
                      optional_text(rows[0][3])};
    } catch (const std::exception& e) {
      return std::unexpected(pg_error(e));
    }
  };
  auto send = co_await with_cloud_connection(config, std::move(read_job));
  if (!send) co_return cloud_internal_reply(std::move(send.error()));
  if (!*send) co_return json_error_reply(404, NO_SUCH_SEND);
  // Expiry first: a completed send past its end does not hand out its link any more.
  if (static_cast<std::int64_t>(unix_now()) >= (*send)->expires_at)
    co_return json_error_reply(410, "this send has expired");
  // A repeated request gets the existing link; the password and limit it carries are not applied.
  if ((*send)->token) co_return link_reply(config, *(*send)->token, (*send)->expires_at);

  const std::string folder = send_folder_path(id);
  // Asked before the files are counted, so a folder whose first file is still on its way gets 409
  // and not the 400 for an empty one.
  if (path_in_active_upload(config, user->sub, folder, true))
    co_return json_error_reply(409, "files are still uploading \u2014 finish them before creating the link");
  // A store that cannot list must not pass for an empty send.
  auto totals = co_await count_send_folder(config, user->sub, id);
  if (!totals) co_return cloud_error_reply(CloudError::internal("list", std::move(totals.error())));
  if (totals->files == 0) co_return json_error_reply(400, "add at least one file first");

  // Drawn before it is known whether this request wins; if another completion does, the token is
  // dropped along with the salt and hash.
  const std::string token = random_hex_id();
  std::optional<std::string> salt_param;
  std::optional<std::string> hash_param;
  // Salt and hash are set together or both stay null. The listing tells a protected link by its
  // non-null hash.
  if (body.password && !body.password->empty()) {
    const ShareSalt salt = new_share_salt();
    auto hash = co_await hash_share_password(salt, std::move(*body.password));
    if (!hash) co_return cloud_internal_reply(std::move(hash.error()).context("password hash"));
    // Bytea values travel as text here: the bytes 0x01 0x23 are sent as \x0123.
    salt_param = bytea_hex(salt);
    hash_param = bytea_hex(*hash);
  }
  std::optional<std::string> limit;
  // An absent limit and 0 both leave the column null, which stands for no limit.
  if (body.max_downloads.value_or(0) != 0) limit = std::to_string(share_download_limit(*body.max_downloads));
  // The share takes over the expiry, name and message read from the send, so the link ends when
  // the send does.
  PgParams share = {token,
                    user->sub,
                    folder,
                    std::move(salt_param),
                    std::move(hash_param),
                    std::to_string((*send)->expires_at),
                    std::move(limit),
                    std::to_string(unix_now()),
                    (*send)->name,
                    (*send)->message};
  auto insert_job = [id, sub = user->sub, share = std::move(share)](pqxx::connection& c) -> Result<Outcome> {
    return insert_link(c, id, sub, share);
  };
  auto outcome = co_await with_cloud_connection(config, std::move(insert_job));
  if (!outcome) co_return cloud_internal_reply(std::move(outcome.error()));
  if (std::holds_alternative<Missing>(*outcome)) co_return json_error_reply(404, NO_SUCH_SEND);
  if (std::holds_alternative<Unsettled>(*outcome)) co_return json_error_reply(409, "try again");
  if (const auto* winner = std::get_if<std::string>(&*outcome))
    co_return link_reply(config, *winner, (*send)->expires_at);

  // Reached only when this request inserted the link; answers with an existing one have returned
  // above and log nothing.
  const std::string user_tag = short_hash_hex(user->sub);
  log_event(LogLevel::Info, "cloud_send_complete",
            {{"event", std::string_view("cloud_send_complete")},
             {"user", std::string_view(user_tag)},
             {"files", totals->files}},
            LOG_TARGET);
  co_return link_reply(config, token, (*send)->expires_at);
}

}  // namespace quarn::hub
