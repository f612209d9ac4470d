/*
 * Streams a stored folder as one zip whose exact size is known beforehand, and charges it to the
 * owner's monthly egress. The plan step lists the files, applies the caps, takes a slot and books
 * the total; the response step starts a writer task that feeds a channel; the send step pulls
 * chunks from the channel through the body and frames them for HTTP. Slot and booked month travel
 * from the plan into the body, whose destruction stops the writer and corrects the booking. A plan
 * is consumed by one response.
 */
#include "signal-server/cloud/zip_stream_archive.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_download.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_connection.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Makes a failed operation return its error code in a tuple instead of throwing.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view BUSY_TEXT = "server is busy building archives; retry shortly";
// GREATEST stops the counter at zero: taking 150 from 100 leaves 0. Without a row for that user
// and month nothing changes, and none is created.
const std::string TAKE_EGRESS =
    "UPDATE cloud_traffic SET egress = GREATEST(0, egress - $3) WHERE user_sub = $1 AND ym = $2";

// floor rounds towards the past even before 1970: half a second before the epoch gives -1, where a
// plain cast would give 0.
std::int64_t unix_secs_of(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

CloudError too_many_files_error() {
  return CloudError::refused(
      ErrorKind::Invalid, 413,
      fmt::format("folder has too many files for one archive (max {}); download files one by one", ZIP_MAX_FILES));
}

CloudError too_large_error() {
  return CloudError::refused(
      ErrorKind::Invalid, 413,
      fmt::format("folder too large for one archive (max {} GiB); download files one by one", ZIP_MAX_DATA_BYTES >> 30));
}

// The room left is compared before adding, so the sum cannot wrap. A wrapped sum would be small
// and slip under the data cap.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

asio::awaitable<CloudResult<ZipPlan>> prepare_zip_archive(std::shared_ptr<const CloudConfig> config, std::string owner,
                                                          std::string folder, std::optional<Plan> plan) {
  const bool whole_storage = folder.empty();
  const std::string root = storage_root(owner);
  // The closing slash keeps siblings out: "photos/" does not match "photos2/a.jpg".
  const std::string prefix = whole_storage ? root + "/" : root + "/" + folder + "/";

  std::vector<ArchiveEntry> entries;
  std::uint64_t data_bytes = 0;
  auto pages = config->object_store->list_all(prefix);
  // Each page has three outcomes: an error ends the request, an empty optional ends the listing,
  // and otherwise there are objects to take.
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return std::unexpected(CloudError::internal("list", std::move(page.error())));
    if (!*page) break;
    for (s3::ObjectInfo& object : **page) {
      auto name = archive_entry_name(prefix, object.key, whole_storage);
      // Skipped objects count towards neither cap.
      if (!name) continue;
      // Tested before the push, so exactly ZIP_MAX_FILES files pass and the next one is refused.
      // Checking inside the loop also stops the listing early.
      if (entries.size() >= ZIP_MAX_FILES) co_return std::unexpected(too_many_files_error());
      data_bytes = add_saturating(data_bytes, object.size);
      if (data_bytes > ZIP_MAX_DATA_BYTES) co_return std::unexpected(too_large_error());
      entries.push_back(ArchiveEntry{object.size, unix_secs_of(object.modified), std::move(object.key),
                                     std::move(*name)});
    }
  }
  if (entries.empty())
    co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 404, "no such folder (or it is empty)"));
  // Names compare byte by byte, and equal ones keep their listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  // The total holds for exactly these entries; they must reach the writer unchanged or the booked
  // size would no longer match.
  const std::uint64_t total = archive_total(entries);

  // Only after the whole listing, so a busy server still answers an empty or oversized folder.
  auto slot = admit_archive(config->zip_slots);
  if (!slot) co_return std::unexpected(CloudError::busy(503, std::string(BUSY_TEXT), 5000));

  // The month is fixed once and kept in the plan, so a download that runs past the end of a month
  // is still corrected in the month it was booked in.
  std::string month = traffic_month(app_clock().wall_now());
  auto allowed = co_await check_egress_allowance(*config, owner, plan, month, total);
  if (!allowed) co_return std::unexpected(recipient_error(!plan.has_value(), std::move(allowed.error())));
  // The whole archive is booked before its first byte; the body settles the difference.
  co_await add_cloud_egress(*config, owner, month, total);
  co_return ZipPlan{data_bytes, total, std::move(entries), std::move(*slot), std::move(month)};
}

