/*
 * Runs a blocking HTTP/1.1 server on a loopback port that plays an OAuth sign-in, a token endpoint
 * and the file calls of Drive for tests, keeping its data in memory. An accept loop gives each
 * connection a thread, where serve reads a request, answer logs it and picks a scripted reply or
 * the handler for its path, and serve writes the result. Tokens, items, upload sessions and the
 * log sit in Impl under one mutex, which answer holds while a handler runs. A code from the
 * consent page or from issue_code is traded at /token for an access token, which the file calls
 * then want; PUTs to an upload session go without. The destructor wakes and joins the threads.
 */
#include "tests/support/fake_google.hpp"

#include <openssl/sha.h>

#include <cctype>
#include <condition_variable>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace quarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Decodes a form or query value: '+' becomes a space and %XX one byte, so "a+b%2Fc" gives "a b/c".
// A '%' without two hex digits after it is kept as it stands, which also keeps std::stoi from
// throwing.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value. "a=1&&b" gives (a, 1)
// and (b, empty): empty pairs are skipped and a name without '=' gets an empty value. Order and
// duplicates are kept.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (!pair.empty())
      out.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// The last duplicate wins, and an absent name gives the same empty string as an empty value, so
// callers cannot tell the two apart.
std::string last_value(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  std::string out;
  for (const auto& [n, v] : pairs)
    if (n == name) out = v;
  return out;
}

// The PKCE S256 transform: SHA-256 of the verifier in the URL-safe base64 alphabet without
// padding. The 32 digest bytes are 256 bits, so 42 full groups of six and one last group of four
// bits make 43 characters.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (unsigned char byte : digest) {
    // Bits already written are left in the high part and may shift out of the word; only the low
    // `have` bits are read again, and `have` is at most 12 here.
    bits = (bits << 8) | byte;
    have += 8;
    while (have >= 6) {
      out += ALPHABET[(bits >> (have - 6)) & 63];
      have -= 6;
    }
  }
  // The four bits left over are moved to the top of a six-bit group, with zeros below them.
  if (have > 0) out += ALPHABET[(bits << (6 - have)) & 63];
  return out;
}

FakeReply json_reply(unsigned status, const json& body) { return {status, body.dump()}; }

// Every byte but the unreserved ones as %XX, for a query value.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

FakeReply drive_error(unsigned status, const std::string& message) {
  return json_reply(status, {{"error", {{"code", status}, {"message", message}}}});
}

// Reads one single-quoted literal of a Drive query at `at`, undoing its backslash escapes.
std::optional<std::string> literal(std::string_view q, std::size_t& at) {
  // `at` must stand on the opening quote. On success it ends just past the closing one, so the
  // caller can go on with the next word of the query.
  if (at >= q.size() || q[at] != '\'') return std::nullopt;
  std::string out;
  for (++at; at < q.size(); ++at) {
    // A backslash takes the next character literally, so 'it\'s' reads as it's and the escaped
    // quote does not end the literal.
    if (q[at] == '\\' && at + 1 < q.size()) {
      out += q[++at];
    } else if (q[at] == '\'') {
      ++at;
      return out;
    } else {
      out += q[at];
    }
  }
  // The text ran out before a closing quote.
  return std::nullopt;
}

// Steps over `w` if the query has it at `at`. On a mismatch `at` stays put, so the caller can try
// another wording at the same place.
bool word(std::string_view q, std::size_t& at, std::string_view w) {
  if (q.substr(at, w.size()) != w) return false;
  at += w.size();
  return true;
}

// What a listing filters by. An unset name or mime means no filter on it; in mime, false keeps the
// items whose type differs.
struct Query {
  std::optional<std::string> name;
  std::string parent;
  std::optional<std::pair<bool, std::string>> mime;  // (equal, type)
};

