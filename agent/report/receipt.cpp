/*
 * Turns a finished receive into a JSON file on disk. build_receipt copies the session fields and
 * the manifests into a DeliveryReceipt; write_receipt names it with receipt_file_name, encodes it
 * with encode_receipt and moves it into place. receipt_dir stands apart: it yields the configured
 * folder, which a caller can hand to write_receipt. No state is kept between calls, and a folder,
 * write or rename failure comes back as an Io error.
 */
#include "agent/report/receipt.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_ID_CHARS = 64;

// Numbers other than 1 and 2 fall to "auto", so a new transport shows up as "auto" until it gets a
// case here.
std::string_view transport_word(std::uint8_t transport) {
  switch (transport) {
    case 1: return "quic";
    case 2: return "https";
    default: return "auto";
  }
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which becomes 0 below instead of wrapping to a
  // huge unsigned number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::optional<fs::path> receipt_dir() {
  const auto v = env_value("QUARN_RECEIPT_DIR");
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*v);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

DeliveryReceipt build_receipt(const ReceiptSession& session, std::string transfer_id,
                              const std::vector<std::pair<FileManifest, std::string>>& files) {
  DeliveryReceipt r;
  r.transfer_id = std::move(transfer_id);
  r.received_at_ms = now_ms();
  r.transport = std::string(transport_word(session.transport));
  r.relayed = session.relayed;
  r.sas = session.sas;
  r.peer_fingerprint = session.peer_fingerprint;
  for (const auto& [m, saved] : files)
    r.files.push_back(ReceiptFile{m.name, m.rel_path, m.size, m.root_hash, saved, true});
  return r;
}

std::string receipt_file_name(std::string_view transfer_id) {
  std::string id;
  for (char c : transfer_id) {
    // The limit counts kept characters only: 70 slashes followed by "ab" still give "ab".
    if (id.size() == MAX_ID_CHARS) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) id.push_back(c);
  }
  if (id.empty()) id = "unknown";
  return "quarn-receipt-" + id + ".json";
}

std::string encode_receipt(const DeliveryReceipt& receipt) {
  std::string out;
  json::Writer w(out, {.indent = 2});
  w.begin_object();
  w.key("schema").integer(receipt.schema);
  w.key("transferId").string(receipt.transfer_id);
  w.key("receivedAtMs").integer(receipt.received_at_ms);
  w.key("transport").string(receipt.transport);
  w.key("relayed").boolean(receipt.relayed);
  w.key("sas").string(receipt.sas);
  w.key("peerFingerprint").string(receipt.peer_fingerprint);
  w.key("files").begin_array();
  for (const ReceiptFile& f : receipt.files) {
    w.begin_object().key("name").string(f.name);
    if (!f.rel_path.empty()) w.key("relPath").string(f.rel_path);
    w.key("size").integer(f.size);
    w.key("rootHash").string(digest_hex(f.root_hash));
    w.key("savedPath").string(f.saved_path);
    w.key("verified").boolean(f.verified);
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

Result<std::string> write_receipt(const fs::path& dir, const DeliveryReceipt& receipt) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", dir.string(), ec.message()));
  const fs::path path = dir / receipt_file_name(receipt.transfer_id);
  // The temporary sits in the target folder so that the rename need not cross file systems. The
  // random number is below 2^32, so it fits the eight hexadecimal digits, and it keeps two writers
  // of the same id off each other's temporary.
  const fs::path temp = dir / fmt::format(".{}.{:08x}.tmp", path.filename().string(), random_below(1ull << 32));
  const std::string body = encode_receipt(receipt);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing flushes the buffer, so an error that only shows then, such as a full disk, is caught
    // by the check below. A failed open ends up there too, since the stream stays in its failed
    // state.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return fail(ErrorKind::Io, fmt::format("{}: write failed", temp.string()));
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    // A second error code keeps the rename's own error in ec for the message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), ec.message()));
  }
  return to_valid_utf8(path.string());
}

}  // namespace quarn
