/*
 * Checks what a sender says about its files before the session acts on it, and turns a failed
 * check into a CheckRefusal with the protocol error to send back and the error text kept on this
 * side. A catalog is decoded and then put through catalog_refusal, whether it is the first control
 * frame or a later update; the first is refused aloud, an update is just dropped. check_hello ties
 * a Hello to the requested catalog entry, asks the web-seed gate, resets the progress meter and
 * hands over to derive_file_params. Nothing is remembered between calls, so the caller supplies
 * the catalog and the requested index.
 */
#include "agent/receive/receive_checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/catalog_paths.hpp"
#include "agent/catalog/catalog_offer.hpp"
#include "agent/control/control_records.hpp"
#include "core/compress_plan.hpp"
#include "core/json_writer.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"
#include "signal/limits.hpp"

namespace quarn {
namespace {

// A name's position here is the field number that decode_hello passes to the record reader, so
// this order and those numbers must change together. The first four are the required fields.
constexpr std::array<std::string_view, 9> HELLO_FIELDS = {"version",  "transferId", "manifest", "streams", "fileNonce",
                                                          "codec",    "cv",         "cvLayer",  "fec"};
constexpr std::uint64_t MAX_CV_CHUNKS = 4'194'304;
constexpr std::uint64_t MAX_FEC_CHUNK_SIZE = 4'194'304;
constexpr std::string_view CATALOG_REJECTED = "catalog rejected";
constexpr std::string_view HELLO_REJECTED = "hello rejected";

// `sent` goes to the peer and `error` stays on this side as the session's text, which is why
// details such as sizes and names are put in the second.
CheckRefusal refuse(std::string_view code, std::string_view sent, std::string error,
                    WireErrorKind wire = WireErrorKind::Unknown) {
  return CheckRefusal{ProtoError{std::string(code), std::string(sent)}, std::move(error), wire};
}

// Zero is ruled out first because 0 & (0 - 1) is 0 as well. For 4096 the test is 4096 & 4095 = 0;
// for 6 it is 6 & 5 = 4, so 6 fails.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Why check_manifest refuses a manifest, its rules in its order; numbers only, never the peer's
// texts.
std::string manifest_problem(const FileManifest& m) {
  if (!valid_file_name(m.name)) return "name is not a usable file name";
  if (m.size > MAX_FILE_SIZE) return fmt::format("size {} is above the {}-byte limit", m.size, MAX_FILE_SIZE);
  if (m.chunk_size < MIN_CHUNK_SIZE || m.chunk_size > MAX_CHUNK_SIZE)
    return fmt::format("chunkSize {} is outside {}..{}", m.chunk_size, MIN_CHUNK_SIZE, MAX_CHUNK_SIZE);
  if (m.chunk_count > MAX_CHUNK_COUNT) return fmt::format("chunkCount {} is above {}", m.chunk_count, MAX_CHUNK_COUNT);
  if (m.chunk_count != chunk_count_for(m.size, m.chunk_size))
    return fmt::format("chunkCount {} does not match size {} in chunks of {}", m.chunk_count, m.size, m.chunk_size);
  if (const auto parts = check_entry_path(m.rel_path); !parts) return "relPath is not a safe relative path";
  // Reached by elimination: check_manifest has already failed the manifest and no rule above
  // explains it. A rule added to check_manifest needs its own line here, or its failures are
  // reported with this text.
  return "relPath does not end with the name";
}

// Where the sink puts a file: its relative path, or its name when it has none.
std::string_view landing_path(const FileManifest& m) { return m.rel_path.empty() ? m.name : m.rel_path; }

// The error text of a file that stands where another file needs a folder, or none: no receiver
// could store both, and one of them would fail only after the other was written.
std::optional<std::string> catalog_path_clash(const Catalog& c) {
  std::vector<std::string_view> paths;
  paths.reserve(c.files.size());
  for (const FileManifest& m : c.files) paths.push_back(landing_path(m));
  // The views stand in the same order as c.files, so the two positions in the clash are also file
  // numbers.
  const std::optional<PathClash> clash = file_path_clash(paths);
  if (!clash) return std::nullopt;
  // Of the two clashing paths the longer one lies below the other. If files[0] is "a" and files[3]
  // is "a/b", the later path is longer and the text says a folder above it is the file files[0];
  // with the two swapped, files[3] is the file standing where files[0] needs a folder.
  const bool below = paths[clash->later].size() > paths[clash->earlier].size();
  const std::string why = below ? fmt::format("a folder above it is the file files[{}]", clash->earlier)
                                : fmt::format("it is a file where files[{}] needs a folder", clash->earlier);
  return fmt::format("bad catalog: files[{}] \"{}\": {}", clash->later, clean_peer_text(c.files[clash->later].name, 128),
                     why);
}

}  // namespace

Error refusal_error(const CheckRefusal& refusal) { return Error(ErrorKind::Invalid, refusal.wire, refusal.error); }

std::optional<CheckRefusal> catalog_refusal(const Catalog& c) {
  // The count is tested before any entry is looked at, and the path clash comes last, on paths
  // whose manifests have already passed.
  if (c.files.size() > MAX_CATALOG_ENTRIES)
    return refuse(CODE_BAD_CATALOG, CATALOG_REJECTED,
                  fmt::format("bad catalog: {} files, more than {}", c.files.size(), MAX_CATALOG_ENTRIES),
                  WireErrorKind::BadCatalog);
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const FileManifest& m = c.files[i];
    if (check_manifest(m).ok()) continue;
    // check_manifest gives the verdict and manifest_problem only finds the words for it. The first
    // bad entry ends the check, so later ones are not reported.
    const std::string why = manifest_problem(m);
    return refuse(CODE_BAD_CATALOG, CATALOG_REJECTED,
                  fmt::format("bad catalog: files[{}] \"{}\": {}", i, clean_peer_text(m.name, 128), why),
                  WireErrorKind::BadCatalog);
  }
  if (ProtoCheck dirs = validate_catalog(c.empty_dirs); !dirs.ok()) {
    // This text stands when there are too many folders, and then no path is walked. Within the
    // limit, the first path that fails check_entry_path is named instead.
    std::string why = fmt::format("{} folders, more than {}", c.empty_dirs.size(), MAX_EMPTY_DIRS);
    if (c.empty_dirs.size() <= MAX_EMPTY_DIRS) {
      for (std::size_t i = 0; i < c.empty_dirs.size(); ++i) {
        if (check_entry_path(c.empty_dirs[i])) continue;
        why = fmt::format("emptyDirs[{}] \"{}\": not a safe relative path", i, clean_peer_text(c.empty_dirs[i], 128));
        break;
      }
    }
    return refuse(dirs.code, CATALOG_REJECTED, "bad catalog (empty dirs): " + why, WireErrorKind::BadCatalog);
  }
  if (auto clash = catalog_path_clash(c)) return refuse(CODE_BAD_CATALOG, CATALOG_REJECTED, *clash, WireErrorKind::BadCatalog);
  return std::nullopt;
}

