#include "agent/report/receipt.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_ID_CHARS = 64;

std::string_view transport_word(std::uint8_t transport) {
  switch (transport) {
    case 1: return "quic";
    case 2: return "https";
    default: return "auto";
  }
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Members of one indented object; each starts on its own line at the object's depth.
class IndentedObject {
 public:
  IndentedObject(std::string& out, int depth) : out_(out), depth_(depth) { out_ += "{"; }
  void key(std::string_view k) {
    if (any_) out_ += ",";
    any_ = true;
    newline(depth_ + 1);
    json::write_string(out_, k);
    out_ += ": ";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::write_string(out_, v);
  }
  void number(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void close() {
    if (any_) newline(depth_);
    out_ += "}";
  }
  void newline(int depth) {
    out_ += "\n";
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

 private:
  std::string& out_;
  int depth_;
  bool any_ = false;
};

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
    if (id.size() == MAX_ID_CHARS) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) id.push_back(c);
  }
  if (id.empty()) id = "unknown";
  return "quarn-receipt-" + id + ".json";
}

std::string encode_receipt(const DeliveryReceipt& receipt) {
  std::string out;
  IndentedObject top(out, 0);
  top.number("schema", receipt.schema);
  top.text("transferId", receipt.transfer_id);
  top.number("receivedAtMs", receipt.received_at_ms);
  top.text("transport", receipt.transport);
  top.flag("relayed", receipt.relayed);
  top.text("sas", receipt.sas);
  top.text("peerFingerprint", receipt.peer_fingerprint);
  top.key("files");
  out += "[";
  for (std::size_t i = 0; i < receipt.files.size(); ++i) {
    const ReceiptFile& f = receipt.files[i];
    if (i) out += ",";
    top.newline(2);
    IndentedObject file(out, 2);
    file.text("name", f.name);
    if (!f.rel_path.empty()) file.text("relPath", f.rel_path);
    file.number("size", f.size);
    file.text("rootHash", digest_hex(f.root_hash));
    file.text("savedPath", f.saved_path);
    file.flag("verified", f.verified);
    file.close();
  }
  if (!receipt.files.empty()) top.newline(1);
  out += "]";
  top.close();
  return out;
}

Result<std::string> write_receipt(const fs::path& dir, const DeliveryReceipt& receipt) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", dir.string(), ec.message()));
  const fs::path path = dir / receipt_file_name(receipt.transfer_id);
  const fs::path temp = dir / fmt::format(".{}.{:08x}.tmp", path.filename().string(), random_below(1ull << 32));
  const std::string body = encode_receipt(receipt);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return fail(ErrorKind::Io, fmt::format("{}: write failed", temp.string()));
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), ec.message()));
  }
  return to_valid_utf8(path.string());
}

}  // namespace quarn
