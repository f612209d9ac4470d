#pragma once
// What the receiver checks before it trusts the sender about files: the first catalog, in-band
// catalog updates and each file's Hello, in order, with the protocol error to send and the text the
// session ends with; and the per-file parameters derived from an accepted Hello.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/peer_records.hpp"
#include "agent/report/progress.hpp"
#include "agent/webseed/webseed_gate.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"
#include "core/proto.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"

namespace quarn {

inline constexpr std::uint32_t HELLO_VERSION = 1;
inline constexpr std::uint64_t MAX_RECEIVE_STREAMS = 32;
// Chunk bytes allowed in flight at once across a file's streams.
inline constexpr std::uint64_t STREAM_BYTES_IN_FLIGHT = 256ull << 20;
// How long a requested file's Hello may take: a host waits up to 30 s for a file it is still hashing
// and passes over one that is not ready by then without a word; the rest is slack for the path.
inline constexpr std::chrono::milliseconds HELLO_WAIT{45'000};

struct Hello {
  std::uint32_t version = 0;
  std::string transfer_id;
  FileManifest manifest;
  std::uint64_t streams = 0;
  std::string file_nonce;
  std::string codec;
  bool cv = false;
  bool cv_layer = false;
  bool fec = false;
};

std::string encode_hello(const Hello& h);
// Object or array form; version, transferId, manifest and streams required, the rest defaulting.
json::JsonResult<Hello> decode_hello(std::string_view payload);

// A failed check: what to send the sender first (if anything) and the session's error text.
struct CheckRefusal {
  std::optional<ProtoError> send;
  std::string error;
  WireErrorKind wire = WireErrorKind::Unknown;  // what this side's failure is reported as
};

// This side's failure for a refusal: its error text, of kind Invalid, reported as the refusal's class
// ("bad catalog: ..." as BadCatalog).
Error refusal_error(const CheckRefusal& refusal);

// The session's first frame: kind 6, decodable, at most 4096 files each passing the manifest check,
// and valid empty folders.
std::expected<Catalog, CheckRefusal> check_first_catalog(const ControlFrame& frame);
// The rules every catalog must pass once decoded (file count, manifests, empty folders); the
// refusal to send and the error text ("bad catalog: files[2] \"a.bin\": <reason>"), or none.
std::optional<CheckRefusal> catalog_refusal(const Catalog& catalog);
// A catalog payload decoded and checked: one that does not decode is refused with `bad_catalog`
// too, its error naming the entry (when it got that far) and the reason.
std::expected<Catalog, CheckRefusal> decode_checked_catalog(std::string_view payload);
// A Hello payload decoded; one that does not decode is refused with `bad_manifest`.
std::expected<Hello, CheckRefusal> decode_checked_hello(std::string_view payload);
// The catalog's skip notices as this side's user reads them, made safe and bounded.
std::vector<std::string> sender_skip_notices(const Catalog& catalog);
// A later catalog: the same checks, silently; none when any fails.
std::optional<Catalog> check_catalog_update(std::string_view payload);

// 1 for 0; else the smallest of `streams`, 32 and 256 MiB / chunk_size (at least 1).
std::uint64_t receive_stream_count(std::uint64_t streams, std::uint64_t chunk_size);
// An unsigned 128-bit hex number (one optional leading "+", no overflow) as 16 big-endian bytes.
std::optional<StreamTag> parse_file_nonce(std::string_view text);

// The per-file parameters handed to the per-file receiver.
struct FileParams {
  Hello hello;
  std::uint64_t streams = 1;
  std::optional<StreamTag> nonce;
  std::uint8_t codec = 0;  // 0 none, 1 zstd, 2 lz4
  bool cv = false;
  bool fec = false;
  std::optional<std::string> web_seed;
};

struct HelloContext {
  const Catalog* catalog = nullptr;
  std::optional<std::uint32_t> requested;
  bool has_quic = false;           // the connection has an underlying QUIC connection
  WebSeedGate* web_seeds = nullptr;  // none: no web seed
  ProgressMeter* progress = nullptr;
};

// Checks a Hello in order and derives the file's parameters; resets the progress meter for the
// file once the checks that can refuse before it have passed.
boost::asio::awaitable<std::expected<FileParams, CheckRefusal>> check_hello(std::string payload, HelloContext ctx);

// The checks of a decoded Hello that need no waiting, after the web-seed step (exposed for tests).
// `peer` names the other side in the error texts ("host requested cv mode ...").
std::expected<FileParams, CheckRefusal> derive_file_params(Hello hello, bool has_quic, std::string_view peer = "host");

}  // namespace quarn