// The two forms the client builds: a child by name (optionally of one kind) and a folder's children.
std::optional<Query> parse_query(std::string_view q) {
  // Spacing and order must match to the letter, and text left at the end refuses the query, so a
  // client that changes its wording gets a 400 from list instead of a wrong result.
  Query out;
  std::size_t at = 0;
  if (word(q, at, "name = ")) {
    out.name = literal(q, at);
    if (!out.name || !word(q, at, " and ")) return std::nullopt;
  }
  auto parent = literal(q, at);
  if (!parent || !word(q, at, " in parents and trashed = false")) return std::nullopt;
  out.parent = *parent;
  if (at == q.size()) return out;
  const bool equal = word(q, at, " and mimeType = ");
  if (!equal && !word(q, at, " and mimeType != ")) return std::nullopt;
  auto type = literal(q, at);
  // A type filter is taken only together with a name.
  if (!type || at != q.size() || !out.name) return std::nullopt;
  out.mime = std::pair{equal, *type};
  return out;
}

}  // namespace

std::string FakeRequest::param(std::string_view name) const { return last_value(query, name); }

// A resumable upload in progress. Name, parent and type are used only when the finished upload
// makes a new item; an update replaces just the content of the existing one. item_id is set once
// done is true.
struct Session {
  std::string name;
  std::string parent;
  std::string mime_type;
  std::optional<std::string> existing;  // an update of this item
  std::string received;
  bool done = false;
  std::string item_id;
};

// The server's state and handlers. Methods that touch shared state without locking, such as add,
// remove, token and drive, expect the caller to hold the mutex, which is not recursive.
struct FakeGoogle::Impl {
  std::string client_id, client_secret;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptor_thread;
  std::vector<std::thread> sessions;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  // Atomic because accept_loop reads it without the mutex.
  std::atomic<bool> stop{false};
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  // Held connections wait here until stalls_released or stop is set. stalls_released is not set
  // back, so later stalls end at once.
  std::condition_variable released;
  bool stalls_released = false;
  std::vector<FakeRequest> log;
  // Scripted replies keyed by method and path prefix. The first match in insertion order is used
  // once and then erased.
  std::vector<std::pair<std::pair<std::string, std::string>, FakeReply>> faults;

  struct Code {
    // The challenge is what s256 must give for the verifier sent later; redirect_uri must be
    // repeated exactly at the exchange.
    std::string challenge, redirect_uri;
  };
  std::map<std::string, Code> codes;
  std::map<std::string, std::string> grants;  // refresh token -> email
  std::map<std::string, std::string> access;  // live access token -> email
  std::optional<std::uint64_t> expires_in = 3599;
  bool code_gives_refresh = true;
  std::chrono::milliseconds token_delay{0};
  std::size_t token_count = 0;
  // One counter serves every kind of id, so ids differ even across prefixes.
  std::uint64_t next_id = 1;

  std::map<std::string, FakeItem> items;
  // The map sorts by id, which would put file0003 before fold0001; this list gives listings their
  // creation order. Both must hold the same ids, since list and children look each one up with
  // at().
  std::vector<std::string> order;  // item ids in creation order
  std::map<std::string, Session> uploads;
  bool empty_last_token = false;
  std::size_t page_limit = 1000;
  bool ignore_ranges = false;
  std::optional<std::size_t> upload_stall;  // the next session PUT with bytes keeps only this many

  // Pads the number to four digits, as in file0007; past 9999 it just grows longer.
  std::string new_id(const char* prefix) { return fmt::format("{}{:04}", prefix, next_id++); }

  // Size goes out as a decimal string, and is left out for folders and native documents, which
  // have no binary content.
  json meta(const FakeItem& it) const {
    json j{{"id", it.id}, {"name", it.name}, {"mimeType", it.mime_type}, {"modifiedTime", it.modified}};
    if (!it.native && it.mime_type != FOLDER_TYPE) j["size"] = std::to_string(it.content.size());
    return j;
  }

  std::string add(FakeItem it) {
    it.id = new_id(it.mime_type == FOLDER_TYPE ? "fold" : "file");
    // The id is copied first because the item, with its id, is moved into the map on the next
    // line.
    const std::string id = it.id;
    items[id] = std::move(it);
    order.push_back(id);
    return id;
  }