// The delta is delivered minus booked: 1000 booked and 400 delivered gives -600, so 600 is taken
// off.
asio::awaitable<void> settle_archive_egress(std::shared_ptr<const CloudConfig> config, std::string owner,
                                            std::string month, std::int64_t delta) {
  if (delta == 0) co_return;
  if (delta > 0) {
    co_await add_cloud_egress(*config, std::move(owner), std::move(month), static_cast<std::uint64_t>(delta));
    co_return;
  }
  // The smallest 64-bit value has no positive counterpart, and negating it would overflow, so it
  // becomes the largest one.
  const std::int64_t taken =
      delta == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -delta;
  // The job owns its strings, and it turns exceptions into an error result rather than letting
  // them escape.
  auto job = [owner = std::move(owner), month = std::move(month), taken](pqxx::connection& c) -> Result<void> {
    try {
      pqxx::nontransaction tx(c);
      tx.exec_params(TAKE_EGRESS, owner, month, taken);
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(cloud_pg_error("pg", e));
    }
  };
  // A failure leaves the month charged a little high, which is the safe side.
  (void)co_await with_cloud_connection(*config, std::move(job));
}

ArchiveBody::ArchiveBody(std::uint64_t total, std::shared_ptr<const CloudConfig> config, std::string owner,
                         std::string month, std::shared_ptr<ArchiveChannel> channel, ArchiveSlot slot,
                         asio::any_io_executor executor)
    : total_(total), config_(std::move(config)), owner_(std::move(owner)), month_(std::move(month)),
      channel_(std::move(channel)), slot_(std::move(slot)), executor_(std::move(executor)) {}

// A destructor cannot await, so the settlement is spawned as its own task. That task gets its
// arguments by value and never touches this object, which is gone by the time it finishes.
ArchiveBody::~ArchiveBody() {
  channel_->close_receiver();
  // Both values are clamped to the non-negative signed range, so their difference cannot overflow.
  // A fully delivered archive has a difference of 0 and starts no task.
  const std::int64_t delivered = saturate_i64(delivered_);
  const std::int64_t total = saturate_i64(total_);
  if (delivered != total && config_ && executor_) {
    asio::co_spawn(executor_, settle_archive_egress(config_, std::move(owner_), std::move(month_), delivered - total),
                   asio::detached);
  }
}

asio::awaitable<Result<std::string>> ArchiveBody::next() {
  auto item = co_await channel_->receive();
  // A finished channel is reported as an empty string, so the writer must not send empty chunks:
  // one would read as the end.
  if (!item) co_return std::string();
  if (!*item) co_return std::unexpected(std::move(item->error()));
  // Counted before the move empties the string, and before the socket write: a chunk whose write
  // then fails is still charged.
  delivered_ += (*item)->size();
  co_return std::move(**item);
}

asio::awaitable<ArchiveReply> zip_archive_response(std::shared_ptr<const CloudConfig> config, std::string owner,
                                                   ZipPlan plan, std::string name) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ArchiveChannel>();
  // Only the entries leave the plan here; its total, month and slot are still needed below. Writer
  // and body share the channel, which is how dropping the body reaches the writer.
  asio::co_spawn(executor, write_zip_archive(std::move(plan.entries), config->object_store, channel), asio::detached);

  ArchiveReply out;
  out.head.result(http::status::ok);
  out.head.set(http::field::content_type, "application/zip");
  out.head.set(http::field::content_disposition, attachment_disposition(name + ".zip"));
  out.head.set("x-quarn-total", std::to_string(plan.total));
  set_public_page_headers(out.head.base(), "no-store");
  out.body = std::make_unique<ArchiveBody>(plan.total, std::move(config), std::move(owner), std::move(plan.month),
                                           std::move(channel), std::move(plan.slot), std::move(executor));
  co_return out;
}

asio::awaitable<void> send_archive(HttpExchange& ex, ArchiveReply reply) {
  // The body is dropped, and its booking settled, on every way out of here.
  std::unique_ptr<ArchiveBody> body = std::move(reply.body);
  reply.head.chunked(true);
  // If the head cannot be sent, nothing was delivered, and dropping the body gives the whole
  // booking back.
  if (!co_await write_streamed_head(ex, reply.head)) co_return;
  auto& stream = ex.stream();
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) {
      // No last chunk: the client sees the transfer cut, not a short archive that ended well.
      stream.socket().close();
      co_return;
    }
    const bool last = chunk->empty();
    // HTTP chunk framing: 8192 bytes go out as "2000", a line break, the data and another line
    // break. The end is a zero-size chunk, for which the other two buffers are empty.
    const std::string size_line = last ? std::string("0\r\n\r\n") : fmt::format("{:x}\r\n", chunk->size());
    // The buffers only point at size_line and chunk, which must stay alive until the write
    // completes.
    const std::array<asio::const_buffer, 3> frame = {asio::buffer(size_line), asio::buffer(*chunk),
                                                     asio::buffer(last ? std::string_view() : "\r\n")};
    // The limit covers the write of one whole frame. It is lifted afterwards so that time spent
    // waiting for the writer is not held against the client.
    stream.expires_after(DOWNLOAD_IDLE_LIMIT);
    auto [wec, wn] = co_await asio::async_write(stream, frame, as_result);
    (void)wn;
    stream.expires_never();
    if (wec) co_return;
    if (last) break;
  }
  // Only the sending side is closed, and an error no longer matters because the last chunk has
  // already been written.
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quarn::hub
