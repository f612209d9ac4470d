#pragma once
// Downloads of stored objects: the attachment name in both of its header forms, the body that
// counts what it hands to the connection and books that as the owner's egress once it is dropped,
// and the answer for one stored file (looked up, held to the owner's monthly download allowance,
// then streamed). The owner's own route, download tickets and share links all answer through it.
// Include only from translation units that use Beast anyway.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/error.hpp"
#include "s3/object_store.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

// The name with every character outside "!" to "~" (blanks, controls, anything not ASCII) and
// every double quote replaced by one "_" each; a character that is not valid UTF-8 counts per byte.
std::string ascii_file_name(std::string_view name);

// The bytes of the name, ASCII letters, digits and "-", ".", "_", "~" as themselves and every other
// byte as "%" and two upper-case hex digits.
std::string percent_encode_filename(std::string_view name);

// `attachment; filename="{ascii}"; filename*=UTF-8''{encoded}`.
std::string attachment_disposition(std::string_view name);

// The body of a download. Each chunk the connection asks for is counted before it is handed on;
// when the body goes away (finished, cut, or never sent) a task on `executor` adds the count to
// the owner's egress of `month`, unless nothing was handed over. The booking is not awaited.
class EgressCountingBody {
 public:
  EgressCountingBody(std::unique_ptr<s3::ChunkStream> inner, std::shared_ptr<const CloudConfig> config,
                     std::string owner, std::string month, boost::asio::any_io_executor executor);
  EgressCountingBody(const EgressCountingBody&) = delete;
  EgressCountingBody& operator=(const EgressCountingBody&) = delete;
  ~EgressCountingBody();

  // The next chunk, an empty one at the end, or the store's read error.
  boost::asio::awaitable<Result<std::string>> next();
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  std::unique_ptr<s3::ChunkStream> inner_;
  std::shared_ptr<const CloudConfig> config_;
  std::string owner_;
  std::string month_;
  boost::asio::any_io_executor executor_;
};

// A download ready to send: status 200 with Content-Length, Content-Type and Content-Disposition,
// and the body that streams the object.
struct StoredDownload {
  http::response<http::empty_body> head;
  std::unique_ptr<EgressCountingBody> body;
};

// The answer for the object at `key`, offered as `name`. The owner's allowance is tested for the
// whole object in the month the request began, which is also the month the bytes are booked in.
// With the owner's plan a refusal shows the owner's figures; without one (someone else downloads)
// it is 507 or 429 "the recipient cannot accept more files right now". 404 "no such file" when no
// object has that key; store and database failures are internal errors (the logged 500).
boost::asio::awaitable<CloudResult<StoredDownload>> stream_stored_file(std::shared_ptr<const CloudConfig> config, std::string owner,
                                                         std::optional<Plan> plan, std::string key,
                                                         std::string name);

// A download takes the connection over and closes it after the body: the head, then each chunk
// once the socket took the one before; a read error, or a client that takes nothing for
// DOWNLOAD_IDLE_LIMIT, cuts the connection. A HEAD request gets the head only.
inline constexpr auto DOWNLOAD_IDLE_LIMIT = std::chrono::seconds(120);
boost::asio::awaitable<void> send_download(HttpExchange& ex, StoredDownload download);

// The start of every streamed reply: the connection taken over (it closes after the body, so no
// unread request body can be taken for the next request) and `head` written within
// DOWNLOAD_IDLE_LIMIT. False when the write failed or the request was HEAD: no body follows.
boost::asio::awaitable<bool> write_streamed_head(HttpExchange& ex, http::response<http::empty_body>& head);

}  // namespace quarn::hub
