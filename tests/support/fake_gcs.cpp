/*
 * Imitates the JSON API of Google Cloud Storage in memory, over plain HTTP on a loopback port. One
 * thread accepts connections and gives each a thread of its own, which reads requests in a loop,
 * logs them and passes them to answer(). A client first trades a signed JWT for a bearer token at
 * /token; the other paths refuse a request without one. Objects, upload sessions, tokens and the
 * log share one mutex, which the counters and setters take too. The destructor ends the accept
 * thread before it ends and joins the connection threads.
 */
#include "tests/support/fake_gcs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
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

// Turns "a%2Fb+c" into "a/b c". A '%' with fewer than two characters after it is kept as it
// stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits before it decodes, so an encoded %26 or %3D inside a value doesn't cut it. "a=1&&b" gives
// a = "1" and b = "": empty pairs are skipped, a name without '=' gets an empty value, and the
// last of repeated names wins.
std::map<std::string, std::string> decode_query(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (!pair.empty())
      out[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// Maps the URL alphabet to the standard one and restores the padding, because EVP_DecodeBlock
// takes only whole groups of four.
std::optional<std::string> base64url_decode(std::string_view in) {
  std::string s(in);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte comes off for each '='.
  // "TWE" becomes "TWE=", decodes to 3 bytes and is cut to the 2 bytes "Ma".
  std::size_t len = static_cast<std::size_t>(n);
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) --len;
  out.resize(len);
  return out;
}

std::string private_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// What a handler gives back; serve() adds Content-Length, and a JSON Content-Type when the body
// starts with '{'.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply error_reply(unsigned status, const std::string& message) {
  return {status, json{{"error", {{"code", status}, {"message", message}}}}.dump()};
}

struct Stored {
  std::string bytes;
  std::uint64_t generation = 0;
};

// A resumable upload in progress. Its bytes become an object only when a request names the total;
// until then list and get don't see them.
struct Session {
  std::string name;
  std::string bytes;
};

}  // namespace

// The bucket, port and keys are set before the accept thread starts and don't change while it
// runs, so they are read without the mutex.
struct FakeGcs::Impl {
  std::string bucket;
  std::uint16_t port = 0;
  EVP_PKEY* key = nullptr;
  EVP_PKEY* foreign = nullptr;
  // Declared before the acceptor and the sockets, which are bound to it, so it is destroyed after
  // them.
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptor_thread;
  std::vector<std::thread> sessions_threads;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stop{false};

