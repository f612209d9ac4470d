#include "core/jobs/job_snapshot.hpp"

#include <type_traits>

namespace quarn::jobs {

namespace {

bool same(const RouteReached& a, const RouteReached& b) {
  return a.transport == b.transport && a.relayed == b.relayed && a.reconnected == b.reconnected && a.ipv6 == b.ipv6 &&
         a.sas == b.sas;
}
bool same(const Error& a, const Error& b) { return a.kind == b.kind && a.message == b.message && a.wire == b.wire; }
template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}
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
  return "starting";
}

bool job_state_final(JobState state) {
  return state == JobState::Succeeded || state == JobState::Failed || state == JobState::Cancelled;
}

bool SnapshotDelta::empty() const {
  return !state && !attempt && !route && !done_bytes && !total_bytes && !bytes_per_sec && !file && !files_done &&
         !last_notice && !error;
}

template <class T>
void JobBoard::put(T& field, std::uint64_t& at, T value) {
  if (at != 0 && same(field, value)) return;
  field = std::move(value);
  at = ++version_;
}

void JobBoard::apply(const JobEvent& event) {
  std::lock_guard lock(mutex_);
  if (const auto* e = std::get_if<Connecting>(&event)) {
    put(now_.attempt, at_.attempt, e->attempt);
    put(now_.state, at_.state, JobState::Connecting);
  } else if (const auto* e = std::get_if<RouteReached>(&event)) {
    put(now_.route, at_.route, std::optional<RouteReached>(*e));
  } else if (std::holds_alternative<ConnectionLost>(event)) {
    put(now_.state, at_.state, JobState::Retrying);
  } else if (std::holds_alternative<SecurityCodePrompt>(event)) {
    put(now_.state, at_.state, JobState::WaitingForCode);
  } else if (const auto* e = std::get_if<Progress>(&event)) {
    put(now_.state, at_.state, JobState::Running);
    put(now_.done_bytes, at_.done_bytes, e->done_bytes);
    put(now_.total_bytes, at_.total_bytes, e->total_bytes);
    put(now_.bytes_per_sec, at_.bytes_per_sec, e->bytes_per_sec);
    put(now_.file, at_.file, e->file);
  } else if (const auto* e = std::get_if<FileStarted>(&event)) {
    put(now_.state, at_.state, JobState::Running);
    put(now_.file, at_.file, e->name);
  } else if (std::holds_alternative<FileDone>(event)) {
    put(now_.files_done, at_.files_done, now_.files_done + 1);
  } else if (const auto* e = std::get_if<Notice>(&event)) {
    put(now_.last_notice, at_.last_notice, std::optional<std::string>(e->text));
  } else if (const auto* e = std::get_if<Measuring>(&event)) {
    put(now_.state, at_.state, e->stage == MeasureStage::Connecting ? JobState::Connecting : JobState::Running);
  } else if (const auto* e = std::get_if<Finished>(&event)) {
    if (e->result) {
      put(now_.state, at_.state, JobState::Succeeded);
    } else {
      const bool cancelled = e->result.error().kind == ErrorKind::Cancelled;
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
  d.cursor = version_;
  const auto take = [since](auto& out, const auto& field, std::uint64_t at) {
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
  return d;
}

}  // namespace quarn::jobs
