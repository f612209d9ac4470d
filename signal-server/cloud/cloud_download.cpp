#include "signal-server/cloud/cloud_download.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string ascii_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (c >= '!' && c <= '~' && c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    // One "_" for a whole character; a byte that starts no valid sequence is one character itself.
    if (next_code_point(name, i) < 0) ++i;
    out.push_back('_');
  }
  return out;
}

std::string percent_encode_filename(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() * 3);
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0x0f]);
    }
  }
  return out;
}

std::string attachment_disposition(std::string_view name) {
  return "attachment; filename=\"" + ascii_file_name(name) + "\"; filename*=UTF-8''" + percent_encode_filename(name);
}

EgressCountingBody::EgressCountingBody(std::unique_ptr<s3::ChunkStream> inner,
                                       std::shared_ptr<const CloudConfig> config, std::string owner,
                                       std::string month, asio::any_io_executor executor)
    : inner_(std::move(inner)), config_(std::move(config)), owner_(std::move(owner)), month_(std::move(month)),
      executor_(std::move(executor)) {}

EgressCountingBody::~EgressCountingBody() {
  if (total_ > 0 && config_ && executor_) {
    asio::co_spawn(executor_, add_cloud_egress_detached(config_, std::move(owner_), std::move(month_), total_),
                   asio::detached);
  }
}

asio::awaitable<Result<std::string>> EgressCountingBody::next() {
  auto chunk = co_await inner_->next();
  if (chunk) total_ += chunk->size();
  co_return chunk;
}

asio::awaitable<CloudResult<StoredDownload>> stream_stored_file(std::shared_ptr<const CloudConfig> config, std::string owner,
                                                  std::optional<Plan> plan, std::string key, std::string name) {
  // Taken once: a download that runs into the next month still books in the month it began.
  const std::string month = traffic_month(app_clock().wall_now());
  auto info = co_await config->object_store->head(key);
  if (!info) {
    if (info.error().kind == ErrorKind::NotFound)
      co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 404, "no such file"));
    co_return std::unexpected(CloudError::internal("head", std::move(info.error())));
  }
  const std::uint64_t size = info->size;
  auto allowed = co_await check_egress_allowance(*config, owner, plan, month, size);
  if (!allowed) co_return std::unexpected(recipient_error(!plan.has_value(), std::move(allowed.error())));
  auto chunks = co_await config->object_store->get(key, std::nullopt);
  if (!chunks) co_return std::unexpected(CloudError::internal("get", std::move(chunks.error())));

  StoredDownload out;
  out.head.result(http::status::ok);
  out.head.content_length(size);
  out.head.set(http::field::content_type, "application/octet-stream");
  out.head.set(http::field::content_disposition, attachment_disposition(name));
  auto executor = co_await asio::this_coro::executor;
  out.body = std::make_unique<EgressCountingBody>(std::move(*chunks), std::move(config), std::move(owner), month,
                                                  std::move(executor));
  co_return out;
}

asio::awaitable<bool> write_streamed_head(HttpExchange& ex, http::response<http::empty_body>& head) {
  head.version(ex.request().version());
  head.keep_alive(false);
  ex.take_over();
  auto& stream = ex.stream();
  // Only the writes are timed: the store may take its time between chunks.
  stream.expires_after(DOWNLOAD_IDLE_LIMIT);
  http::response_serializer<http::empty_body> serializer(head);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, as_result);
  (void)n;
  stream.expires_never();
  co_return !ec && ex.method() != http::verb::head;
}

asio::awaitable<void> send_download(HttpExchange& ex, StoredDownload download) {
  // The body is dropped, and its bytes booked, on every way out of here.
  std::unique_ptr<EgressCountingBody> body = std::move(download.body);
  if (!co_await write_streamed_head(ex, download.head)) co_return;
  auto& stream = ex.stream();
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) {
      // The client sees a short body against the announced length.
      stream.socket().close();
      co_return;
    }
    if (chunk->empty()) break;
    stream.expires_after(DOWNLOAD_IDLE_LIMIT);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(*chunk), as_result);
    (void)wn;
    stream.expires_never();
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quarn::hub
