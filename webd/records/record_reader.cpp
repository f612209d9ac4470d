#include "webd/records/record_reader.hpp"

#include <limits>
#include <optional>

#include "core/json.hpp"

namespace quarn::webd::records {

namespace json = quarn::json;

std::string RecordFault::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Where a reading stopped, as a count of bytes consumed: the position names the byte after them,
// never past the body's end.
struct Fail {
  bool malformed;
  std::string description;
  std::size_t consumed;
};

RecordFault located(std::string_view body, Fail f) {
  RecordFault out{f.malformed, std::move(f.description)};
  const std::size_t n = std::min(f.consumed + 1, body.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (body[i] == '\n') {
      ++out.line;
      line_start = i + 1;
    }
  }
  out.column = n - line_start;
  return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks the value at `p` and gives the offset after it, on a stack of its own, so a value
// passed over may nest however deep (the reader's own skip stops at its depth limit). Scalars and
// keys are the reader's to check; the texts of structural faults are the reader's too.
std::expected<std::size_t, Fail> skip_any_depth(std::string_view t, std::size_t p) {
  std::vector<bool> in_object;  // the open containers, innermost last
  const auto ws = [&] {
    while (p < t.size() && is_ws(t[p])) ++p;
  };
  const auto fail = [&](std::string_view message) { return std::unexpected(Fail{true, std::string(message), p}); };
  // One string or other scalar at p, read by the reader.
  const auto scalar = [&]() -> std::optional<Fail> {
    json::Reader r(t.substr(p));
    auto done = r.skip_value();
    if (!done) return Fail{true, done.error().message, p + r.offset()};
    p += r.offset();
    return std::nullopt;
  };
  // A key and its colon, at p.
  const auto key = [&]() -> std::optional<Fail> {
    if (p >= t.size() || t[p] != '"') return Fail{true, "key must be a string", p};
    if (auto bad = scalar()) return bad;
    ws();
    if (p >= t.size() || t[p] != ':') return Fail{true, "expected `:`", p};
    ++p;
    return std::nullopt;
  };
  while (true) {
    ws();
    bool closed = false;  // the value at p was an empty container, closed already
    if (p < t.size() && (t[p] == '{' || t[p] == '[')) {
      const bool object = t[p] == '{';
      ++p;
      ws();
      if (p >= t.size()) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (t[p] == (object ? '}' : ']')) {
        ++p;
        closed = true;
      } else {
        in_object.push_back(object);
        if (!object) continue;
        if (auto bad = key()) return std::unexpected(std::move(*bad));
        continue;
      }
    }
    if (!closed) {
      if (auto bad = scalar()) return std::unexpected(std::move(*bad));
    }
    // After a value: close what ends here, up to the next member or element.
    while (true) {
      if (in_object.empty()) return p;
      ws();
      const bool object = in_object.back();
      if (p >= t.size()) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (t[p] == (object ? '}' : ']')) {
        ++p;
        in_object.pop_back();
        continue;
      }
      if (t[p] != ',') return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++p;
      ws();
      if (object) {
        if (auto bad = key()) return std::unexpected(std::move(*bad));
      } else if (p < t.size() && t[p] == ']') {
        return fail("trailing comma");
      }
      break;
    }
  }
}

class FieldReader {
 public:
  FieldReader(std::string_view body, RecordNames names, std::span<const FieldSpec> fields)
      : body_(body), names_(names), fields_(fields), reader_(body), values_(fields.size()) {}

  std::expected<std::vector<std::optional<FieldValue>>, Fail> run() {
    auto tok = reader_.peek();
    if (!tok) return malformed(tok.error());
    if (*tok == json::Token::Object) {
      if (auto r = object(); !r) return std::unexpected(std::move(r.error()));
    } else if (*tok == json::Token::Array) {
      if (auto r = array(); !r) return std::unexpected(std::move(r.error()));
    } else {
      auto found = found_here();
      if (!found) return std::unexpected(std::move(found.error()));
      return record_fault("invalid type: " + *found + ", expected " + std::string(names_.object));
    }
    if (auto end = reader_.finish(); !end) return malformed(end.error());
    return std::move(values_);
  }

 private:
  // The reader reads text only, so each of its faults is one of the text.
  std::unexpected<Fail> malformed(const json::JsonError& e, std::string_view key = {}) const {
    return std::unexpected(Fail{true, prefixed(key, e.message), at()});
  }
  std::unexpected<Fail> record_fault(std::string description, std::string_view key = {},
                                     std::optional<std::size_t> consumed = std::nullopt) const {
    return std::unexpected(Fail{false, prefixed(key, description), consumed.value_or(at())});
  }
  static std::string prefixed(std::string_view key, std::string_view text) {
    return key.empty() ? std::string(text) : std::string(key) + ": " + std::string(text);
  }

  // What the value at the reader is, for a type fault: a scalar is read (and so consumed), a
  // container is only named.
  std::expected<std::string, Fail> found_here(std::string_view key = {}) {
    auto tok = reader_.peek();
    if (!tok) return malformed(tok.error(), key);
    if (*tok == json::Token::Array) return std::string("sequence");
    if (*tok == json::Token::Object) return std::string("map");
    auto v = reader_.read_value();
    if (!v) return malformed(v.error(), key);
    return json::describe(*v);
  }

  std::expected<FieldValue, Fail> value_of(const FieldSpec& f, std::string_view key) {
    auto tok = reader_.peek();
    if (!tok) return malformed(tok.error(), key);
    switch (f.kind) {
      case FieldKind::OptText:
      case FieldKind::OptU32:
      case FieldKind::OptU64:
      case FieldKind::OptBool: return optional_of(f, key);
      case FieldKind::Text: return text(key, "a string");
      case FieldKind::Bool: {
        if (*tok != json::Token::Bool) return type_fault(key, "a boolean");
        auto v = reader_.read_value();
        if (!v) return malformed(v.error(), key);
        return *v->as_bool();
      }
      case FieldKind::TextList:
      case FieldKind::U32List: {
        if (*tok != json::Token::Array) return type_fault(key, "a sequence");
        if (auto r = reader_.begin_array(); !r) return malformed(r.error(), key);
        std::vector<std::string> texts;
        std::vector<std::uint32_t> numbers;
        while (true) {
          auto more = reader_.next_element();
          if (!more) return malformed(more.error(), key);
          if (!*more) break;
          if (f.kind == FieldKind::TextList) {
            auto t = text(key, "a string");
            if (!t) return std::unexpected(std::move(t.error()));
            texts.push_back(std::move(std::get<std::string>(*t)));
            continue;
          }
          auto etok = reader_.peek();
          if (!etok) return malformed(etok.error(), key);
          if (*etok != json::Token::Number) return type_fault(key, "u32");
          auto v = reader_.read_value();
          if (!v) return malformed(v.error(), key);
          const auto* u = v->as_uint();
          if (!u) return record_fault("invalid type: " + json::describe(*v) + ", expected u32", key);
          if (*u > std::numeric_limits<std::uint32_t>::max())
            return record_fault("invalid value: " + json::describe(*v) + ", expected u32", key);
          numbers.push_back(static_cast<std::uint32_t>(*u));
        }
        if (f.kind == FieldKind::TextList) return texts;
        return numbers;
      }
    }
    return type_fault(key, "a value");
  }

  // Null (absent), else the kind's value.
  std::expected<FieldValue, Fail> optional_of(const FieldSpec& f, std::string_view key) {
    auto tok = reader_.peek();
    if (!tok) return malformed(tok.error(), key);
    if (*tok == json::Token::Null) {
      if (auto r = reader_.read_null(); !r) return malformed(r.error(), key);
      if (f.kind == FieldKind::OptText) return std::optional<std::string>();
      if (f.kind == FieldKind::OptU32) return std::optional<std::uint32_t>();
      if (f.kind == FieldKind::OptBool) return std::optional<bool>();
      return std::optional<std::uint64_t>();
    }
    if (f.kind == FieldKind::OptBool) {
      if (*tok != json::Token::Bool) return type_fault(key, "a boolean");
      auto v = reader_.read_value();
      if (!v) return malformed(v.error(), key);
      return std::optional<bool>(*v->as_bool());
    }
    if (f.kind == FieldKind::OptText) {
      auto t = text(key, "a string");
      if (!t) return std::unexpected(std::move(t.error()));
      return std::optional<std::string>(std::move(std::get<std::string>(*t)));
    }
    const bool narrow = f.kind == FieldKind::OptU32;
    const std::string_view wanted = narrow ? "u32" : "u64";
    if (*tok != json::Token::Number) return type_fault(key, wanted);
    auto v = reader_.read_value();
    if (!v) return malformed(v.error(), key);
    const auto* u = v->as_uint();
    if (!u) {
      const bool whole = v->as_int() != nullptr;
      return record_fault(std::string(whole ? "invalid value: " : "invalid type: ") + json::describe(*v) +
                              ", expected " + std::string(wanted),
                          key);
    }
    if (!narrow) return std::optional<std::uint64_t>(*u);
    if (*u > std::numeric_limits<std::uint32_t>::max())
      return record_fault("invalid value: " + json::describe(*v) + ", expected u32", key);
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u));
  }

