/*
 * Turns the settings record into JSON and back, and loads, saves and updates it in the user's
 * configuration folder. One table of field names and member pointers drives parsing, writing,
 * comparing, copying and patching, so these agree on names and types. The user file is decoded
 * field by field, keeping what fits, and then migrated; machine defaults are parsed strictly and
 * count only when there is no user file. Updates run through the shared JSON file helper, while a
 * plain save replaces the whole document.
 */
#include "core/settings/settings.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json_writer.hpp"
#include "core/local_file.hpp"
#include "core/sealed.hpp"
#include "core/shared_json_file.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "core/version.hpp"
#include "platform/machine_dirs.hpp"

namespace quarn {

namespace {

namespace fs = std::filesystem;

using FieldRef = std::variant<std::optional<std::uint32_t> AppSettings::*, std::optional<std::uint64_t> AppSettings::*,
                              std::optional<double> AppSettings::*, std::optional<bool> AppSettings::*,
                              std::optional<std::string> AppSettings::*,
                              std::optional<std::vector<std::string>> AppSettings::*,
                              std::optional<json::Value> AppSettings::*>;

// Ties a JSON name to a member pointer. The variant remembers the member's type, so std::visit can
// run typed code for a field picked at run time.
struct Field {
  std::string_view key;
  FieldRef member;
};

#define QUARN_FIELD(name) Field{#name, &AppSettings::name}
// The order matters: the array form is read by position, and documents and lists of changed keys
// follow it. Inserting or moving an entry changes what existing array-form documents mean. The
// macro takes the key from the member's name, so renaming a member also renames it in stored
// files.
constexpr std::array<Field, 43> FIELDS{{
    QUARN_FIELD(settings_rev),        QUARN_FIELD(language),          QUARN_FIELD(signal),
    QUARN_FIELD(transport),           QUARN_FIELD(cipher),            QUARN_FIELD(relay),
    QUARN_FIELD(no_fallback),         QUARN_FIELD(allow_fanout),      QUARN_FIELD(web_seed_s3),
    QUARN_FIELD(force_turn),          QUARN_FIELD(multiconnect),      QUARN_FIELD(selected_ifaces),
    QUARN_FIELD(bandwidth_mbps),      QUARN_FIELD(compress_codec),    QUARN_FIELD(compress_level),
    QUARN_FIELD(dark_mode),           QUARN_FIELD(theme),             QUARN_FIELD(speed_units),
    QUARN_FIELD(storage_units),       QUARN_FIELD(resume_on_start),   QUARN_FIELD(show_start_page),
    QUARN_FIELD(auto_update),         QUARN_FIELD(tag_enabled),       QUARN_FIELD(gen_words),
    QUARN_FIELD(share_usage),         QUARN_FIELD(share_diagnostics), QUARN_FIELD(diagnostics_enabled),
    QUARN_FIELD(security_profile),    QUARN_FIELD(enforce_verification), QUARN_FIELD(out_dir),
    QUARN_FIELD(cloud_dest_dir),      QUARN_FIELD(cloud_quic),        QUARN_FIELD(cloud_http_mode),
    QUARN_FIELD(s3_dest_dir),         QUARN_FIELD(s3_parallelism),    QUARN_FIELD(s3_multipath),
    QUARN_FIELD(s3_ifaces),           QUARN_FIELD(speedtest_server),  QUARN_FIELD(speedtest_transport),
    QUARN_FIELD(speedtest_streams),   QUARN_FIELD(speedtest_secs),    QUARN_FIELD(speedtest_multiconnect),
    QUARN_FIELD(hw_bench),
}};
#undef QUARN_FIELD

// Derived at compile time, so the names given to the JSON reader cannot drift from the table.
constexpr std::array<std::string_view, FIELDS.size()> KEYS = [] {
  std::array<std::string_view, FIELDS.size()> keys{};
  for (std::size_t i = 0; i < FIELDS.size(); ++i) keys[i] = FIELDS[i].key;
  return keys;
}();

// ---------------------------------------------------------------------------------------------------
// Values into fields

template <class T>
json::JsonResult<T> convert(const json::Value& v) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // The limit passed here is what lets the cast below keep the full value.
    auto u = json::expect_uint(v, std::numeric_limits<std::uint32_t>::max(), 32);
    if (!u) return std::unexpected(std::move(u.error()));
    return static_cast<std::uint32_t>(*u);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return json::expect_uint(v, std::numeric_limits<std::uint64_t>::max(), 64);
  } else if constexpr (std::is_same_v<T, double>) {
    // A whole number such as 5 may arrive as an integer, so all three number forms are accepted.
    // Integers beyond 2^53 may be rounded.
    if (const double* d = v.as_double()) return *d;
    if (const std::uint64_t* u = v.as_uint()) return static_cast<double>(*u);
    if (const std::int64_t* i = v.as_int()) return static_cast<double>(*i);
    return json::json_fail(json::ErrorCode::InvalidType,
                           fmt::format("invalid type: {}, expected f64", json::describe(v)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::expect_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::expect_string(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return json::expect_string_list(v);
  } else {
    // A field type added to FieldRef without a branch above stops the build here.
    static_assert(std::is_same_v<T, json::Value>);
    return v;
  }
}

// Null leaves the field unset; any other value must fit the field's type.
json::JsonResult<void> set_field(AppSettings& s, const Field& field, const json::Value& v) {
  // The field is assigned only after its value has converted, so a failure leaves the record as it
  // was. The keeping decoder relies on this.
  return std::visit(
      [&](auto member) -> json::JsonResult<void> {
        using T = typename std::remove_reference_t<decltype(s.*member)>::value_type;
        if (v.is_null()) return {};
        auto converted = convert<T>(v);
        if (!converted) return std::unexpected(std::move(converted.error()));
        s.*member = std::move(*converted);
        return {};
      },
      field.member);
}

// The match is exact, and the pointer refers to the static table, so callers may keep it.
const Field* find_field(std::string_view key) {
  for (const Field& f : FIELDS)
    if (f.key == key) return &f;
  return nullptr;
}

// Members in the tree's (ascending byte) order; unknown names are ignored.
json::JsonResult<AppSettings> settings_from_object(const json::Object& obj) {
  AppSettings s;
  for (const json::Member& m : obj) {
    const Field* f = find_field(m.key);
    if (!f) continue;
    // The first value that does not fit rejects the whole record.
    if (auto r = set_field(s, *f, m.value); !r) return std::unexpected(std::move(r.error()));
  }
  return s;
}

// Object form by name, array form by position.
json::JsonResult<AppSettings> settings_from_value(const json::Value& v) {
  if (const json::Object* obj = v.as_object()) return settings_from_object(*obj);
  if (const json::Array* arr = v.as_array()) {
    AppSettings s;
    // A shorter array is fine and leaves the later fields unset: two elements fill settings_rev
    // and language. More than 43 elements is an error, as the extra ones have no field.
    if (arr->size() > FIELDS.size())
      return json::json_fail(json::ErrorCode::InvalidLength,
                             fmt::format("invalid length {}, expected fewer elements in array", arr->size()));
    for (std::size_t i = 0; i < arr->size(); ++i)
      if (auto r = set_field(s, FIELDS[i], (*arr)[i]); !r) return std::unexpected(std::move(r.error()));
    return s;
  }
  return json::json_fail(json::ErrorCode::InvalidType,
                         fmt::format("invalid type: {}, expected struct AppSettings", json::describe(v)));
}

// Object form by name, array form by position; a value that does not fit its field leaves that
// field alone unset and is named among the faults.
json::JsonResult<Decoded<AppSettings>> settings_from_value_keeping(const json::Value& v) {
  // Only misfitting values are forgiven. A document that is neither object nor array, or an array
  // that is too long, still fails as a whole.
  Decoded<AppSettings> out;
  const auto take = [&](const Field& field, const json::Value& value) {
    if (!set_field(out.value, field, value)) out.faults.emplace_back(field.key);
  };
  if (const json::Object* obj = v.as_object()) {
    for (const json::Member& m : *obj)
      if (const Field* f = find_field(m.key)) take(*f, m.value);
    return out;
  }
  if (const json::Array* arr = v.as_array()) {
    if (arr->size() > FIELDS.size())
      return json::json_fail(json::ErrorCode::InvalidLength,
                             fmt::format("invalid length {}, expected fewer elements in array", arr->size()));
    for (std::size_t i = 0; i < arr->size(); ++i) take(FIELDS[i], (*arr)[i]);
    return out;
  }
  return json::json_fail(json::ErrorCode::InvalidType,
                         fmt::format("invalid type: {}, expected struct AppSettings", json::describe(v)));
}

json::ReadOptions settings_read_options() {
  // Unknown members are checked and passed over without being built.
  json::ReadOptions options;
  // A repeated member fails the parse, so neither of its values is silently preferred.
  options.duplicates = json::Duplicates::Fail;
  options.top_level_keys = std::span<const std::string_view>(KEYS);
  return options;
}

// Migration is part of decoding, so plain reads and updates both start from migrated values.
// Faults found by the keeping parser are passed on with the record.
SharedDecoder<AppSettings> user_file_decoder() {
  return [](std::string_view text) -> json::JsonResult<Decoded<AppSettings>> {
    auto parsed = parse_app_settings_keeping(text);
    if (parsed) migrate_settings(parsed->value);
    return parsed;
  };
}

// ---------------------------------------------------------------------------------------------------
// Writing

// Indented: every member or element on its own line, two spaces per level, "key": value.
// Compact: no white space at all. Doubles keep ".0" when whole below 1e16 and take exponent form
// from 1e16 up or below 1e-5 ("1e16", "1.5e-7").
class DocWriter {
 public:
  // The writer appends to out_, so out_ must stay declared before w_ to be constructed first.
  explicit DocWriter(bool pretty) : w_(out_, {.indent = pretty ? 2 : -1, .doubles = json::DoubleForm::PositionalWide}) {
    out_.reserve(128);
  }

  void record(const AppSettings& s) {
    w_.begin_object();
    for (const Field& f : FIELDS) {
      std::visit(
          [&](auto member) {
            const auto& slot = s.*member;
            // An unset field is left out rather than written as null, so the document holds only
            // what was set.
            if (!slot) return;
            w_.key(f.key);
            scalar(*slot);
          },
          f.member);
    }
    w_.end_object();
  }

  // Moves the text out, so it is called once, after record has closed the object.
  std::string take() { return std::move(out_); }

 private:
  // One overload for each type in FieldRef; the field's static type picks the overload inside the
  // visit.
  void scalar(std::uint32_t v) { w_.integer(v); }
  void scalar(std::uint64_t v) { w_.integer(v); }
  void scalar(double v) { w_.number(v); }
  void scalar(bool v) { w_.boolean(v); }
  void scalar(const std::string& v) { w_.string(v); }
  void scalar(const std::vector<std::string>& list) {
    w_.begin_array();
    for (const std::string& v : list) w_.string(v);
    w_.end_array();
  }
  void scalar(const json::Value& v) { w_.value(v); }

  std::string out_;
  json::Writer w_;
};

AppSettings migrated(AppSettings s) {
  migrate_settings(s);
  return s;
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// Whether `dir` lies strictly below one of the roots (compared in their normalized forms).
bool inside_program_files(const fs::path& dir, const std::vector<std::string>& roots) {
  const std::string d = normalize_folder_text(path_text(dir));
  for (const std::string& root : roots) {
    const std::string p = normalize_folder_text(root);
    // A root made only of separators normalizes to nothing and would otherwise match any folder
    // that begins with a separator.
    if (p.empty()) continue;
    // The separator test stops matches on half a name: with root "c:\program files", the folder
    // "c:\program files (x86)\app" has a space at position 16 and is rejected. The root folder
    // itself fails the length test.
    if (d.size() > p.size() && d.starts_with(p) && d[p.size()] == '\\') return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> app_settings_keys() { return KEYS; }

// The strict form, used for machine defaults: one wrong value fails the document, where
// parse_app_settings_keeping would drop only that field.
json::JsonResult<AppSettings> parse_app_settings(std::string_view bytes) {
  auto doc = json::parse(bytes, settings_read_options());
  if (!doc) return std::unexpected(std::move(doc.error()));
  return settings_from_value(*doc);
}

json::JsonResult<Decoded<AppSettings>> parse_app_settings_keeping(std::string_view bytes) {
  auto doc = json::parse(bytes, settings_read_options());
  if (!doc) return std::unexpected(std::move(doc.error()));
  return settings_from_value_keeping(*doc);
}

void migrate_settings(AppSettings& s) {
  // Replaced whatever the revision is, so a record that still names the old address is corrected
  // each time it is decoded.
  if (s.signal && *s.signal == LEGACY_SIGNAL_URL) s.signal = std::string(DEFAULT_SIGNAL_URL);
  // Taken before the revision is stamped below, because both later steps depend on the old value.
  // A record without a revision loses a cloud_http_mode of "auto", while one at revision 1 keeps
  // it.
  const bool before_first_rev = !s.settings_rev || *s.settings_rev == 0;
  if (before_first_rev && s.cloud_http_mode && *s.cloud_http_mode == "auto") s.cloud_http_mode.reset();
  if (before_first_rev) s.settings_rev = CURRENT_SETTINGS_REV;
}

Result<std::optional<AppSettings>> read_user_settings() {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The factory only supplies a value for a missing file; that value is dropped below, so callers
  // can tell no file from a file with nothing set.
  auto read = read_shared_json<AppSettings>(*dir / SETTINGS_FILE_NAME, user_file_decoder(), [] { return AppSettings{}; });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->present) return std::optional<AppSettings>();
  return std::optional<AppSettings>(std::move(read->value));
}

MachineSources system_machine_sources() {
  MachineSources m;
  m.shared_dir = platform::machine_defaults_dir();
  m.program_path = platform::current_program_path();
  m.program_files_roots = platform::program_files_roots();
  return m;
}

AppSettings load_settings() { return load_settings(system_machine_sources()); }

AppSettings load_settings(const MachineSources& sources) {
  auto user = read_user_settings();
  // A failed read, for instance of a locked profile, gives an entirely unset record. Machine
  // defaults are not consulted, because they stand in only for a file that does not exist.
  if (!user) return AppSettings{};
  if (*user) return std::move(**user);
  return machine_or_empty_settings(sources);
}

// The first source that reads and parses wins, and sources are not merged. The shared folder comes
// first; the program's own folder counts only when it lies below a program files root. Even the
// empty fallback is migrated, so it carries a revision number.
AppSettings machine_or_empty_settings(const MachineSources& sources) {
  if (sources.shared_dir)
    if (auto d = read_machine_defaults(*sources.shared_dir)) return migrated(std::move(*d));

  if (sources.program_path) {
    const fs::path dir = sources.program_path->parent_path();
    if (!dir.empty() && inside_program_files(dir, sources.program_files_roots))
      if (auto d = read_machine_defaults(dir)) return migrated(std::move(*d));
  }
  return migrated(AppSettings{});
}

// A missing, unreadable or invalid file all give none, which sends the caller to its next source.
// The record is returned unmigrated; machine_or_empty_settings migrates it.
std::optional<AppSettings> read_machine_defaults(const fs::path& folder) {
  auto bytes = read_whole_file(folder / MACHINE_DEFAULTS_FILE_NAME);
  if (!bytes) return std::nullopt;
  auto parsed = parse_app_settings(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Makes folder texts comparable: "C:/Program Files/" becomes "c:\program files". Only ASCII
// letters are lowered, other bytes stay as they are, and a text of separators alone becomes empty.
std::string normalize_folder_text(std::string_view folder) {
  std::string out(folder);
  for (char& c : out) {
    if (c == '/') c = '\\';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string format_settings_document(const AppSettings& s) {
  DocWriter w(true);
  w.record(s);
  return w.take();
}

std::string encode_app_settings(const AppSettings& s) {
  DocWriter w(false);
  w.record(s);
  return w.take();
}

Result<void> save_settings_checked(const AppSettings& s) {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string doc = format_settings_document(s);
  // Fields unset in the record are absent from the new file, since nothing is merged from the old
  // one. The profile metadata is written only after this succeeds, so it does not name a server
  // that was not saved.
  if (auto r = write_sealed_file(*dir / SETTINGS_FILE_NAME, doc); !r) return r;
  if (s.signal && !s.signal->empty()) save_profile_meta(*s.signal);
  return {};
}

void save_settings(const AppSettings& s) { (void)save_settings_checked(s); }

// Set against unset counts as a change. The views point at the static table, so they outlive both
// records.
std::vector<std::string_view> changed_settings_keys(const AppSettings& before, const AppSettings& after) {
  std::vector<std::string_view> keys;
  for (const Field& f : FIELDS)
    std::visit([&](auto member) { if (before.*member != after.*member) keys.push_back(f.key); }, f.member);
  return keys;
}

// Unset values are copied too, so a field cleared in the source is cleared in the target. Together
// with changed_settings_keys this carries one record's edits over to another and leaves its other
// fields alone. Unknown names are skipped.
void copy_settings_keys(AppSettings& to, const AppSettings& from, std::span<const std::string_view> keys) {
  for (const std::string_view key : keys)
    if (const Field* f = find_field(key)) std::visit([&](auto member) { to.*member = from.*member; }, f->member);
}

Result<AppSettings> update_user_settings(const std::function<Result<void>(AppSettings&)>& change) {
  return update_user_settings(change, system_machine_sources());
}

Result<AppSettings> update_user_settings(const std::function<Result<void>(AppSettings&)>& change,
                                         const MachineSources& sources) {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const SharedEncoder<AppSettings> encode = [](const AppSettings& s) { return format_settings_document(s); };
  // Without a user file the machine defaults are where the first change starts from.
  const std::function<AppSettings()> fresh = [&sources] { return machine_or_empty_settings(sources); };
  // Captures the caller's function by reference, as the factory above does with the sources, so
  // neither may be kept beyond this call.
  const std::function<Result<bool>(AppSettings&, bool)> step = [&change](AppSettings& s, bool present) -> Result<bool> {
    // Copied after decoding and migration, so the comparison below sees only what the caller's
    // function changed.
    const AppSettings before = s;
    if (auto r = change(s); !r) return std::unexpected(std::move(r.error()));
    // Without a user file the result counts as new even if the function changed nothing, because
    // the starting values came from machine defaults. An error from the function ends the update
    // instead.
    return !present || s != before;
  };
  auto updated = update_shared_json<AppSettings>(*dir / SETTINGS_FILE_NAME, user_file_decoder(), encode, fresh, step);
  if (!updated) return updated;
  if (updated->signal && !updated->signal->empty()) save_profile_meta(*updated->signal);
  return updated;
}

// Strict like the file parser, but for an object already parsed: the first misfit fails, unknown
// names are ignored, and no migration runs.
Result<AppSettings> settings_from_json_object(const json::Object& object) {
  auto s = settings_from_object(object);
  if (!s) return std::unexpected(quarn::Error(s.error()));
  return std::move(*s);
}

json::Object settings_to_json_object(const AppSettings& s) {
  json::Object obj;
  for (const Field& f : FIELDS) {
    std::visit(
        [&](auto member) {
          const auto& slot = s.*member;
          if (!slot) return;
          using T = std::remove_cvref_t<decltype(*slot)>;
          // A list has to be built into a JSON array element by element; the other field types
          // become a value directly.
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            json::Array a;
            for (const std::string& t : *slot) a.emplace_back(t);
            obj.set(std::string(f.key), json::Value(std::move(a)));
          } else {
            obj.set(std::string(f.key), json::Value(*slot));
          }
        },
        f.member);
  }
  return obj;
}

// The patch is laid over the record's JSON form and the result decoded again, so patched values
// meet the same type checks as a file. The record is a copy, so a rejected patch leaves the
// caller's own untouched.
Result<AppSettings> apply_settings_patch(AppSettings record, const json::Value& patch) {
  const json::Object* members = patch.as_object();
  if (!members) return fail(ErrorKind::Invalid, "the settings patch must be a JSON object");
  json::Object merged = settings_to_json_object(record);
  // The object keeps its members in byte order of the keys, so they are laid over in that order.
  for (const json::Member& m : *members) {
    // Null means no change, so a patch cannot unset a field: {"signal": null, "cloud_http_mode":
    // "auto"} keeps the signal and sets the mode.
    if (m.value.is_null()) continue;
    merged.set(m.key, m.value);
  }
  // One misfitting value rejects the whole patch, while names that match no field are dropped
  // here.
  auto decoded = settings_from_object(merged);
  if (!decoded) return fail(ErrorKind::Invalid, "settings: " + decoded.error().text());
  return std::move(*decoded);
}

}  // namespace quarn
