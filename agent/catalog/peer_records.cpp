/*
 * Converts file manifests and catalogs between structs and JSON. Encoding a catalog and encoding a
 * lone manifest share write_manifest, so both give a file the same form. Decoding runs from the
 * catalog through read_manifests to decode_file_manifest, and the first error refuses the whole
 * record. The field tables tie the two directions together: their order is the order of the keys
 * written and the index the decoders read by.
 */
#include "agent/catalog/peer_records.hpp"

#include <array>
#include <charconv>

#include "core/digest.hpp"
#include "core/json_writer.hpp"

namespace quarn {
namespace {

// The first five keys are written even when zero or empty, because the decoder requires them. The
// other three appear only when they differ from what a reader assumes for a missing key.
void write_manifest(json::Writer& w, const FileManifest& m) {
  w.begin_object().key("name").string(m.name);
  w.key("size").integer(m.size).key("chunkSize").integer(m.chunk_size).key("chunkCount").integer(m.chunk_count);
  w.key("rootHash").string(digest_hex(m.root_hash));
  if (m.pending) w.key("pending").boolean(true);
  if (m.hash_eta_ms != 0) w.key("hashEtaMs").integer(m.hash_eta_ms);
  if (!m.rel_path.empty()) w.key("relPath").string(m.rel_path);
  w.end_object();
}

// Positions matter: decode_file_manifest reads by index, and the array form has no names to go by.
// The required fields come first, so a new optional one belongs at the end.
constexpr std::array<std::string_view, 8> MANIFEST_FIELDS = {
    "name", "size", "chunkSize", "chunkCount", "rootHash", "pending", "hashEtaMs", "relPath"};
constexpr std::array<std::string_view, 5> CATALOG_FIELDS = {"transferId", "files", "features", "emptyDirs",
                                                            "webSeeds"};
// Read only from the object form: the array form keeps its five places, so a record of six
// elements is still refused as before.
constexpr std::string_view SKIPPED_KEY = "skipped";

json::JsonResult<Hash32> read_root_hash(const json::Value& v) {
  auto text = json::expect_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto hash = parse_hex_hash(*text);
  if (!hash) return json::json_fail(json::ErrorCode::InvalidValue, fmt::format("rootHash: {}", hash.error().message));
  return *hash;
}

// Manifest numbers travel as signed 64-bit integers; a negative size or count means nothing here.
json::JsonResult<std::uint64_t> read_manifest_number(const json::Value& v) {
  auto n = json::expect_int64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  // Must come before the cast, which would turn -1 into 18446744073709551615.
  if (*n < 0)
    return json::json_fail(json::ErrorCode::InvalidValue, fmt::format("invalid value: integer `{}`, expected a count", *n));
  return static_cast<std::uint64_t>(*n);
}

json::JsonResult<std::vector<FileManifest>> read_manifests(const json::Value& v) {
  const json::Array* arr = v.as_array();
  if (!arr)
    return json::json_fail(json::ErrorCode::InvalidType,
                           fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  std::vector<FileManifest> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const json::Value& e = (*arr)[i];
    auto m = decode_file_manifest(e);
    if (!m) {
      // The entry by its position and, when it has one, its name: the reader of the error can
      // tell which of thousands of files was refused.
      json::JsonError error = std::move(m.error());
      // A refused fourth entry named a.txt gets the prefix files[3] "a.txt". The name is looked up
      // in the raw JSON value because decoding gave no manifest; an entry in array form is told by
      // position alone.
      std::string which = fmt::format("files[{}]", i);
      if (const json::Object* obj = e.as_object())
        if (const json::Value* name = obj->find("name"))
          if (const std::string* text = name->as_string()) which += fmt::format(" \"{}\"", *text);
      error.message = fmt::format("{}: {}", which, error.message);
      return std::unexpected(std::move(error));
    }
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

void write_file_manifest(std::string& out, const FileManifest& m) {
  json::Writer w(out);
  write_manifest(w, m);
}

std::string encode_file_manifest(const FileManifest& m) {
  std::string out;
  write_file_manifest(out, m);
  return out;
}

std::string encode_catalog(const Catalog& c) {
  std::string out;
  // Only a guess to save regrowth, 1984 bytes for ten files; longer names still fit because the
  // string grows.
  out.reserve(64 + c.files.size() * 192);
  json::Writer w(out);
  w.begin_object().key("transferId").string(c.transfer_id);
  w.key("files").begin_array();
  for (const FileManifest& m : c.files) write_manifest(w, m);
  w.end_array();
  // Only an empty list is left out. Empty strings inside a list are written, so each web seed
  // keeps the position of its file.
  const auto optional_list = [&](std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.key(key).begin_array();
    for (const std::string& s : list) w.string(s);
    w.end_array();
  };
  optional_list("features", c.features);
  optional_list("emptyDirs", c.empty_dirs);
  optional_list("webSeeds", c.web_seeds);
  optional_list(SKIPPED_KEY, c.skipped);
  w.end_object();
  return out;
}

void add_skip_notices(Catalog& c, const std::vector<std::string>& notices) {
  // Counting starts from the notices already held, so repeated calls share one pair of bounds.
  std::size_t bytes = 0;
  for (const std::string& notice : c.skipped) bytes += notice.size();
  for (const std::string& notice : notices) {
    // The first notice that does not fit ends the loop, even if a shorter one follows. With 65,500
    // bytes held, a 40-byte notice would make 65,540, over the 65,536 allowed, so it and the rest
    // are dropped.
    if (c.skipped.size() == MAX_SKIP_NOTICES || bytes + notice.size() > MAX_SKIP_NOTICE_BYTES) return;
    bytes += notice.size();
    c.skipped.push_back(notice);
  }
}

json::JsonResult<FileManifest> decode_file_manifest(const json::Value& v) {
  // The 5 is the number of leading fields that must be present, name to rootHash.
  auto r = json::RecordReader::open(v, "FileManifest", MANIFEST_FIELDS, 5);
  if (!r) return std::unexpected(std::move(r.error()));
  FileManifest m;
  r->text(0, m.name)
      .custom(1, m.size, read_manifest_number)
      .custom(2, m.chunk_size, read_manifest_number)
      .custom(3, m.chunk_count, read_manifest_number)
      .custom(4, m.root_hash, read_root_hash)
      .boolean(5, m.pending)
      .custom(6, m.hash_eta_ms, read_manifest_number)
      .text(7, m.rel_path);
  // The chained reads return no status of their own; finish gives the outcome, so the manifest
  // must not be used before this check.
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return m;
}

json::JsonResult<Catalog> decode_catalog(std::string_view payload) {
  return json::read_record_text(payload, [](const json::Value& v) -> json::JsonResult<Catalog> {
    // Only transferId and files are required; the three lists stay empty when their keys are
    // missing.
    auto r = json::RecordReader::open(v, "Catalog", CATALOG_FIELDS, 2);
    if (!r) return std::unexpected(std::move(r.error()));
    Catalog c;
    r->text(0, c.transfer_id)
        .custom(1, c.files, read_manifests)
        .text_list(2, c.features)
        .text_list(3, c.empty_dirs)
        .text_list(4, c.web_seeds);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    if (const json::Object* obj = v.as_object())
      if (const json::Value* notices = obj->find(SKIPPED_KEY)) {
        auto list = json::expect_string_list(*notices);
        // A missing key leaves the notices empty, but a present one that cannot be read as a list
        // of strings refuses the whole catalog.
        if (!list) return std::unexpected(std::move(list.error()));
        c.skipped = std::move(*list);
      }
    return c;
  });
}

}  // namespace quarn