  // Deletes an item with everything below it, depth first, from both items and order.
  void remove(const std::string& id) {
    // Children are gathered before any is removed, since the recursion erases from the map being
    // walked.
    std::vector<std::string> kids;
    for (const auto& [k, it] : items)
      if (it.parent == id) kids.push_back(k);
    for (const auto& k : kids) remove(k);
    items.erase(id);
    std::erase(order, id);
  }

  // Gives the email behind a live access token. A missing header, another scheme or an unknown
  // token all give nullopt, which drive turns into a 401.
  std::optional<std::string> bearer(const FakeRequest& r) const {
    const auto it = r.headers.find("authorization");
    if (it == r.headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
    const auto who = access.find(it->second.substr(7));
    if (who == access.end()) return std::nullopt;
    return who->second;
  }

  FakeReply token(const FakeRequest& r) {
    // Counted before any check, so refused requests count too.
    ++token_count;
    const auto form = decode_form(r.body);
    if (r.headers.count("content-type") == 0 || r.headers.at("content-type") != "application/x-www-form-urlencoded")
      return json_reply(400, {{"error", "invalid_request"}, {"error_description", "form body expected"}});
    if (last_value(form, "client_id") != client_id || last_value(form, "client_secret") != client_secret)
      return json_reply(401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
    const std::string grant = last_value(form, "grant_type");
    std::string email;
    bool with_refresh = false;
    if (grant == "authorization_code") {
      // An exchange needs a known code, the same redirect address and a verifier that hashes to
      // the stored challenge. The three failures share one answer.
      const auto code = codes.find(last_value(form, "code"));
      if (code == codes.end() || code->second.redirect_uri != last_value(form, "redirect_uri") ||
          code->second.challenge != s256(last_value(form, "code_verifier")))
        return json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
      // A code works once. A failed exchange returns above and leaves it in place for another try.
      codes.erase(code);
      email = "user@example.com";
      with_refresh = code_gives_refresh;
    } else if (grant == "refresh_token") {
      const auto g = grants.find(last_value(form, "refresh_token"));
      if (g == grants.end())
        return json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
      // The refresh token stays in grants and can be used again; this branch hands out no new one.
      email = g->second;
    } else {
      return json_reply(400, {{"error", "unsupported_grant_type"}});
    }
    const std::string access_token = new_id("ya29.at");
    access[access_token] = email;
    json out{{"access_token", access_token}, {"token_type", "Bearer"}, {"scope", "https://www.googleapis.com/auth/drive.file"}};
    if (expires_in) out["expires_in"] = *expires_in;
    if (with_refresh) {
      const std::string refresh = new_id("1//rt");
      grants[refresh] = email;
      out["refresh_token"] = refresh;
    }
    return json_reply(200, out);
  }

  // Filters in creation order and then cuts a page. A page token is simply the index of the next
  // hit: with five hits and a page size of 2, the tokens are "2", "4" and then none. A parent that
  // does not exist gives an empty list.
  FakeReply list(const FakeRequest& r) {
    const auto q = parse_query(r.param("q"));
    if (!q) return drive_error(400, "Invalid Value");
    std::vector<const FakeItem*> hits;
    for (const auto& id : order) {
      const FakeItem& it = items.at(id);
      if (it.parent != q->parent || (q->name && it.name != *q->name)) continue;
      // Skips the item when its match differs from what was asked, which serves both "=" (true)
      // and "!=" (false).
      if (q->mime && (it.mime_type == q->mime->second) != q->mime->first) continue;
      hits.push_back(&it);
    }
    std::size_t page = 100;
    // A value that is not a number makes std::stoul throw; serve turns that into a 400, as it does
    // for a bad pageToken below.
    if (const auto s = r.param("pageSize"); !s.empty()) page = std::stoul(s);
    // The limit holds even when the client asks for more, so a test can force several pages out of
    // few items.
    page = std::min(page, page_limit);
    std::size_t from = 0;
    if (const auto t = r.param("pageToken"); !t.empty()) from = std::stoul(t);
    json files = json::array();
    for (std::size_t i = from; i < hits.size() && i < from + page; ++i) files.push_back(meta(*hits[i]));
    json out{{"files", files}};
    if (from + page < hits.size()) out["nextPageToken"] = std::to_string(from + page);
    else if (empty_last_token) out["nextPageToken"] = "";
    return json_reply(200, out);
  }

  FakeReply media(const FakeRequest& r, const FakeItem& it) {
    if (it.native || it.mime_type == FOLDER_TYPE)
      return drive_error(403, "Only files with binary content can be downloaded.");
    const auto range = r.headers.find("range");
    if (range == r.headers.end() || ignore_ranges) return {200, it.content};
    unsigned long long first = 0, last = 0;
    const auto n = std::sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last);
    // sscanf returns how many numbers it read: none is a bad header, one is an open range such as
    // "bytes=10-". A start at or past the end gives 416, as does any range on empty content.
    if (n < 1 || first >= it.content.size()) return {416, ""};
    // An open or too long range is cut to the last byte: "bytes=4-99" on ten bytes gives 4-9, six
    // bytes, and "bytes 4-9/10".
    if (n < 2 || last >= it.content.size()) last = it.content.size() - 1;
    FakeReply out{206, it.content.substr(first, last - first + 1)};
    out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, it.content.size()));
    return out;
  }

  // Makes an item from metadata alone, with empty content. This is how folders come about; only
  // the first parent is used.
  FakeReply create(const FakeRequest& r) {
    // With exceptions off, bad JSON gives a discarded value that is not an object, so the check
    // below refuses it.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("name")) return drive_error(400, "Invalid metadata");
    FakeItem it;
    it.name = body["name"].get<std::string>();
    it.mime_type = body.value("mimeType", std::string("application/octet-stream"));
    it.parent = body.contains("parents") ? body["parents"][0].get<std::string>() : "root";
    // "root" has no entry in items and must be let through by name.
    if (it.parent != "root" && !items.count(it.parent)) return drive_error(404, "File not found: " + it.parent + ".");
    const std::string id = add(std::move(it));
    return json_reply(200, {{"id", id}});
  }

  // Opens an upload and answers with its address in Location; bytes come later through
  // session_put. An empty body is allowed, since an update may send no metadata.
  FakeReply start_session(const FakeRequest& r, std::optional<std::string> existing) {
    const json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
    if (!body.is_object()) return drive_error(400, "Invalid metadata");
    Session s;
    s.existing = existing;
    // An update that names nothing keeps the item's present name.
    s.name = body.value("name", existing && items.count(*existing) ? items[*existing].name : std::string());
    s.parent = body.contains("parents") ? body["parents"][0].get<std::string>() : "root";
    s.mime_type = body.value("mimeType", std::string("application/octet-stream"));
    const std::string upload_id = new_id("up");
    uploads[upload_id] = std::move(s);
    FakeReply out{200, ""};
    out.headers.emplace_back("Location", fmt::format("http://127.0.0.1:{}/upload/drive/v3/files?uploadType=resumable&upload_id={}",
                                                     port, upload_id));
    return out;
  }

  // Takes a chunk, or a query of how far the upload has come, and answers 308 until the total is
  // reached, then 200 with the item's metadata.
  FakeReply session_put(const FakeRequest& r) {
    const auto s = uploads.find(r.param("upload_id"));
    if (s == uploads.end()) return drive_error(404, "No such upload session.");
    Session& session = s->second;
    const std::string content_range = r.headers.count("content-range") ? r.headers.at("content-range") : "";
    unsigned long long first = 0, last = 0, total = 0;
    const auto done_reply = [&]() { return json_reply(200, meta(items.at(session.item_id))); };
    if (std::sscanf(content_range.c_str(), "bytes */%llu", &total) == 1) {
      if (session.done) return done_reply();
    } else if (std::sscanf(content_range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
      // A chunk may start at or before the bytes held but must leave no gap, and its range must
      // agree with the body's length.
      if (first > session.received.size() || last - first + 1 != r.body.size() || last >= total)
        return drive_error(400, "Bad Content-Range");
      // Cuts back to the chunk's start so that resent bytes are not doubled: with 10 bytes held,
      // "bytes 4-11/20" keeps 4, adds 8 and ends at 12.
      session.received.resize(first);
      session.received += r.body;
      if (session.received.size() == total) {
        session.done = true;
        // If the item was deleted while the upload ran, a new one is made in its place.
        if (session.existing && items.count(*session.existing)) {
          items[*session.existing].content = std::move(session.received);
          session.item_id = *session.existing;
        } else {
          session.item_id = add({.name = session.name, .mime_type = session.mime_type, .parent = session.parent,
                                 .content = std::move(session.received)});
        }
        return done_reply();
      }
    } else {
      return drive_error(400, "Bad Content-Range");
    }
    FakeReply out{308, ""};
    // Names the last byte held, so 12 bytes give "bytes=0-11". With nothing held the header is
    // left out, as no range can say zero bytes.
    if (!session.received.empty()) out.headers.emplace_back("Range", fmt::format("bytes=0-{}", session.received.size() - 1));
    return out;
  }

  static bool is_session_put(const FakeRequest& r) {
    return r.method == "PUT" && r.path.starts_with("/upload/drive/v3/files") && !r.param("upload_id").empty();
  }

  FakeReply drive(const FakeRequest& r) {
    // The session address is the credential of an upload: its requests carry no token.
    if (is_session_put(r)) return session_put(r);
    if (!bearer(r)) return drive_error(401, "Request had invalid authentication credentials.");
    const std::string& p = r.path;
    const std::string files = "/drive/v3/files";
    const std::string uploads_path = "/upload/drive/v3/files";
    if (p == "/drive/v3/about" && r.method == "GET") return json_reply(200, {{"user", {{"emailAddress", *bearer(r)}}}});
    if (p == files && r.method == "GET") return list(r);
    if (p == files && r.method == "POST") return create(r);
    if (p == uploads_path && r.method == "POST" && r.param("uploadType") == "resumable") return start_session(r, {});
    const bool upload = p.starts_with(uploads_path + "/");
    const bool item_path = p.starts_with(files + "/") || upload;
    if (!item_path) return drive_error(404, "Not Found");
    // The id is what follows the prefix and its slash; the two prefixes differ in length.
    const std::string id = p.substr((upload ? uploads_path : files).size() + 1);
    const auto it = items.find(id);
    if (it == items.end()) return drive_error(404, "File not found: " + id + ".");
    // Must come before the plain PATCH below, which would otherwise take the session's metadata
    // for the file's content.
    if (upload && r.method == "PATCH" && r.param("uploadType") == "resumable") return start_session(r, id);
    if (upload && r.method == "PATCH") {
      it->second.content = r.body;
      return json_reply(200, {{"id", id}});
    }
    if (r.method == "GET") return r.param("alt") == "media" ? media(r, it->second) : json_reply(200, meta(it->second));
    if (r.method == "DELETE") {
      remove(id);
      return {204, ""};
    }
    if (r.method == "PATCH") {
      const json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("name")) it->second.name = body["name"].get<std::string>();
      // A move sets the one parent an item has, so the old parent need not be named.
      if (const auto add_to = r.param("addParents"); !add_to.empty()) it->second.parent = add_to;
      return json_reply(200, {{"id", id}});
    }
    return drive_error(405, "Method not allowed");
  }

  // Logs the request, then looks for a scripted reply, then for a route. The lock is held through
  // the handler, so requests change the state one at a time.
  FakeReply answer(const FakeRequest& r) {
    std::unique_lock lock(mutex);
    log.push_back(r);
    for (auto f = faults.begin(); f != faults.end(); ++f) {
      if (f->first.first == r.method && r.path.starts_with(f->first.second)) {
        // Moved out before the erase, which destroys the entry. The handler does not run, so a
        // scripted failure leaves tokens, items and uploads as they were.
        FakeReply out = std::move(f->second);
        // token() is skipped here, so the request is counted by hand to keep token_requests true.
        if (r.path == "/token") ++token_count;
        faults.erase(f);
        return out;
      }
    }
    if (r.path == "/token" && r.method == "POST") {
      const auto delay = token_delay;
      if (delay.count() > 0) {
        // Sleeping without the lock lets other requests, further token requests among them, run
        // during the delay.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
      }
      return token(r);
    }
    if (r.path.starts_with("/drive/") || r.path.starts_with("/upload/drive/")) return drive(r);
    if (r.path == "/o/oauth2/v2/auth" && r.method == "GET") return consent(r);
    return drive_error(404, "Not Found");
  }

  // The consent a person gives in the sign-in tab, at once: a code for the tab's challenge and
  // redirect address, sent back there with the tab's state.
  FakeReply consent(const FakeRequest& r) {
    const std::string redirect = r.param("redirect_uri");
    if (r.param("client_id") != client_id || r.param("response_type") != "code" ||
        r.param("code_challenge_method") != "S256" || r.param("code_challenge").empty() || !redirect.starts_with("http://127.0.0.1:"))
      return {400, "bad authorization request", {{"Content-Type", "text/plain"}}};
    const std::string code = new_id("4/code");
    codes[code] = {r.param("code_challenge"), redirect};
    // The redirect address may already have a query, so the joint is '?' or '&'. The code holds a
    // slash and goes out as 4%2Fcode0001.
    const std::string to = fmt::format("{}{}code={}&state={}", redirect, redirect.find('?') == std::string::npos ? '?' : '&',
                                       percent_encode(code), percent_encode(r.param("state")));
    return {302, "", {{"Location", to}}};
  }

  // Builds a request from the parsed header only, leaving the body empty, so a stall can be
  // decided before the body is read. Header names are lowered because lookups use lower case.
  static FakeRequest head_of(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& msg = parser.get();
    FakeRequest r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    const std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = decode_form(std::string_view(r.target).substr(q + 1));
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    return r;
  }

  // A session PUT met by an armed stall: the first bytes of its body reach the session, then the
  // connection is held without reading more, as a stalled network would.
  bool take_upload_stall(tcp::socket& s, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser) {
    FakeRequest r = head_of(parser);
    std::size_t keep = 0;
    {
      std::lock_guard lock(mutex);
      const auto range = r.headers.count("content-range") ? r.headers.at("content-range") : std::string();
      // False leaves buffer and parser untouched, and serve reads the body as usual. A "bytes *"
      // query carries no body and does not use up the stall.
      if (!upload_stall || !is_session_put(r) || range.starts_with("bytes *")) return false;
      keep = *upload_stall;
      upload_stall.reset();
    }
    std::string body;
    const auto buffered = buffer.data();
    // read_header may have read past the header, so the first body bytes can already be in the
    // buffer and must be taken before those on the socket.
    body.assign(static_cast<const char*>(buffered.data()), std::min(buffered.size(), keep));
    boost::system::error_code ec;
    while (body.size() < keep && !ec) {
      // Asks for no more than is missing: with 100 to keep and 60 buffered, at most 40 are read.
      std::string more(keep - body.size(), '\0');
      const std::size_t n = s.read_some(asio::buffer(more), ec);
      body.append(more.data(), n);
    }
    std::unique_lock lock(mutex);
    r.body = body;
    // This request never reaches answer, so it is logged here, with only the bytes that were kept.
    log.push_back(r);
    unsigned long long first = 0, last = 0, total = 0;
    const auto session = uploads.find(r.param("upload_id"));
    if (session != uploads.end() &&
        std::sscanf(r.headers["content-range"].c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3 &&
        first <= session->second.received.size()) {
      // The kept bytes count as received, so a later state query reports them and the client can
      // resume after them.
      session->second.received.resize(first);
      session->second.received += body;
    }
    // The wait gives up the mutex, so other connections are still served while this one hangs.
    released.wait(lock, [&] { return stalls_released || stop.load(); });
    return true;
  }

  // Serves one connection until it closes, fails, is stalled or asks not to be kept alive. The
  // buffer outlives each request because it may hold the start of the next; the parser is good for
  // one message and is made anew.
  void serve(tcp::socket& s) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises the parser's limit to 1 GiB, since its default is too small for large upload
      // chunks.
      parser.body_limit(1ull << 30);
      bhttp::read_header(s, buffer, parser, ec);
      if (ec) return;
      if (take_upload_stall(s, buffer, parser)) return;
      bhttp::read(s, buffer, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      FakeRequest r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      const std::size_t q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = decode_form(std::string_view(r.target).substr(q + 1));
      for (const auto& f : msg) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = msg.body();
      const bool keep = parser.keep_alive();
      FakeReply reply;
      // Handlers let bad numbers and wrong JSON types throw. Caught here, they become a 400
      // instead of ending the process from a thread.
      try {
        reply = answer(r);
      } catch (const std::exception& e) {
        reply = drive_error(400, std::string("bad request: ") + e.what());
      }

      if (reply.drop) return;
      if (reply.silent) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return stalls_released || stop.load(); });
        return;
      }
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                     std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status))));
      bool typed = false;
      for (const auto& [n, v] : reply.headers) {
        head += fmt::format("{}: {}\r\n", n, v);
        typed = typed || n == "Content-Type";
      }
      // Bodies that look like JSON get their type unless the reply names one, so handlers need not
      // set it.
      if (!typed && !reply.body.empty() && (reply.body[0] == '{' || reply.body[0] == '['))
        head += "Content-Type: application/json; charset=UTF-8\r\n";
      // Gives the full length even when the reply stalls: with 100 bytes and stall_after 40, the
      // client gets 40 and waits for 60 more.
      head += fmt::format("Content-Length: {}\r\n\r\n", r.method == "HEAD" ? 0 : reply.body.size());
      const std::size_t send = std::min(reply.body.size(), reply.stall_after.value_or(reply.body.size()));
      asio::write(s, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(reply.body.data(), send)}, ec);
      if (ec) return;
      if (reply.stall_after) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return stalls_released || stop.load(); });
        return;
      }
      if (!keep) return;
    }
  }

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor->accept(*sock, ec);
      // stop is checked after accept returns, since the destructor's own connection is what wakes
      // it.
      if (stop || ec) return;
      std::lock_guard lock(mutex);
      sockets.push_back(sock);
      sessions.emplace_back([this, sock] {
        serve(*sock);
        boost::system::error_code ignored;
        // The sockets list still holds this socket, so it would stay open when the thread ends;
        // the shutdown is what lets the client see the end.
        sock->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }
};

