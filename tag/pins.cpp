/*
 * Keeps the public key pinned to each tag in one JSON file, indexed by pin_key. Apart from the
 * whole-file save, changes go through change_pins, which reads, edits and writes as one step.
 * Lookups read the file again on each call and use the same tolerant decoder as the changes. The
 * path is also worked out anew each time, so an altered override takes effect on the next call.
 */
#include "tag/pins.hpp"

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/sealed.hpp"
#include "core/shared_json_file.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn::tag {

namespace fs = std::filesystem;

namespace {

std::int64_t now_seconds() {
  const auto now = unix_now_seconds();
  // The clock's count is unsigned, and a value above INT64_MAX could turn negative in the cast, so
  // it is capped first.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(now, static_cast<std::uint64_t>(INT64_MAX)));
}

json::JsonResult<Pin> read_pin(const json::Value& v) {
  static constexpr std::string_view F[] = {"pubkey", "verified", "first_seen", "last_verified"};
  auto r = json::RecordReader::open(v, "Pin", F, 4);
  if (!r) return std::unexpected(std::move(r.error()));
  Pin p;
  // The numbers are positions in F, so reordering the names there means renumbering these calls.
  r->text(0, p.pubkey).boolean(1, p.verified).int64(2, p.first_seen).int64(3, p.last_verified);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return p;
}

json::JsonResult<std::map<std::string, Pin>> read_pins(const json::Value& v) {
  const auto* obj = v.as_object();
  if (!obj) return json::json_fail(json::ErrorCode::InvalidType, "invalid type: " + json::describe(v) + ", expected a map");
  std::map<std::string, Pin> out;
  for (const auto& member : *obj) {
    // One pin that does not fit fails the whole map here; the part-by-part reading in
    // decode_pins_keeping is what drops it alone.
    auto pin = read_pin(member.value);
    if (!pin) return std::unexpected(std::move(pin.error()));
    out.emplace(member.key, std::move(*pin));
  }
  return out;
}

json::JsonResult<PinFile> read_pin_file(const json::Value& v) {
  static constexpr std::string_view F[] = {"version", "pins"};
  auto r = json::RecordReader::open(v, "PinFile", F, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  PinFile f;
  r->int64(0, f.version).custom(1, f.pins, read_pins);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return f;
}

// A pin file read part by part: a pin that does not fit, or a version that is no number, falls
// back alone (the pin is dropped, the version is 1); only text that is no pin file at all fails.
json::JsonResult<Decoded<PinFile>> decode_pins_keeping(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The strict reading comes first, and when it succeeds there are no faults to list. Only a
  // document it refuses is walked member by member.
  auto whole = read_pin_file(*doc);
  if (whole) return Decoded<PinFile>{std::move(*whole), {}};
  const json::Object* obj = doc->as_object();
  if (!obj) return std::unexpected(std::move(whole.error()));
  Decoded<PinFile> out;
  if (const json::Value* version = obj->find("version")) {
    if (auto n = json::expect_int64(*version)) out.value.version = *n;
    else out.faults.emplace_back("version");
  } else {
    out.faults.emplace_back("version");
  }
  // A missing "pins" leaves the map empty without a fault, whereas one that is not an object is
  // listed as a fault. With a good "ann" and the number 7 under "bob", "ann" is kept and
  // "pins.bob" is listed.
  if (const json::Value* pins = obj->find("pins")) {
    if (const json::Object* each = pins->as_object()) {
      for (const json::Member& m : *each) {
        if (auto pin = read_pin(m.value)) out.value.pins.emplace(m.key, std::move(*pin));
        else out.faults.push_back("pins." + m.key);
      }
    } else {
      out.faults.emplace_back("pins");
    }
  }
  return out;
}

const SharedDecoder<PinFile>& pin_decoder() {
  static const SharedDecoder<PinFile> d = decode_pins_keeping;
  return d;
}

// One read-modify-write under the file's lock. `change` edits the pins and says whether anything
// changed; nothing is written when it did not.
template <class Change>
Result<void> change_pins(Change change, SharedStep* failed_at = nullptr) {
  auto path = tag_pins_path();
  // This return comes before failed_at is touched, so a caller that passes it has to rule out a
  // missing path beforehand.
  if (!path) return std::unexpected(std::move(path.error()));
  const SharedEncoder<PinFile> encode = encode_pin_file;
  const std::function<Result<bool>(PinFile&, bool)> step = [&change](PinFile& file, bool) -> Result<bool> {
    return change(file);
  };
  auto done = update_shared_json<PinFile>(*path, pin_decoder(), encode, empty_record<PinFile>(), step, failed_at);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

Result<fs::path> tag_pins_path() {
  if (auto over = env_utf8("QUARN_TAG_PINS_PATH")) {
    // An override of nothing but white space counts as unset and falls through to the
    // configuration folder.
    const auto path = trim_white_space(*over);
    if (!path.empty()) return fs::path(std::string(path));
  }
  auto dir = user_config_dir();
  if (!dir) return fail(ErrorKind::Io, "no configuration folder for the tag pins: " + dir.error().message);
  return *dir / "tag_pins.json";
}

Result<PinFile> decode_pin_file() {
  auto path = tag_pins_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto read = read_shared_json<PinFile>(*path, pin_decoder(), empty_record<PinFile>());
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->value);
}

// Strict, unlike decode_pin_file: a single pin that does not fit fails the whole text.
json::JsonResult<PinFile> decode_pin_text(std::string_view text) {
  return json::read_record_text(text, read_pin_file);
}

std::string encode_pin_file(const PinFile& file) {
  std::string out;
  json::Writer w(out, json::WriteOptions{.indent = 2});
  w.begin_object().key("version").integer(file.version).key("pins").begin_object();
  // The map iterates in key order, so equal pins give the same text whatever order they were added
  // in.
  for (const auto& [key, pin] : file.pins) {
    w.key(key).begin_object();
    w.key("pubkey").string(pin.pubkey).key("verified").boolean(pin.verified);
    w.key("first_seen").integer(pin.first_seen).key("last_verified").integer(pin.last_verified);
    w.end_object();
  }
  w.end_object().end_object();
  return out;
}

Result<void> save_pin_file(const PinFile& file) {
  auto path = tag_pins_path();
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  return write_sealed_file(*path, encode_pin_file(file));
}

// Reads and writes must both use this key, or a pin could be stored under one spelling and sought
// under another. A tag that normalize_tag refuses still gets a stable key: trimmed, leading "@"
// signs removed and ASCII letters lowered, so "@@Foo" would become "foo".
std::string pin_key(std::string_view tag) {
  if (auto canonical = normalize_tag(tag)) return std::move(*canonical);
  std::string_view s = trim_white_space(tag);
  while (s.starts_with('@')) s.remove_prefix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An unreadable file and a tag without a pin both give nullopt, so the caller cannot tell them
// apart.
std::optional<Pin> tag_pin(std::string_view tag) {
  auto file = decode_pin_file();
  if (!file) return std::nullopt;
  const auto it = file->pins.find(pin_key(tag));
  if (it == file->pins.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Pin>> list_tag_pins() {
  auto file = decode_pin_file();
  if (!file) return {};
  return {file->pins.begin(), file->pins.end()};
}

Result<void> record_verified_pin(std::string_view tag, std::string_view pubkey) {
  return change_pins([key = pin_key(tag), pubkey](PinFile& file) {
    const auto now = now_seconds();
    auto [it, inserted] = file.pins.try_emplace(key);
    Pin& pin = it->second;
    // A new or different key starts the pin over. With a pin first seen at 100 and a check at 500,
    // the same key keeps first_seen 100 and moves last_verified to 500, while another key sets
    // both to 500.
    if (inserted || pin.pubkey != pubkey) pin = Pin{std::string(pubkey), true, now, now};
    pin.verified = true;
    pin.last_verified = now;
    return true;
  });
}

Result<void> record_tag_pin(std::string_view tag, std::string_view pubkey, bool verified) {
  return change_pins([key = pin_key(tag), pubkey, verified](PinFile& file) {
    const auto now = now_seconds();
    auto it = file.pins.find(key);
    if (it == file.pins.end()) {
      // A last_verified of 0 marks a pin that was seen but not verified.
      file.pins.emplace(key, Pin{std::string(pubkey), verified, now, verified ? now : 0});
      return true;
    }
    // An existing pin is never replaced here: an unverified sighting changes nothing, and neither
    // does a verified one with a different key. Replacing the key is left to record_verified_pin.
    if (!verified || it->second.pubkey != pubkey) return false;
    it->second.verified = true;
    it->second.last_verified = now;
    return true;
  });
}

Result<void> forget_pin(std::string_view tag) {
  // The erase count doubles as the changed flag, so forgetting a tag that has no pin writes
  // nothing.
  return change_pins([key = pin_key(tag)](PinFile& file) { return file.pins.erase(key) > 0; });
}

Result<Forgotten> forget_tag_pin(std::string_view tag) {
  // Checked first because change_pins would return a path failure with failed_at still at Write,
  // and it would then come out as an error instead of Unloadable.
  if (!tag_pins_path()) return Forgotten::Unloadable;
  bool removed = false;
  SharedStep failed_at = SharedStep::Write;
  auto done = change_pins(
      [&removed, key = pin_key(tag)](PinFile& file) {
        // change_pins reports only success or failure, so whether a pin was there is carried out
        // through `removed`.
        removed = file.pins.erase(key) > 0;
        return removed;
      },
      &failed_at);
  if (!done) {
    if (failed_at == SharedStep::Read) return Forgotten::Unloadable;
    return std::unexpected(std::move(done.error()));
  }
  return removed ? Forgotten::Removed : Forgotten::NoPin;
}

}  // namespace quarn::tag