  std::expected<FieldValue, Fail> text(std::string_view key, std::string_view wanted) {
    auto tok = reader_.peek();
    if (!tok) return malformed(tok.error(), key);
    if (*tok != json::Token::String) return type_fault(key, wanted);
    auto s = reader_.read_string();
    if (!s) return malformed(s.error(), key);
    return std::move(*s);
  }

  std::unexpected<Fail> type_fault(std::string_view key, std::string_view wanted) {
    auto found = found_here(key);
    if (!found) return std::unexpected(std::move(found.error()));
    return record_fault("invalid type: " + *found + ", expected " + std::string(wanted), key);
  }

  std::expected<void, Fail> object() {
    if (auto r = reader_.begin_object(); !r) return malformed(r.error());
    while (true) {
      auto key = reader_.next_key();
      if (!key) return malformed(key.error());
      if (!*key) break;
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != **key) ++i;
      if (i == fields_.size()) {
        // Not this record's: checked and passed over, however deep; the reading goes on after it
        // with a reader of the rest, inside this object after a member.
        auto end = skip_any_depth(body_, at());
        if (!end) return std::unexpected(std::move(end.error()));
        base_ = *end;
        reader_ = json::Reader(body_.substr(base_));
        continue;
      }
      if (values_[i]) return record_fault("duplicate field `" + **key + "`", {}, key_end());
      auto v = value_of(fields_[i], fields_[i].key);
      if (!v) return std::unexpected(std::move(v.error()));
      values_[i] = std::move(*v);
    }
    // Reported at the closing brace.
    const std::size_t closing = at() - 1;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required && !values_[i])
        return record_fault("missing field `" + std::string(fields_[i].key) + "`", {}, closing);
    return {};
  }

  std::expected<void, Fail> array() {
    if (auto r = reader_.begin_array(); !r) return malformed(r.error());
    std::size_t given = 0;
    while (true) {
      auto more = reader_.next_element();
      if (!more) return malformed(more.error());
      if (!*more) break;
      if (given == fields_.size())
        return std::unexpected(Fail{true, "trailing characters", at()});
      auto v = value_of(fields_[given], {});
      if (!v) return std::unexpected(std::move(v.error()));
      values_[given++] = std::move(*v);
    }
    const std::size_t closing = at() - 1;
    for (std::size_t i = given; i < fields_.size(); ++i)
      if (fields_[i].required)
        return record_fault("invalid length " + std::to_string(i) + ", expected " + std::string(names_.length), {},
                            closing);
    return {};
  }

  // The end of the key just read: before its colon and any white space around that.
  std::size_t key_end() const {
    std::size_t j = at();
    while (j > 0 && body_[j - 1] != ':') --j;
    if (j > 0) --j;
    while (j > 0 && is_ws(body_[j - 1])) --j;
    return j;
  }

  // Where the reader is in the whole body.
  std::size_t at() const { return base_ + reader_.offset(); }

  std::string_view body_;
  std::size_t base_ = 0;  // the reader reads the body from here on
  RecordNames names_;
  std::span<const FieldSpec> fields_;
  json::Reader reader_;
  std::vector<std::optional<FieldValue>> values_;
};

}  // namespace

std::expected<std::vector<std::optional<FieldValue>>, RecordFault> read_fields(std::string_view body,
                                                                               RecordNames names,
                                                                               std::span<const FieldSpec> fields) {
  FieldReader reader(body, names, fields);
  auto out = reader.run();
  if (!out) return std::unexpected(located(body, std::move(out.error())));
  return std::move(*out);
}

}  // namespace quarn::webd::records