// A failure to bind or to start the thread does not throw but leaves its text in error_.
FakeGoogle::FakeGoogle(std::string client_id, std::string client_secret) : impl_(std::make_unique<Impl>()) {
  impl_->client_id = std::move(client_id);
  impl_->client_secret = std::move(client_secret);
  try {
    // Port 0 lets the system pick a free one, which is read back for base_url and the upload
    // addresses.
    impl_->acceptor.emplace(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = impl_->port = impl_->acceptor->local_endpoint().port();
    impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(); });
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

// The order matters: stop is set, the accept thread is joined so that no connection can be added,
// and only then are the connection threads woken and joined.
FakeGoogle::~FakeGoogle() {
  if (!impl_->acceptor) return;
  impl_->stop = true;
  boost::system::error_code ec;
  {
    // accept blocks and does not look at stop, so one throwaway connection makes it return.
    tcp::socket poke(impl_->ioc);
    poke.connect(impl_->acceptor->local_endpoint(), ec);
    if (impl_->acceptor_thread.joinable()) impl_->acceptor_thread.join();
  }
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    // Notifying under the mutex means a waiter has either seen stop or is already waiting, so none
    // misses the wake. The shutdowns below end threads blocked on their sockets.
    impl_->released.notify_all();
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    sessions = std::move(impl_->sessions);
  }
  // Joined without the mutex, which a thread may still need to finish its request.
  for (auto& t : sessions) t.join();
}

