/*
 * Folds a job's event stream into one current snapshot and lets front ends poll for just what
 * changed. Each field has a companion in at_ holding the version at which it last changed, and one
 * counter, version_, numbers all changes. Events go through put, which raises the counter only for
 * a real change, while lists and notices raise it by hand. poll then compares those versions with
 * the caller's cursor. One mutex covers the fields, their versions and the counter, so every
 * reader sees them in step.
 */
#include "core/jobs/job_snapshot.hpp"

#include <algorithm>
#include <type_traits>

namespace quarn::jobs {

namespace {

// RouteReached has no equality of its own, so its fields are listed; a field added there but not
// here would change without being reported.
bool same(const RouteReached& a, const RouteReached& b) {
  return a.transport == b.transport && a.relayed == b.relayed && a.reconnected == b.reconnected && a.ipv6 == b.ipv6 &&
         a.sas == b.sas && a.label == b.label;
}
bool same(const Error& a, const Error& b) { return a.kind == b.kind && a.message == b.message && a.wire == b.wire; }
template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}
// Chosen over the plain template for optionals, so that the contained value goes through the
// matching overload, as an optional route needs. Two empty optionals are equal.
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same(*a, *b);
}

}  // namespace

std::string_view job_state_name(JobState state) {
  switch (state) {
    case JobState::Starting: return "starting";
    case JobState::Connecting: return "connecting";
    case JobState::WaitingForCode: return "waiting-for-code";
    case JobState::Running: return "running";
    case JobState::Paused: return "paused";
    case JobState::Retrying: return "retrying";
    case JobState::Succeeded: return "succeeded";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
  }
  // A value that no case covers reads as "starting".
  return "starting";
}

bool job_state_final(JobState state) {
  return state == JobState::Succeeded || state == JobState::Failed || state == JobState::Cancelled;
}

// The cursor does not count as content. A field added to the delta must be tested here too, or a
// poll carrying only that field looks empty.
bool SnapshotDelta::empty() const {
  return !state && !attempt && !route && !done_bytes && !total_bytes && !bytes_per_sec && !file && !files_done &&
         !last_notice && !error && !done_chunks && !total_chunks && !elapsed_ms && !bottleneck && !links && !speedtest &&
         !speedtest_bps && !relay_limited && !public_address && !code && !sas && !files && notices.empty() &&
         !peers_served && !receivers && !hosted_bytes;
}

// Version 0 means never reported, so the first value is recorded even when it equals the default.
// For example, a first done_bytes of 0 gets version 1; a second 0 changes nothing, and a poll from
// cursor 1 leaves the field out. Callers hold mutex_.
template <class T>
void JobBoard::put(T& field, std::uint64_t& at, T value) {
  if (at != 0 && same(field, value)) return;
  field = std::move(value);
  at = ++version_;
}

void JobBoard::apply_progress(const Progress& p) {
  // An all-zero sample is a job with nothing to move (a host between receivers): its state stays.
  const bool moving = p.total_chunks > 0 || p.total_bytes > 0 || p.done_bytes > 0 || p.speedtest;
  if (moving) put(now_.state, at_.state, JobState::Running);
  put(now_.done_bytes, at_.done_bytes, p.done_bytes);
  put(now_.total_bytes, at_.total_bytes, p.total_bytes);
  put(now_.bytes_per_sec, at_.bytes_per_sec, p.bytes_per_sec);
  put(now_.file, at_.file, p.file);
  put(now_.done_chunks, at_.done_chunks, p.done_chunks);
  put(now_.total_chunks, at_.total_chunks, p.total_chunks);
  put(now_.elapsed_ms, at_.elapsed_ms, p.elapsed_ms);
  put(now_.bottleneck, at_.bottleneck, p.bottleneck);
  put(now_.links, at_.links, p.links);
  put(now_.receivers, at_.receivers, p.receivers);
  put(now_.hosted_bytes, at_.hosted_bytes, p.hosted_bytes);
  put(now_.speedtest, at_.speedtest, p.speedtest);
  put(now_.speedtest_bps, at_.speedtest_bps, p.speedtest_bps);
  put(now_.relay_limited, at_.relay_limited, p.relay_limited);
  // A sample without an address keeps the one already known, while the other fields take whatever
  // the sample holds.
  if (p.public_address) put(now_.public_address, at_.public_address, p.public_address);
  // Files moving after the question: the code was compared.
  if (now_.code == CodeState::Asked && p.done_chunks > 0) put(now_.code, at_.code, CodeState::Compared);
}

