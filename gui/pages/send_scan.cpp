#include "gui/pages/send_scan.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/host_offer.hpp"
#include "core/site.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"

namespace quarn::gui {

namespace {

// Calls run one after another in call order: each takes a ticket on the UI thread and its thread
// waits for its turn. A ticket whose thread never started is passed over.
class ScanTurns {
 public:
  std::uint64_t take() {
    std::lock_guard lock(mu_);
    return next_++;
  }
  void wait(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serving_ == ticket; });
  }
  void done(std::uint64_t ticket) {
    {
      std::lock_guard lock(mu_);
      abandoned_.insert(ticket);
      while (abandoned_.erase(serving_) != 0) ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0, serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

// Never destroyed: a scan's thread may still wait for its turn while the process exits.
ScanTurns& scan_turns() {
  static ScanTurns* turns = new ScanTurns;
  return *turns;
}

std::string skipped_notice(const std::string& path, const std::vector<std::string>& skipped) {
  std::string items = skipped[0];
  if (skipped.size() >= 2) items += ", " + skipped[1];
  if (skipped.size() >= 3)
    items += translate_args("notices.more", ", \xE2\x80\xA6+{n} more", {{"n", std::to_string(skipped.size() - 2)}});
  return translate_args("notices.skipped", "{name}: {n} item(s) skipped ({items})",
                        {{"name", catalog_file_name(path)}, {"n", std::to_string(skipped.size())}, {"items", items}});
}

// An added entry that is a file (links followed) with a name that is text.
std::optional<std::pair<std::string, std::string>> added_file(const HashJob& job) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(job.path, ec) || ec) return std::nullopt;
  const std::string name = job.path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return std::pair{name, job.path.native()};
}

}  // namespace

ScanOutcome scan_paths(SharedCatalog& catalog, const std::vector<std::string>& paths,
                       const std::optional<HubPlan>& limits) {
  ScanOutcome out;
  for (const std::string& path : paths) {
    // One path at a time: a path that cannot be offered gets its notice and the rest still go in.
    auto added = add_offer_paths(catalog, {std::filesystem::path(path)});
    if (!added) {
      out.report.notices.push_back(translate_args("notices.add_failed", "Couldn't add {path}: {error}",
                                                  {{"path", path}, {"error", added.error().message}}));
      continue;
    }
    for (const HashJob& job : added->jobs)
      if (auto file = added_file(job)) out.report.added_files.push_back(std::move(*file));
    out.hashing.insert(out.hashing.end(), added->jobs.begin(), added->jobs.end());
    if (!added->skipped.empty()) out.report.notices.push_back(skipped_notice(path, added->skipped));
  }
  if (limits && limits->max_bytes > 0) {
    const std::string limit = format_bytes(static_cast<std::int64_t>(limits->max_bytes));
    const std::string pricing = site_url(SitePage::Pricing);
    for (const auto& [name, size] : remove_oversized_entries(catalog, limits->max_bytes))
      out.report.notices.push_back(translate_args(
          "plan.file_too_big", "{name} ({size}) exceeds your {plan} plan limit ({limit}). See the plans at {url}",
          {{"name", name},
           {"size", format_bytes(static_cast<std::int64_t>(size))},
           {"plan", limits->plan},
           {"limit", limit},
           {"url", pricing}}));
  }
  return out;
}

void scan_send_catalog(GuiApp& app, std::vector<std::string> paths, std::function<void()> scanned) {
  ScanTurns& turns = scan_turns();
  const std::uint64_t ticket = turns.take();
  const std::vector<std::string> kept = paths;  // for a thread that cannot start
  auto work = [&turns, ticket, catalog = app.send_catalog, reports = app.scan_reports, repaint = app.repaint,
               paths = std::move(paths), scanned = std::move(scanned)] {
    turns.wait(ticket);
    ScanOutcome outcome = scan_paths(*catalog, paths, hub_limits());
    reports.with([&](std::vector<ScanReport>& r) { r.push_back(std::move(outcome.report)); });
    if (scanned) scanned();
    repaint.request();
    turns.done(ticket);
    // Entries the plan check removed are passed over by the pool.
    (void)run_hash_pool(catalog, std::move(outcome.hashing));
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    turns.done(ticket);
    for (const std::string& path : kept)
      app.notices.push_back(
          translate_args("notices.add_failed", "Couldn't add {path}: {error}", {{"path", path}, {"error", e.what()}}));
  }
}

void take_scan_reports(GuiApp& app) {
  for (ScanReport& report : app.scan_reports.take()) {
    for (std::string& n : report.notices) app.notices.push_back(std::move(n));
    for (auto& f : report.added_files) app.send_added_files.push_back(std::move(f));
  }
}

}  // namespace quarn::gui