std::string FakeGoogle::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Does what the consent page does after its checks, for tests that skip the page. The challenge
// must be the S256 value of the verifier used later.
std::string FakeGoogle::issue_code(const std::string& code_challenge, const std::string& redirect_uri) {
  std::lock_guard lock(impl_->mutex);
  const std::string code = impl_->new_id("4/code");
  impl_->codes[code] = {code_challenge, redirect_uri};
  return code;
}

// Gives a refresh token straight away, as if the account had signed in before.
std::string FakeGoogle::add_grant(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  const std::string token = impl_->new_id("1//rt");
  impl_->grants[token] = email;
  return token;
}

// Later refreshes fail with invalid_grant, but access tokens already given out go on working.
void FakeGoogle::revoke_grant(const std::string& refresh_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->grants.erase(refresh_token);
}

// Drops all live access tokens, so their next use gets a 401; refresh tokens stay valid.
void FakeGoogle::expire_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->access.clear();
}

// nullopt leaves expires_in out of the token answer altogether.
void FakeGoogle::set_expires_in(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->expires_in = seconds;
}

void FakeGoogle::set_code_gives_refresh_token(bool gives) {
  std::lock_guard lock(impl_->mutex);
  impl_->code_gives_refresh = gives;
}

void FakeGoogle::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_delay = delay;
}