std::expected<Catalog, CheckRefusal> decode_checked_catalog(std::string_view payload) {
  auto catalog = decode_catalog(payload);
  // A catalog that does not even decode is refused like one that fails a rule, so the sender
  // learns it was refused rather than seeing the stream end.
  if (!catalog)
    return std::unexpected(
        refuse(CODE_BAD_CATALOG, CATALOG_REJECTED, "bad catalog: " + clean_peer_text(catalog.error().text(), 256),
               WireErrorKind::BadCatalog));
  if (auto problem = catalog_refusal(*catalog)) return std::unexpected(std::move(*problem));
  return std::move(*catalog);
}

std::expected<Hello, CheckRefusal> decode_checked_hello(std::string_view payload) {
  auto hello = decode_hello(payload);
  if (!hello)
    return std::unexpected(
        refuse(CODE_BAD_MANIFEST, HELLO_REJECTED, "bad manifest: " + clean_peer_text(hello.error().text(), 256),
               WireErrorKind::BadManifest));
  return std::move(*hello);
}

std::vector<std::string> sender_skip_notices(const Catalog& catalog) {
  std::vector<std::string> out;
  for (const std::string& text : catalog.skipped) {
    // Texts beyond the limit are dropped without a line saying so, which keeps a long skip list
    // from flooding the user's notices.
    if (out.size() == MAX_SKIP_NOTICES) break;
    out.push_back("skipped by the sender: " + clean_peer_text(text, MAX_ENTRY_PATH + 128));
  }
  return out;
}

