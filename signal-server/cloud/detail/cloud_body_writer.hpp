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

// Reads `body` to its end into `key`, counting what arrived in `received`. A failure leaves no
// object and aborts the writer; the booking is the caller's to settle.
boost::asio::awaitable<std::expected<void, BodyFailure>> write_upload_body(const CloudConfig& config,
                                                                           const std::string& sub,
                                                                           const std::string& key,
                                                                           std::uint64_t declared,
                                                                           quarn::http::BodySource& body,
                                                                           std::uint64_t& received);

}  // namespace quarn::hub