std::size_t FakeGoogle::token_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_count;
}

std::string FakeGoogle::add_folder(const std::string& name, const std::string& parent) {
  std::lock_guard lock(impl_->mutex);
  return impl_->add({.name = name, .mime_type = FOLDER_TYPE, .parent = parent});
}

// A native file reports no size and its media is refused with 403, whatever content is given here.
std::string FakeGoogle::add_file(const std::string& name, const std::string& parent, std::string content, bool native) {
  std::lock_guard lock(impl_->mutex);
  return impl_->add({.name = name,
                     .mime_type = native ? "application/vnd.google-apps.document" : "application/octet-stream",
                     .parent = parent,
                     .content = std::move(content),
                     .native = native});
}

std::optional<FakeItem> FakeGoogle::item(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->items.find(id);
  if (it == impl_->items.end()) return std::nullopt;
  return it->second;
}

// Direct children only, as copies, in creation order.
std::vector<FakeItem> FakeGoogle::children(const std::string& parent) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FakeItem> out;
  for (const auto& id : impl_->order)
    if (impl_->items.at(id).parent == parent) out.push_back(impl_->items.at(id));
  return out;
}

void FakeGoogle::set_empty_last_page_token(bool empty) {
  std::lock_guard lock(impl_->mutex);
  impl_->empty_last_token = empty;
}