std::string encode_hello(const Hello& h) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("version").integer(h.version).key("transferId").string(h.transfer_id);
  // The manifest is already JSON text, so it goes in raw; written as a string it would arrive
  // quoted and decode_hello could not read it as a record.
  w.key("manifest").raw(encode_file_manifest(h.manifest));
  w.key("streams").integer(h.streams).key("fileNonce").string(h.file_nonce).key("codec").string(h.codec);
  w.key("cv").boolean(h.cv).key("cvLayer").boolean(h.cv_layer).key("fec").boolean(h.fec);
  w.end_object();
  return out;
}

json::JsonResult<Hello> decode_hello(std::string_view payload) {
  return json::read_record_text(payload, [](const json::Value& v) -> json::JsonResult<Hello> {
    auto r = json::RecordReader::open(v, "Hello", HELLO_FIELDS, 4);
    if (!r) return std::unexpected(std::move(r.error()));
    Hello h;
    r->uint(0, h.version)
        .text(1, h.transfer_id)
        .custom(2, h.manifest, [](const json::Value& m) { return decode_file_manifest(m); })
        .uint(3, h.streams)
        .text(4, h.file_nonce)
        .text(5, h.codec)
        .boolean(6, h.cv)
        .boolean(7, h.cv_layer)
        .boolean(8, h.fec);
    // The chained reads above hand back no result that is looked at, so a bad field comes to light
    // here and h must not be used before this test.
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return h;
  });
}

std::expected<Catalog, CheckRefusal> check_first_catalog(const ControlFrame& frame) {
  if (frame.kind != 6) return std::unexpected(refuse(CODE_BAD_FRAME, "expected catalog", "expected Catalog"));
  const std::string_view body(reinterpret_cast<const char*>(frame.body.data()), frame.body.size());
  return decode_checked_catalog(body);
}

std::optional<Catalog> check_catalog_update(std::string_view payload) {
  auto catalog = decode_catalog(payload);
  // The refusal is built and thrown away: the sender is told nothing, and the session goes on with
  // the catalog it has.
  if (!catalog || catalog_refusal(*catalog)) return std::nullopt;
  return std::move(*catalog);
}

std::uint64_t receive_stream_count(std::uint64_t streams, std::uint64_t chunk_size) {
  if (streams == 0) return 1;
  // The inner max avoids a division by zero, and the outer one leaves one stream when a single
  // chunk exceeds the budget. With 64 streams asked and 16 MiB chunks, 256 / 16 = 16, which is
  // below both 64 and 32, so 16 streams are used.
  const std::uint64_t by_memory = std::max<std::uint64_t>(1, STREAM_BYTES_IN_FLIGHT / std::max<std::uint64_t>(chunk_size, 1));
  return std::min({streams, MAX_RECEIVE_STREAMS, by_memory});
}

std::optional<StreamTag> parse_file_nonce(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" ends here too. A second "+" is no digit and fails in the loop.
  if (text.empty()) return std::nullopt;
  StreamTag out{};
  for (char ch : text) {
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // The value is tested, not the length of the text, so extra leading zeros are accepted however
    // many there are.
    if (out[0] >> 4) return std::nullopt;  // one more digit would overflow 128 bits
    // Moves the whole number four bits left: each byte takes the high half of its right neighbour,
    // and the last byte takes the new digit. For "1a2" the last byte goes 0x01, 0x1a, and then the
    // last two are 0x01 0xa2.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>((out[i] << 4) | (out[i + 1] >> 4));
    out.back() = static_cast<std::uint8_t>((out.back() << 4) | digit);
  }
  return out;
}

