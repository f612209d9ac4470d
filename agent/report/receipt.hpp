#pragma once
// The delivery receipt: with QUARN_RECEIPT_DIR set, one indented JSON file per completed receive
// that names the transfer, its route, the security code, the peer and every stored file with its
// root hash and saved path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/manifest.hpp"

namespace quarn {

struct ReceiptFile {
  std::string name;
  std::string rel_path;  // left out of the JSON when empty
  std::uint64_t size = 0;
  Hash32 root_hash{};
  std::string saved_path;
  bool verified = true;
};

struct DeliveryReceipt {
  std::uint32_t schema = 1;
  std::string transfer_id;
  std::uint64_t received_at_ms = 0;
  std::string transport;  // "auto", "quic" or "https"
  bool relayed = false;
  std::string sas;
  std::string peer_fingerprint;
  std::vector<ReceiptFile> files;
};

// What the receipt reads of the session.
struct ReceiptSession {
  std::string sas;
  std::string peer_fingerprint;
  std::uint8_t transport = 0;  // 0 automatic, 1 QUIC, 2 TLS over TCP
  bool relayed = false;
};

// QUARN_RECEIPT_DIR with white space trimmed; none when unset, not UTF-8 or blank.
std::optional<std::filesystem::path> receipt_dir();

// Stamped now; one entry per (catalog manifest, saved path) pair, in the order given.
DeliveryReceipt build_receipt(const ReceiptSession& session, std::string transfer_id,
                              const std::vector<std::pair<FileManifest, std::string>>& files);

// "quarn-receipt-" + the transfer id's first 64 characters of [A-Za-z0-9_-] (others dropped;
// "unknown" when none is left) + ".json": the name can never leave the folder.
std::string receipt_file_name(std::string_view transfer_id);

// Two-space indented JSON, no line break after the final "}".
std::string encode_receipt(const DeliveryReceipt& receipt);

// Creates the folder with its parents and writes the receipt through a temporary file renamed into
// place (a crash leaves no half receipt; a receipt with the same id is replaced). Gives the path.
Result<std::string> write_receipt(const std::filesystem::path& dir, const DeliveryReceipt& receipt);

}  // namespace quarn