// A name still moving is not listed twice, but one that is already done gets a new row when it
// starts again.
void JobBoard::add_file(const std::string& name) {
  for (const FileStatus& f : now_.files)
    if (f.name == name && f.state == FileState::Moving) return;
  now_.files.push_back(FileStatus{name});
  // The list is changed in place, so there is no old value for put to compare and the version is
  // raised directly.
  at_.files = ++version_;
}

void JobBoard::apply(const JobEvent& event) {
  std::lock_guard lock(mutex_);
  if (const auto* e = std::get_if<Connecting>(&event)) {
    put(now_.attempt, at_.attempt, e->attempt);
    put(now_.state, at_.state, JobState::Connecting);
  } else if (const auto* e = std::get_if<RouteReached>(&event)) {
    // The state is left as it was: a reached route does not make the job Running until a later
    // event does.
    put(now_.route, at_.route, std::optional<RouteReached>(*e));
    put(now_.sas, at_.sas, e->sas);
    put(now_.code, at_.code, e->sas.empty() ? CodeState::None : CodeState::Shown);
  } else if (std::holds_alternative<ConnectionLost>(event)) {
    put(now_.state, at_.state, JobState::Retrying);
  } else if (const auto* e = std::get_if<SecurityCodePrompt>(&event)) {
    put(now_.state, at_.state, JobState::WaitingForCode);
    // A prompt without a code keeps the one the route gave.
    if (!e->sas.empty()) put(now_.sas, at_.sas, e->sas);
    put(now_.code, at_.code, CodeState::Asked);
  } else if (const auto* e = std::get_if<Progress>(&event)) {
    apply_progress(*e);
  } else if (const auto* e = std::get_if<FileStarted>(&event)) {
    put(now_.state, at_.state, JobState::Running);
    put(now_.file, at_.file, e->name);
    add_file(e->name);
  } else if (const auto* e = std::get_if<FileDone>(&event)) {
    put(now_.files_done, at_.files_done, now_.files_done + 1);
    auto it = std::find_if(now_.files.begin(), now_.files.end(),
                           [&](const FileStatus& f) { return f.name == e->name && f.state == FileState::Moving; });
    // A file can finish without a start having been seen; it is then added and marked done at
    // once. Only moving rows are matched above, so an earlier finished row of the same name keeps
    // its path and size.
    if (it == now_.files.end()) it = now_.files.insert(now_.files.end(), FileStatus{e->name});
    it->state = FileState::Done;
    it->bytes = e->bytes;
    it->path = e->path;
    at_.files = ++version_;
  } else if (const auto* e = std::get_if<Notice>(&event)) {
    // Each notice is news, the same line again too.
    now_.last_notice = e->text;
    at_.last_notice = ++version_;
    now_.notices.push_back(e->text);
    // notice_at_ runs parallel to now_.notices: entry i holds the version of notice i. Both must
    // grow and shrink together, or poll would pair texts with the wrong versions.
    notice_at_.push_back(at_.last_notice);
    // Only the newest SNAPSHOT_NOTICES lines are kept, so a front end that polls too rarely misses
    // the older ones.
    if (now_.notices.size() > SNAPSHOT_NOTICES) {
      now_.notices.erase(now_.notices.begin());
      notice_at_.erase(notice_at_.begin());
    }
  } else if (const auto* e = std::get_if<Measuring>(&event)) {
    put(now_.state, at_.state, e->stage == MeasureStage::Connecting ? JobState::Connecting : JobState::Running);
  } else if (const auto* e = std::get_if<PeerLeft>(&event)) {
    // Clears what belonged to the departed peer, so a host waiting for the next one shows no stale
    // route or code. The state and the file list stay.
    put(now_.route, at_.route, std::optional<RouteReached>());
    put(now_.sas, at_.sas, std::string());
    put(now_.code, at_.code, CodeState::None);
    put(now_.links, at_.links, std::vector<LinkRate>());
    if (e->delivered) put(now_.peers_served, at_.peers_served, now_.peers_served + 1);
  } else if (const auto* e = std::get_if<Finished>(&event)) {
    if (e->result) {
      put(now_.state, at_.state, JobState::Succeeded);
    } else {
      const bool cancelled = e->result.error().kind == ErrorKind::Cancelled;
      // The error and the final state change under one lock, so no poll sees a failed job without
      // its error.
      put(now_.error, at_.error, std::optional<Error>(e->result.error()));
      put(now_.state, at_.state, cancelled ? JobState::Cancelled : JobState::Failed);
    }
  }
}