std::expected<FileParams, CheckRefusal> derive_file_params(Hello hello, bool has_quic, std::string_view peer) {
  FileParams p;
  // m points into hello, so its numbers have to be read before hello is moved into the result at
  // the end.
  const FileManifest& m = hello.manifest;
  p.streams = receive_stream_count(hello.streams, m.chunk_size);
  p.nonce = parse_file_nonce(hello.file_nonce);
  p.codec = static_cast<std::uint8_t>(parse_codec(hello.codec));
  if (hello.cv) {
    // A mode that does not fit the manifest is refused; it is not switched off with the file taken
    // without it.
    const bool fits = is_power_of_two(m.chunk_size) && m.chunk_size >= 1024 && m.chunk_count >= 2 &&
                      m.chunk_count <= MAX_CV_CHUNKS;
    if (!fits)
      return std::unexpected(refuse(CODE_BAD_FRAME, "invalid cv mode for manifest",
                                    fmt::format("{} requested cv mode on an incompatible manifest", peer)));
  }
  if (hello.fec) {
    // A nonce text that does not parse is no error by itself and just leaves p.nonce empty.
    // Together with fec it is refused here.
    const bool fits = p.nonce && has_quic && p.codec == 0 && m.chunk_size <= MAX_FEC_CHUNK_SIZE;
    if (!fits)
      return std::unexpected(
          refuse(CODE_BAD_FRAME, "invalid fec mode", fmt::format("{} requested fec mode without its prerequisites", peer)));
  }
  p.cv = hello.cv;
  p.fec = hello.fec;
  p.hello = std::move(hello);
  return p;
}

boost::asio::awaitable<std::expected<FileParams, CheckRefusal>> check_hello(std::string payload, HelloContext ctx) {
  auto decoded = decode_checked_hello(payload);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  Hello hello = std::move(*decoded);
  if (hello.version != HELLO_VERSION)
    co_return std::unexpected(
        refuse(CODE_VERSION_MISMATCH, "version mismatch", "protocol version mismatch", WireErrorKind::VersionMismatch));
  const Catalog& catalog = *ctx.catalog;
  // The index is tested against the catalog of this moment, which may be shorter than the one the
  // file was selected from. A Hello that comes with no request open is refused as well.
  if (!ctx.requested || *ctx.requested >= catalog.files.size())
    co_return std::unexpected(refuse(CODE_BAD_FRAME, "unrequested hello", "host shipped a file we did not request"));
  const std::uint32_t index = *ctx.requested;
  const FileManifest& m = hello.manifest;
  // The catalog entry was checked when its catalog arrived, so the Hello is tied to that entry
  // before its own sizes are used.
  if (!manifest_matches_catalog(m, catalog.files[index]))
    co_return std::unexpected(refuse(CODE_BAD_MANIFEST, "hello does not match catalog",
                                     "host shipped a file that differs from the one we requested"));
  // A max_bytes of 0 means no limit, and without known limits the step is skipped.
  if (auto plan = hub_limits(); plan && plan->max_bytes != 0 && m.size > plan->max_bytes) {
    std::string error = "\"" + m.name + "\"" +
                        fmt::format(" ({} bytes) exceeds your {} plan limit ({} bytes)", m.size, plan->plan, plan->max_bytes);
    co_return std::unexpected(refuse(CODE_BAD_MANIFEST, "file exceeds this account's plan limit", std::move(error),
                                     WireErrorKind::PlanLimit));
  }

  std::optional<std::string> web_seed;
  // Addresses are matched to files by index, and the list may be shorter than the files. A
  // missing, blank or disallowed address is no failure: the file simply has no web seed.
  if (index < catalog.web_seeds.size() && ctx.web_seeds) {
    std::string address(trim_white_space(catalog.web_seeds[index]));
    if (!address.empty()) {
      std::string probe = address;
      const bool allowed = co_await ctx.web_seeds->seed_address_allowed(std::move(probe));
      if (allowed) web_seed = std::move(address);
    }
  }

  if (ctx.progress) {
    clear_progress(*ctx.progress);
    ctx.progress->total_bytes.store(m.size);
    ctx.progress->total_chunks.store(m.chunk_count);
  }
  // The meter's totals are stored before this call because m points into hello, which is moved
  // away here. The call can still refuse, with the meter already reset.
  auto params = derive_file_params(std::move(hello), ctx.has_quic);
  if (params) params->web_seed = std::move(web_seed);
  co_return params;
}

// Saying no to every address makes check_hello leave web_seed empty.
boost::asio::awaitable<bool> RefuseWebSeeds::seed_address_allowed(std::string) { co_return false; }

boost::asio::awaitable<void> RefuseWebSeeds::pull(WebSeedPull) { co_return; }

}  // namespace quarn