  // Guards the members below as well as the sockets and session threads above. It isn't recursive:
  // answer() holds it for the whole request, so the handlers it calls must not lock it again.
  mutable std::mutex mutex;
  std::map<std::string, Stored> objects;
  std::map<std::string, Session> sessions;
  std::set<std::string> tokens;
  // One counter for object generations, access tokens, upload ids and rewrite tokens, so no number
  // is given out twice.
  std::uint64_t next_id = 1;
  std::size_t token_count = 0;
  // The most bytes one rewrite call copies; the default lets the first call finish an object of
  // any size.
  std::uint64_t rewrite_step = UINT64_MAX;
  std::uint64_t token_lifetime = 3599;
  std::map<std::string, std::uint64_t> rewrites;  // token: bytes copied so far
  std::vector<FakeGcsRequest> log;

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port); }

  // Size and generation go out as decimal strings, as the real API sends 64-bit numbers. An object
  // of generation 7 gets the etag "CN7E=".
  json resource(const std::string& name, const Stored& o) const {
    return {{"kind", "storage#object"}, {"bucket", bucket}, {"name", name}, {"size", std::to_string(o.bytes.size())},
            {"generation", std::to_string(o.generation)}, {"etag", fmt::format("CN{}E=", o.generation)},
            {"updated", "2026-01-02T03:04:05.000Z"}};
  }

  // Overwriting an object gives it a new, higher generation, so its etag changes even when the
  // bytes are the same.
  void store(const std::string& name, std::string bytes) { objects[name] = {std::move(bytes), next_id++}; }

  // The assertion's signature by the account's key, its audience, issuer, scope and lifetime.
  std::optional<std::string> check_assertion(const std::string& jwt) const {
    // The first and last dot bound the three parts. With a single dot both searches find the same
    // one, and the text is refused.
    const std::size_t a = jwt.find('.'), b = jwt.rfind('.');
    if (a == std::string::npos || a == b) return "not a JWT";
    auto header = base64url_decode(jwt.substr(0, a));
    auto claims = base64url_decode(jwt.substr(a + 1, b - a - 1));
    auto sig = base64url_decode(jwt.substr(b + 1));
    if (!header || !claims || !sig) return "bad base64url";
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object() checks
    // below.
    const json h = json::parse(*header, nullptr, false), c = json::parse(*claims, nullptr, false);
    if (!h.is_object() || h.value("alg", "") != "RS256") return "alg is not RS256";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The signature covers the encoded header and claims with the dot between them, not their
    // decoded text.
    const std::string signed_part = jwt.substr(0, b);
    const bool good = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!good) return "signature does not verify";
    if (!c.is_object()) return "claims are not an object";
    if (c.value("iss", "") != client_email) return "wrong issuer";
    // The audience must be this server's own token URL, port included.
    if (c.value("aud", "") != base() + "/token") return "wrong audience " + c.value("aud", "");
    if (c.value("scope", "").find("https://www.googleapis.com/auth/devstorage") != 0) return "no storage scope";
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const auto iat = c.value("iat", std::int64_t(0)), exp = c.value("exp", std::int64_t(0));
    // Allows the client's clock to run 60 seconds ahead. A missing iat counts as 0, so any exp
    // that hasn't passed is then more than 3600 seconds after it and is refused.
    if (iat > now + 60 || exp < now || exp - iat > 3600) return "bad lifetime";
    return std::nullopt;
  }

  // Counts every request, refused ones too. The lifetime is only told to the client: a token stays
  // in the set, and is accepted, for as long as the server lives.
  Reply token(const std::map<std::string, std::string>& form) {
    ++token_count;
    if (form.count("grant_type") == 0 || form.at("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
      return {400, R"({"error":"unsupported_grant_type"})"};
    if (auto why = check_assertion(form.count("assertion") ? form.at("assertion") : ""))
      return {400, json{{"error", "invalid_grant"}, {"error_description", *why}}.dump()};
    const std::string t = fmt::format("ya29.fake-{}", next_id++);
    tokens.insert(t);
    return {200, json{{"access_token", t}, {"expires_in", token_lifetime}, {"token_type", "Bearer"}}.dump()};
  }

  Reply media_get(const std::string& name, const std::map<std::string, std::string>& headers) {
    const auto it = objects.find(name);
    if (it == objects.end()) return error_reply(404, "No such object: " + bucket + "/" + name);
    const std::string& bytes = it->second.bytes;
    const auto range = headers.find("range");
    if (range == headers.end()) return {200, bytes};
    // "bytes=4-" fills in only the first number and leaves last at its maximum, which is then
    // clipped to the end of the object.
    std::uint64_t first = 0, last = UINT64_MAX;
    const int got = std::sscanf(range->second.c_str(), "bytes=%lu-%lu", &first, &last);
    if (got < 1 || first >= bytes.size()) return error_reply(416, "The requested range cannot be satisfied.");
    last = std::min<std::uint64_t>(last, bytes.size() - 1);
    // For a 10-byte object, "bytes=4-99" is clipped to last = 9, so 6 bytes go out with "bytes
    // 4-9/10".
    return {206, bytes.substr(first, last - first + 1),
            {{"Content-Range", fmt::format("bytes {}-{}/{}", first, last, bytes.size())}}};
  }

  // Walks the objects in name order. Items and folders count together towards maxResults.
  Reply list(const std::map<std::string, std::string>& q) {
    const auto get = [&](const char* n) { return q.count(n) ? q.at(n) : std::string(); };
    const std::string prefix = get("prefix"), delimiter = get("delimiter"), after = get("pageToken");
    const std::size_t max = q.count("maxResults") ? std::stoul(q.at("maxResults")) : 1000;
    json items = json::array(), prefixes = json::array();
    std::set<std::string> seen;
    std::string last;
    std::size_t n = 0;
    bool more = false;
    // A page token is the name of the last object the previous page covered, so the walk starts
    // strictly after it; without a token it starts at the beginning.
    for (auto it = objects.upper_bound(after); it != objects.end(); ++it) {
      if (!it->first.starts_with(prefix)) continue;
      // Checked only when another matching object turns up, so a listing that ends exactly at the
      // maximum gets no nextPageToken.
      if (n == max) {
        more = true;
        break;
      }
      // The search starts after the prefix, so delimiters inside the prefix don't count. With
      // prefix "a/" and delimiter "/", "a/b/c" is cut at 3 and listed as the folder "a/b/".
      const std::size_t cut = delimiter.empty() ? std::string::npos : it->first.find(delimiter, prefix.size());
      if (cut != std::string::npos) {
        const std::string folder = it->first.substr(0, cut + delimiter.size());
        // Many objects can share a folder; only the first of them adds it and uses up a place on
        // the page.
        if (seen.insert(folder).second) {
          prefixes.push_back(folder);
          ++n;
        }
      } else {
        items.push_back(resource(it->first, it->second));
        ++n;
      }
      last = it->first;
    }
    json out{{"kind", "storage#objects"}};
    if (!items.empty()) out["items"] = items;
    if (!prefixes.empty()) out["prefixes"] = prefixes;
    if (more) out["nextPageToken"] = last;
    return {200, out.dump()};
  }

  // Takes a whole object in one request (media), or opens a session (resumable) whose Location the
  // client then sends its chunks to with PUT.
  Reply upload(const bhttp::request<bhttp::string_body>& msg, const std::string& path,
               const std::map<std::string, std::string>& q) {
    const std::string prefix = "/upload/storage/v1/b/" + bucket + "/o";
    if (path == prefix && msg.method() == bhttp::verb::post) {
      const std::string name = q.count("name") ? q.at("name") : "";
      if (name.empty()) return error_reply(400, "Required parameter: name");
      const std::string type = q.count("uploadType") ? q.at("uploadType") : "";
      if (type == "media") {
        store(name, msg.body());
        return {200, resource(name, objects.at(name)).dump()};
      }
      if (type == "resumable") {
        const std::string id = fmt::format("s{}", next_id++);
        sessions[id] = {name, {}};
        // The Location leads back to this path with the upload_id, by which the later requests
        // find the session.
        return {200, "", {{"Location", base() + prefix + "?uploadType=resumable&upload_id=" + id}}};
      }
      return error_reply(400, "bad uploadType");
    }
    if (path == prefix && q.count("upload_id")) {
      const auto s = sessions.find(q.at("upload_id"));
      if (s == sessions.end()) return error_reply(404, "No such upload");
      if (msg.method() == bhttp::verb::delete_) {
        sessions.erase(s);
        return {499, ""};
      }
      if (msg.method() != bhttp::verb::put) return error_reply(405, "method");
      const std::string range(msg[bhttp::field::content_range]);
      std::uint64_t first = 0, last = 0, total = 0;
      bool has_total = false;
      if (std::sscanf(range.c_str(), "bytes */%lu", &total) == 1) {
        has_total = true;
        if (!msg.body().empty()) return error_reply(400, "a body with bytes */n");
      } else if (std::sscanf(range.c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) == 3) {
        has_total = true;
      } else if (std::sscanf(range.c_str(), "bytes %lu-%lu/*", &first, &last) != 2) {
        return error_reply(400, "bad Content-Range " + range);
      }
      if (!range.starts_with("bytes */")) {
        // Chunks must follow on without gap or overlap: with 262144 bytes held, the next one
        // starts at 262144. The range must also be as long as the body.
        if (first != s->second.bytes.size() || last - first + 1 != msg.body().size())
          return error_reply(400, "Content-Range does not follow the bytes received");
        // Only a chunk without a total has to be a multiple of 256 KiB; the last one may have any
        // length.
        if (!has_total && msg.body().size() % (256 * 1024) != 0) return error_reply(400, "chunk not a multiple of 256 KiB");
        s->second.bytes += msg.body();
      }
      if (has_total) {
        if (total != s->second.bytes.size()) return error_reply(400, "total does not match the bytes received");
        // Copied because erasing the session destroys its name, which the answer still needs.
        const std::string name = s->second.name;
        store(name, std::move(s->second.bytes));
        sessions.erase(s);
        return {200, resource(name, objects.at(name)).dump()};
      }
      // Tells the client how much has arrived: after a first chunk of 256 KiB, "bytes=0-262143".
      return {308, "", {{"Range", fmt::format("bytes=0-{}", s->second.bytes.size() - 1)}}};
    }
    return error_reply(404, "Not Found");
  }

  // Routes one request while holding the mutex, so requests on different connections are handled
  // one after another. The token endpoint comes before the bearer check, since a client has no
  // token yet when it calls it.
  Reply answer(const bhttp::request<bhttp::string_body>& msg, const std::string& path,
               const std::map<std::string, std::string>& q, const std::map<std::string, std::string>& headers) {
    std::lock_guard lock(mutex);
    if (path == "/token" && msg.method() == bhttp::verb::post) return token(decode_query(msg.body()));
    const auto auth = headers.find("authorization");
    if (auth == headers.end() || !auth->second.starts_with("Bearer ") || tokens.count(auth->second.substr(7)) == 0)
      return error_reply(401, "Invalid Credentials");
    if (path.starts_with("/upload/")) return upload(msg, path, q);
    const std::string objects_path = "/storage/v1/b/" + bucket + "/o";
    if (!path.starts_with("/storage/v1/b/")) return error_reply(404, "Not Found");
    if (!path.starts_with(objects_path)) return error_reply(404, "The specified bucket does not exist.");
    if (path == objects_path && msg.method() == bhttp::verb::get) return list(q);
    if (!path.starts_with(objects_path + "/")) return error_reply(404, "Not Found");
    std::string rest = path.substr(objects_path.size() + 1);
    const std::string rewrite = "/rewriteTo/b/" + bucket + "/o/";
    // The path is split while still encoded, so a %2F inside either name isn't taken for a
    // separator; each name is decoded afterwards.
    if (const std::size_t at = rest.find(rewrite); at != std::string::npos && msg.method() == bhttp::verb::post) {
      const std::string from = percent_decode(rest.substr(0, at)), to = percent_decode(rest.substr(at + rewrite.size()));
      const auto src = objects.find(from);
      if (src == objects.end()) return error_reply(404, "No such object: " + bucket + "/" + from);
      const std::uint64_t size = src->second.bytes.size();
      std::uint64_t done = 0;
      if (q.count("rewriteToken")) {
        const auto t = rewrites.find(q.at("rewriteToken"));
        if (t == rewrites.end()) return error_reply(400, "bad rewriteToken");
        done = t->second;
        // A rewrite token works once; an unfinished call hands out a new one.
        rewrites.erase(t);
      }
      // With 10 bytes and a step of 4, the calls report 4, 8 and 10 bytes, and the first two
      // return a token for the next.
      done = std::min(size, done + rewrite_step);
      json out{{"kind", "storage#rewriteResponse"}, {"totalBytesRewritten", std::to_string(done)},
               {"objectSize", std::to_string(size)}, {"done", done == size}};
      if (done < size) {
        const std::string t = fmt::format("rw{}", next_id++);
        rewrites[t] = done;
        out["rewriteToken"] = t;
      } else {
        // The target appears only with the last call, holding the source's bytes as they are at
        // that moment.
        store(to, src->second.bytes);
        out["resource"] = resource(to, objects.at(to));
      }
      return {200, out.dump()};
    }
    const std::string name = percent_decode(rest);
    if (msg.method() == bhttp::verb::get) {
      // The same URL gives the object's bytes with alt=media and its metadata without.
      if (q.count("alt") && q.at("alt") == "media") return media_get(name, headers);
      const auto it = objects.find(name);
      if (it == objects.end()) return error_reply(404, "No such object: " + bucket + "/" + name);
      return {200, resource(name, it->second).dump()};
    }
    if (msg.method() == bhttp::verb::delete_) {
      if (objects.erase(name) == 0) return error_reply(404, "No such object: " + bucket + "/" + name);
      return {204, ""};
    }
    return error_reply(405, "method");
  }

  void serve(tcp::socket& s) {
    // Kept across requests, since a read may take in the start of the next request along with the
    // current one.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      bhttp::request_parser<bhttp::string_body> parser;
      // Beast's default limit for a request body is 1 MiB, which larger uploads would exceed; this
      // raises it to 2 GiB.
      parser.body_limit(1ull << 31);
      bhttp::read(s, buffer, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      const std::string target(msg.target());
      const std::size_t qm = target.find('?');
      const std::string path = target.substr(0, qm);
      const auto q = qm == std::string::npos ? std::map<std::string, std::string>{} : decode_query(target.substr(qm + 1));
      std::map<std::string, std::string> headers;
      for (const auto& f : msg) {
        std::string name(f.name_string());
        // Header names come in any case, so they are lowered here; the handlers look up "range"
        // and "authorization". Of repeated headers the last one wins.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = std::string(f.value());
      }
      {
        // Logged before it is answered, so a test that has its reply finds the request in
        // requests(). The lock is released again because answer() takes it itself.
        std::lock_guard lock(mutex);
        log.push_back({std::string(msg.method_string()), target, path, headers, msg.body().size()});
      }
      Reply reply;
      // What a handler throws, such as std::stoul on a maxResults that isn't a number or a JSON
      // claim of the wrong type, becomes a 400 and the connection goes on.
      try {
        reply = answer(msg, path, q, headers);
      } catch (const std::exception& e) {
        reply = error_reply(400, std::string("bad request: ") + e.what());
      }
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                     std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status))));
      for (const auto& [n, v] : reply.headers) head += fmt::format("{}: {}\r\n", n, v);
      if (!reply.body.empty() && reply.body[0] == '{') head += "Content-Type: application/json; charset=UTF-8\r\n";
      head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
      asio::write(s, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(reply.body)}, ec);
      if (ec || !parser.keep_alive()) return;
    }
  }

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor->accept(*sock, ec);
      // The destructor sets stop and then connects, so the connection that wakes this accept is
      // dropped, not served.
      if (stop || ec) return;
      std::lock_guard lock(mutex);
      // Kept so that the destructor can shut the socket down while its thread is blocked reading
      // from it.
      sockets.push_back(sock);
      sessions_threads.emplace_back([this, sock] {
        serve(*sock);
        boost::system::error_code ignored;
        // The list above still owns the socket, so it wouldn't close when this thread ends;
        // without the shutdown the client would see no end of the connection.
        sock->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }
};