void JobBoard::set_state(JobState state) {
  std::lock_guard lock(mutex_);
  put(now_.state, at_.state, state);
}

JobSnapshot JobBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return now_;
}

SnapshotDelta JobBoard::poll(std::uint64_t since) const {
  std::lock_guard lock(mutex_);
  SnapshotDelta d;
  // Taken under the same lock as the fields: any later change gets a higher version, so polling
  // again with this cursor neither repeats nor skips one.
  d.cursor = version_;
  const auto take = [since](auto& out, const auto& field, std::uint64_t at) {
    // Strictly greater, so a field changed exactly at the cursor, which the caller already has, is
    // left out. Since 0 returns every field recorded at least once, and not those still at version
    // 0.
    if (at > since) out = field;
  };
  take(d.state, now_.state, at_.state);
  take(d.attempt, now_.attempt, at_.attempt);
  if (at_.route > since) d.route = now_.route;
  take(d.done_bytes, now_.done_bytes, at_.done_bytes);
  take(d.total_bytes, now_.total_bytes, at_.total_bytes);
  take(d.bytes_per_sec, now_.bytes_per_sec, at_.bytes_per_sec);
  take(d.file, now_.file, at_.file);
  take(d.files_done, now_.files_done, at_.files_done);
  if (at_.last_notice > since) d.last_notice = now_.last_notice;
  if (at_.error > since) d.error = now_.error;
  take(d.done_chunks, now_.done_chunks, at_.done_chunks);
  take(d.total_chunks, now_.total_chunks, at_.total_chunks);
  take(d.elapsed_ms, now_.elapsed_ms, at_.elapsed_ms);
  take(d.bottleneck, now_.bottleneck, at_.bottleneck);
  take(d.links, now_.links, at_.links);
  take(d.speedtest, now_.speedtest, at_.speedtest);
  take(d.speedtest_bps, now_.speedtest_bps, at_.speedtest_bps);
  take(d.relay_limited, now_.relay_limited, at_.relay_limited);
  take(d.public_address, now_.public_address, at_.public_address);
  take(d.code, now_.code, at_.code);
  take(d.sas, now_.sas, at_.sas);
  take(d.files, now_.files, at_.files);
  take(d.peers_served, now_.peers_served, at_.peers_served);
  take(d.receivers, now_.receivers, at_.receivers);
  take(d.hosted_bytes, now_.hosted_bytes, at_.hosted_bytes);
  // Notices are picked one by one: with versions 4, 7 and 9 and a cursor of 7, only the last is
  // sent, whereas a changed file list is sent whole.
  for (std::size_t i = 0; i < notice_at_.size(); ++i)
    if (notice_at_[i] > since) d.notices.push_back(now_.notices[i]);
  return d;
}

}  // namespace quarn::jobs
