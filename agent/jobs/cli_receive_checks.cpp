#include "agent/jobs/cli_receive_checks.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "core/integrity.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"
#include "signal/message.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
namespace {

// The first field in which a Hello's manifest differs from the catalog entry, none when it does not.
// An entry the sender was still hashing when it offered the catalog has no root hash yet and only a
// provisional chunk geometry: the Hello's are taken, and the file is checked against its root hash.
std::optional<std::string_view> differing_field(const FileManifest& a, const FileManifest& b) {
  if (a.name != b.name) return "name";
  if (a.rel_path != b.rel_path) return "relPath";
  if (a.size != b.size) return "size";
  if (b.pending) return std::nullopt;
  if (!hash_eq(a.root_hash, b.root_hash)) return "rootHash";
  if (a.chunk_size != b.chunk_size) return "chunkSize";
  if (a.chunk_count != b.chunk_count) return "chunkCount";
  return std::nullopt;
}

CheckRefusal refusal(std::string_view code, std::string_view sent, std::string error, WireErrorKind wire) {
  return CheckRefusal{ProtoError{std::string(code), std::string(sent)}, std::move(error), wire};
}

// Sends the refusal's record (its write outcome is not ours to report) and gives it as an error.
boost::asio::awaitable<Error> refuse(std::shared_ptr<SharedControlSend> control, CheckRefusal r) {
  if (r.send) co_await send_proto_error(std::move(control), r.send->code, r.send->message);
  co_return refusal_error(r);
}

}  // namespace

std::optional<CheckRefusal> plan_limit_refusal(const Catalog& catalog, const std::optional<HubPlan>& plan) {
  if (!plan || plan->max_bytes == 0) return std::nullopt;
  for (const FileManifest& m : catalog.files) {
    if (m.size <= plan->max_bytes) continue;
    const std::string& shown = m.rel_path.empty() ? m.name : m.rel_path;
    return refusal(CODE_BAD_MANIFEST, "file exceeds this account's plan limit",
                   fmt::format("offered file \"{}\" ({} bytes) exceeds your {} plan limit ({} bytes)", shown, m.size,
                               plan->plan, plan->max_bytes),
                   WireErrorKind::PlanLimit);
  }
  return std::nullopt;
}

std::expected<FileParams, CheckRefusal> cli_hello_params(Hello hello, const FileManifest& entry, bool has_quic) {
  if (hello.version != HELLO_VERSION)
    return std::unexpected(refusal(CODE_VERSION_MISMATCH, "version mismatch", "protocol version mismatch",
                                   WireErrorKind::VersionMismatch));
  if (const auto field = differing_field(hello.manifest, entry)) {
    // The entry passed the catalog checks, so its name is a plain file name.
    const std::string& shown = entry.rel_path.empty() ? entry.name : entry.rel_path;
    return std::unexpected(refusal(
        CODE_BAD_MANIFEST, "hello does not match catalog",
        fmt::format("bad manifest: the sender's Hello for \"{}\" differs from its catalog entry ({})", shown, *field),
        WireErrorKind::BadManifest));
  }
  return derive_file_params(std::move(hello), has_quic, "sender");
}

std::size_t hello_position(const FileManifest& announced, const Catalog& catalog,
                           const std::vector<std::uint32_t>& selected, std::size_t from) {
  for (std::size_t at = from; at < selected.size(); ++at)
    if (!differing_field(announced, catalog.files[selected[at]])) return at;
  return from;
}

bool same_offered_file(const FileManifest& a, const FileManifest& b) {
  if (a.name != b.name || a.rel_path != b.rel_path || a.size != b.size) return false;
  return a.pending || b.pending || hash_eq(a.root_hash, b.root_hash);
}

bool selected_file_still_coming(const Catalog& catalog, const std::vector<std::uint32_t>& selected, std::size_t from,
                                const std::vector<FileManifest>& offered) {
  // Keyed by path, name and size, so a large selection costs one pass over each list.
  std::multimap<std::tuple<std::string_view, std::string_view, std::uint64_t>, const FileManifest*> awaited;
  for (std::size_t k = from; k < selected.size(); ++k) {
    const FileManifest& m = catalog.files[selected[k]];
    awaited.emplace(std::tuple<std::string_view, std::string_view, std::uint64_t>(m.rel_path, m.name, m.size), &m);
  }
  for (std::size_t k = from; k < selected.size(); ++k) {
    if (selected[k] >= offered.size()) continue;
    const FileManifest& there = offered[selected[k]];
    auto [lo, hi] = awaited.equal_range({there.rel_path, there.name, there.size});
    for (auto it = lo; it != hi; ++it)
      if (same_offered_file(there, *it->second)) return true;
  }
  return false;
}

Error passed_over_error(const Catalog& catalog, const std::vector<std::uint32_t>& indices,
                        const std::vector<std::uint32_t>& unfinished, const std::vector<FileManifest>& offered) {
  const auto in_place = [&](std::uint32_t i) {
    return i < offered.size() && same_offered_file(offered[i], catalog.files[i]);
  };
  const bool one_still_offered = std::any_of(indices.begin(), indices.end(), in_place);
  // An index past the end of the offer asks for nothing; one that now holds another file would get it.
  const bool none_moved = std::all_of(unfinished.begin(), unfinished.end(),
                                      [&](std::uint32_t i) { return i >= offered.size() || in_place(i); });

  constexpr std::size_t named = 5;
  std::string names;
  for (std::size_t k = 0; k < indices.size() && k < named; ++k) {
    const FileManifest& m = catalog.files[indices[k]];
    if (k > 0) names += ", ";
    names += fmt::format("\"{}\"", to_valid_utf8(m.rel_path.empty() ? m.name : m.rel_path));
  }
  if (indices.size() > named) names += fmt::format(" and {} more", indices.size() - named);
  const std::string what =
      indices.size() == 1 ? names : fmt::format("{} selected files: {}", indices.size(), names);
  std::string message = fmt::format("the sender did not send {} (no longer offered, or not ready in time)", what);
  // The host may have them ready by then: its wait for a file's hashing is per connection.
  if (one_still_offered && none_moved)
    return Error(ErrorKind::Timeout, WireErrorKind::IncompleteTransfer, std::move(message));
  return Error(ErrorKind::NotFound, std::move(message));
}

boost::asio::awaitable<Result<void>> check_catalog(std::shared_ptr<SharedControlSend> control, const Catalog& catalog) {
  auto r = catalog_refusal(catalog);
  if (!r) co_return Result<void>{};
  co_return std::unexpected(co_await refuse(std::move(control), std::move(*r)));
}

boost::asio::awaitable<Result<void>> check_plan_limit(std::shared_ptr<SharedControlSend> control,
                                                     const Catalog& catalog) {
  auto r = plan_limit_refusal(catalog, hub_limits());
  if (!r) co_return Result<void>{};
  co_return std::unexpected(co_await refuse(std::move(control), std::move(*r)));
}

boost::asio::awaitable<Result<FileParams>> check_hello(std::shared_ptr<SharedControlSend> control, Hello hello,
                                                       const FileManifest& entry, const DataConn& conn) {
  const bool has_quic = conn.quic_connection() != nullptr;
  auto params = cli_hello_params(std::move(hello), entry, has_quic);
  if (params) co_return std::move(*params);
  co_return std::unexpected(co_await refuse(std::move(control), std::move(params.error())));
}

}  // namespace quarn