FakeGcs::FakeGcs(std::string bucket) : impl_(std::make_unique<Impl>()), bucket_(std::move(bucket)) {
  impl_->bucket = bucket_;
  impl_->key = EVP_RSA_gen(2048);
  // A second key that the server doesn't accept, for assertions whose signature must fail.
  impl_->foreign = EVP_RSA_gen(2048);
  if (!impl_->key || !impl_->foreign) {
    error_ = "cannot make an RSA key";
    return;
  }
  try {
    // Port 0 lets the kernel choose. The port is read back before the accept thread starts, as
    // that thread's answers build URLs from it.
    impl_->acceptor.emplace(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl_->port = impl_->acceptor->local_endpoint().port();
    impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(); });
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

FakeGcs::~FakeGcs() {
  // Without an acceptor, because a key or the bind failed, no thread was started and only the keys
  // are left to free.
  if (impl_->acceptor) {
    impl_->stop = true;
    boost::system::error_code ec;
    {
      tcp::socket poke(impl_->ioc);
      // accept() blocks and doesn't look at the flag by itself; this connection wakes it. Once the
      // thread is joined, no new socket or session thread can be added.
      poke.connect(impl_->acceptor->local_endpoint(), ec);
      if (impl_->acceptor_thread.joinable()) impl_->acceptor_thread.join();
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(impl_->mutex);
      // Ends the blocking reads, so each session thread leaves its loop.
      for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
      threads = std::move(impl_->sessions_threads);
    }
    // Joined without the mutex, which a thread still answering a request needs in order to finish.
    for (auto& t : threads) t.join();
  }
  EVP_PKEY_free(impl_->key);
  EVP_PKEY_free(impl_->foreign);
}

std::string FakeGcs::base_url() const { return impl_->base(); }

// The token_uri names a host that can't be resolved, while check_assertion wants this server's own
// /token as audience. A client therefore has to be pointed at base_url() and can't get a token by
// following the key file.
std::string FakeGcs::key_json() const {
  return json{{"type", "service_account"}, {"project_id", "fake-project"}, {"private_key_id", "k1"},
              {"private_key", private_pem(impl_->key)}, {"client_email", client_email},
              {"token_uri", "https://token.elsewhere.invalid/token"}}
      .dump();
}

// The same account with the other key: the assertion gets as far as the signature check and is
// refused with invalid_grant.
std::string FakeGcs::foreign_key_json() const {
  return json{{"type", "service_account"}, {"private_key", private_pem(impl_->foreign)}, {"client_email", client_email}}
      .dump();
}

// Uploads started but neither finished nor cancelled; both of those remove the session.
std::size_t FakeGcs::open_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::size_t FakeGcs::token_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_count;
}

// Applies to tokens given out from now on; it changes the expires_in they are announced with.
void FakeGcs::set_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_lifetime = seconds;
}

void FakeGcs::set_rewrite_step(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->rewrite_step = bytes;
}

// Gives a copy, so the caller can go through it while the server goes on logging.
std::vector<FakeGcsRequest> FakeGcs::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace quarn::testing