void FakeGoogle::set_page_limit(std::size_t items) {
  std::lock_guard lock(impl_->mutex);
  impl_->page_limit = items;
}

void FakeGoogle::set_ignore_ranges(bool ignore) {
  std::lock_guard lock(impl_->mutex);
  impl_->ignore_ranges = ignore;
}

// Holds for one upload PUT; take_upload_stall clears it when it is used.
void FakeGoogle::stall_upload_after(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->upload_stall = bytes;
}

// Each reply serves one matching request, in the order given; after that the normal handlers
// answer again. The prefix is compared with the path without its query.
void FakeGoogle::script(const std::string& method, const std::string& path_prefix, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mutex);
  for (auto& r : replies) impl_->faults.push_back({{method, path_prefix}, std::move(r)});
}

// Stalled connections are closed, not continued: their threads return without sending the rest.
void FakeGoogle::release_stalls() {
  std::lock_guard lock(impl_->mutex);
  impl_->stalls_released = true;
  impl_->released.notify_all();
}

std::vector<FakeRequest> FakeGoogle::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Filters the copy made by the other overload. It must not lock here, since that call takes the
// same mutex.
std::vector<FakeRequest> FakeGoogle::requests(const std::string& method, const std::string& path_prefix) const {
  std::vector<FakeRequest> out;
  for (auto& r : requests())
    if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(std::move(r));
  return out;
}

}  // namespace quarn::testing
