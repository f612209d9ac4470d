#pragma once
// The chaining-value layer a sender may put after a file's Hello: one control frame holding the
// BLAKE3 chaining value of every chunk. The receiver proves it against the manifest's root before
// using it to check chunks from other sources (web seeds).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/control/control_send.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

inline constexpr std::uint32_t MAX_CV_LAYER_COUNT = 134'217'727;
inline constexpr std::uint64_t MAX_CV_LAYER_CHUNKS = 4'194'304;

using CvList = std::shared_ptr<const std::vector<Hash32>>;

// The values of a kind-10 body (file index, count, 32-byte values; big-endian counts); the error
// is "cv layer: short header", "cv layer: count overflow" or "cv layer: body length mismatch".
// The file index is read and not compared with anything.
Result<std::vector<Hash32>> parse_cv_layer(std::span<const std::uint8_t> body);

// Whether the values fit the manifest: as many as its chunks, a power-of-two chunk size of at least
// 1 KiB, 2 to 2^22 values, and their merged root equal to its root hash.
bool cv_layer_proves(const std::vector<Hash32>& values, const FileManifest& manifest);

// Reads one frame from `recv` and proves it; refusals are reported to the sender on `control`.
boost::asio::awaitable<Result<CvList>> read_cv_layer(std::shared_ptr<SharedControlSend> control, DataRecvStream& recv,
                                                     const FileManifest& manifest);

}  // namespace quarn
