#pragma once
// The one writer of an upload's body into its final key, shared by the HTTP and QUIC fronts: the
// body held to its declared size, one put up to 8 MiB and a multipart writer above, and the object
// made to appear under the key's lock so the size it replaces is read and released exactly once.
// Each front turns a failure into its own reply.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/cloud_upload.hpp"

namespace quarn::hub {

struct BodyFailure {
  enum class Step { TooLong, TooShort, Read, Store };
  Step step = Step::Store;
  // Read: the body source's error. Store: the store's error under its step ("put: ...",
  // "multipart: ...", "part: ...", "finish: ...", "head: ..."), its kind kept.
  Error error;
};

// The size stored at `key`, none when nothing is; any other failure is internal "head: ...".
boost::asio::awaitable<CloudResult<std::optional<std::uint64_t>>> stored_size(const CloudConfig& config,
                                                                               const std::string& key);

// Runs `commit` (which makes the object appear) under the key's lock, with the replaced size read
// just before and released from `sub` after it.
boost::asio::awaitable<CloudResult<void>> commit_replacing(const CloudConfig& config, const std::string& sub,
                                                           const std::string& key,
                                                           std::function<boost::asio::awaitable<Result<void>>()> commit);

// The booking of a one-request upload while its body arrives, written down beside the upload's
// id (as a multipart upload's is) so a hub that dies mid-body leaves it, and the store's unfinished
// upload, for a later run to reclaim.
struct BodyBooking {
  std::string owner;
  std::string id;
  BookingRecord record;
  std::int64_t written_at = 0;  // the registry's clock at the record's last write
};

// Writes the first record of a booking just made under `id`, its pending booking handed over to
// it (write_first_record); a failure leaves nothing booked, or leaves it to a later run's look.
boost::asio::awaitable<CloudResult<BodyBooking>> open_body_booking(const CloudConfig& config, std::string id,
                                                                   std::string owner, std::string month,
                                                                   std::uint64_t size,
                                                                   std::optional<std::string> package);

// Ends the booking: the record goes, then, when `refund_kept` is given, the booking is refunded
// keeping that many bytes; a record that cannot be deleted keeps its refund for the later run.
boost::asio::awaitable<void> close_body_booking(const CloudConfig& config, BodyBooking booking,
                                                std::optional<std::uint64_t> refund_kept);

// Reads `body` to its end into `key`, counting what arrived in `received`. A failure leaves no
// object and aborts the writer; the booking is the caller's to settle. With `booking`, its record
// names the store's multipart upload once there is one and is written again while a long body
// arrives, so that it never looks idle.
boost::asio::awaitable<std::expected<void, BodyFailure>> write_upload_body(const CloudConfig& config,
                                                                           const std::string& sub,
                                                                           const std::string& key,
                                                                           std::uint64_t declared,
                                                                           quarn::http::BodySource& body,
                                                                           std::uint64_t& received,
                                                                           BodyBooking* booking = nullptr);

}  // namespace quarn::hub
