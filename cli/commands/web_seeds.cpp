/*
 * Fills the table of file names and URLs that a send advertises, from an S3 mirror and from the
 * user's own entries.
 */
#include "cli/commands/web_seeds.hpp"

#include <utility>

#include <fmt/format.h>

#include "cli/shell/output.hpp"

namespace quarn::cli {

boost::asio::awaitable<Result<void>> mirror_to_s3(const std::vector<std::string>& files, const std::string& profile,
                                                  const OpenStorageIntegration& open, WebSeedTable& seeds) {
  quarn::s3::MirrorNotes notes;
  notes.label = "--mirror-s3";
  notes.skipped = [](const std::string& given) {
    write_stderr(fmt::format("note: --mirror-s3 skips '{}' (folders aren't mirrored yet)\n", given));
  };
  notes.mirroring = [&profile](std::size_t count) {
    write_stderr(fmt::format("\nmirroring {} file(s) to S3 '{}'…\n", count, profile));
  };
  auto mirroring = quarn::s3::mirror_web_seeds(files, profile, open, seeds, notes);
  // Awaited here rather than handed back, so `notes` stays alive in this frame during the upload.
  co_return co_await std::move(mirroring);
}

Result<void> add_web_seed_entries(const std::vector<std::string>& entries, WebSeedTable& seeds) {
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) return fail(ErrorKind::Invalid, fmt::format("--web-seed must be NAME=URL, got '{}'", entry));
    // Only the first '=' splits: "a=b=c" gives the name "a" and the URL "b=c". Entries added
    // before a bad one stay in the table.
    seeds.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return {};
}

}  // namespace quarn::cli
