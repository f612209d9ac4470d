#include "s3/multipart.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn::s3 {

namespace {

ErrorKind kind_of_status(unsigned status) {
  switch (status) {
    case 404: return ErrorKind::NotFound;
    case 401: case 403: return ErrorKind::Auth;
    case 400: case 411: case 416: return ErrorKind::Invalid;
    case 409: return ErrorKind::Conflict;
    default: return ErrorKind::Other;
  }
}

std::string u128_decimal(u128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return out;
}

// Plain decimal digits only: JSON forbids a sign or leading zeros anyway, and a fraction or an
// exponent is not a time.
std::optional<u128> parse_u128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr u128 max = ~u128(0);
  u128 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// An optional "+", then digits only, within 32 bits.
std::optional<std::uint32_t> parse_part_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::uint64_t part_size_for(std::uint64_t size) {
  std::uint64_t steps = 1;
  // ceil(size / (steps * STEP)) <= MAX_PARTS  <=>  size <= steps * STEP * MAX_PARTS
  const std::uint64_t per_step = PART_SIZE_STEP * MAX_PARTS;
  if (size > per_step) steps = size / per_step + (size % per_step != 0);
  return steps * PART_SIZE_STEP;
}

std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size) {
  return size / part_size + (size % part_size != 0);
}

// --- journal ------------------------------------------------------------------------------------

std::string journal_file_name(std::string_view profile_id, std::string_view key) {
  return fmt::format("{}.json", sha256_hex(fmt::format("{}|{}", profile_id, key)));
}

std::optional<std::filesystem::path> journal_path(const Profile& profile, std::string_view key) {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  auto folder = *dir / "s3_multipart";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return folder / journal_file_name(profile.id, key);
}

std::string encode_journal(const MpJournal& r) {
  return fmt::format(R"({{"v":{},"endpoint":{},"bucket":{},"key":{},"upload_id":{},"size":{},"part_size":{},)"
                     R"("mtime_ns":{},"path":{}}})",
                     r.v, json::quote(r.endpoint), json::quote(r.bucket), json::quote(r.key),
                     json::quote(r.upload_id), r.size, r.part_size, u128_decimal(r.mtime_ns), json::quote(r.path));
}

std::optional<MpJournal> decode_journal(std::string_view text) {
  json::Reader in(text);
  if (!in.begin_object()) return std::nullopt;
  MpJournal r;
  constexpr std::array<std::string_view, 9> names{"v",    "endpoint",  "bucket",   "key", "upload_id",
                                                  "size", "part_size", "mtime_ns", "path"};
  std::array<bool, 9> seen{};
  std::string* texts[] = {nullptr, &r.endpoint, &r.bucket, &r.key, &r.upload_id};
  while (true) {
    auto key = in.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    std::size_t i = 0;
    while (i < names.size() && names[i] != **key) ++i;
    if (i == names.size()) {
      if (!in.skip_value()) return std::nullopt;
      continue;
    }
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    if (i == 7) {
      auto tok = in.peek();
      if (!tok || *tok != json::Token::Number) return std::nullopt;
      const std::size_t start = in.offset();
      if (!in.skip_value()) return std::nullopt;
      auto n = parse_u128(text.substr(start, in.offset() - start));
      if (!n) return std::nullopt;
      r.mtime_ns = *n;
      continue;
    }
    auto value = in.read_value();
    if (!value) return std::nullopt;
    if ((i >= 1 && i <= 4) || i == 8) {
      const std::string* s = value->as_string();
      if (!s) return std::nullopt;
      *(i == 8 ? &r.path : texts[i]) = *s;
      continue;
    }
    const std::uint64_t* u = value->as_uint();
    if (!u) return std::nullopt;
    if (i == 0) {
      if (*u > 0xffffffffu) return std::nullopt;
      r.v = static_cast<std::uint32_t>(*u);
    } else {
      (i == 5 ? r.size : r.part_size) = *u;
    }
  }
  if (!in.finish()) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i)
    if (!seen[i]) return std::nullopt;
  return r;
}

std::optional<MpJournal> load_journal(const std::filesystem::path& path) {
  auto text = read_sealed_file(path);
  if (!text || !*text) return std::nullopt;
  return decode_journal(**text);
}

Result<void> write_journal(const std::filesystem::path& path, const MpJournal& record) {
  if (auto w = write_sealed_file(path, encode_journal(record)); !w) return std::unexpected(w.error().context("write journal"));
  return {};
}

void remove_journal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool journal_matches(const MpJournal& record, std::string_view canonical_path, std::uint64_t size,
                     std::uint64_t part_size, u128 mtime_ns) {
  return !record.path.empty() && record.path == canonical_path && record.size == size &&
         record.part_size == part_size && record.mtime_ns != 0 && record.mtime_ns == mtime_ns;
}

u128 file_mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return u128(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) * 1'000'000'000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// --- replies ------------------------------------------------------------------------------------

boost::asio::awaitable<Result<std::string>> checked_text(std::string label, http::StreamResponse& reply) {
  auto body = co_await reply.read_all();
  if (!body) co_return std::unexpected(body.error().context(fmt::format("{} body", label)));
  if (reply.status < 200 || reply.status > 299)
    co_return fail(kind_of_status(reply.status), fmt::format("{} failed: {} {}", label, http::status_text(reply.status),
                                                             trim_white_space(*body)));
  co_return std::move(*body);
}

std::optional<std::string> xml_tag(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

std::optional<std::string> read_list_parts_page(std::string_view page, ListedParts& parts) {
  constexpr std::string_view open = "<Part>", close = "</Part>";
  for (std::size_t at = 0;;) {
    const auto start = page.find(open, at);
    if (start == std::string_view::npos) break;
    const auto end = page.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    const auto block = page.substr(start + open.size(), end - start - open.size());
    at = end + close.size();
    auto number_text = xml_tag(block, "PartNumber");
    auto etag = xml_tag(block, "ETag");
    if (!number_text || !etag) continue;
    auto number = parse_part_number(*number_text);
    if (!number) continue;
    replace_all(*etag, "&quot;", "\"");
    parts[*number] = std::move(*etag);
  }
  if (xml_tag(page, "IsTruncated") != "true") return std::nullopt;
  auto marker = xml_tag(page, "NextPartNumberMarker");
  if (!marker || marker->empty()) return std::nullopt;
  return marker;
}

std::string completion_body(const std::vector<CompletedPart>& parts) {
  std::string out = "<CompleteMultipartUpload>";
  for (const auto& p : parts)
    out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", p.number, p.etag);
  out += "</CompleteMultipartUpload>";
  return out;
}

bool holds_error_document(std::string_view body) { return body.find("<Error>") != std::string_view::npos; }

}  // namespace quarn::s3
