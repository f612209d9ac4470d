#pragma once
// The multipart uploads in progress, in memory only: which part indices are taken and what each
// upload has booked. One lock guards the table; it is held for map work only, never across a wait.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "signal-server/base/random_id.hpp"

namespace quarn::hub {

struct PendingUpload {
  std::set<std::uint32_t> staged;  // indices taken by a part request; a stored part keeps its index
  std::uint64_t size = 0;          // declared size of the whole file, above 0
  std::uint64_t part_size = 0;     // every part but the last
  std::uint32_t part_count = 0;
  std::uint64_t received = 0;  // bytes of the parts stored so far
  std::uint64_t wasted = 0;    // bytes that arrived in refused part bodies
  std::uint32_t rejected = 0;  // refused parts that count as malformed
  std::int64_t started_at = 0;
  std::int64_t last_activity = 0;  // the last stored part, or the beginning
  std::optional<std::string> package;  // the portal package of a portal upload
  std::string owner;                   // the subject whose storage receives the file
  std::string path;
  std::string month;  // the traffic month the declared size was booked to
};

struct UploadRegistry {
  std::mutex mutex;
  std::map<std::string, PendingUpload, std::less<>> uploads;  // by upload id
  // Whole Unix seconds (0 before 1970); tests set their own clock.
  std::function<std::int64_t()> now;
  // Names this run of the hub in the booking records it writes: a record of another run belongs to
  // an upload that a restart cut off, which nobody else will clean up.
  std::string run_id = random_hex_id();
  // When each owner's staging folders were last looked over for such uploads.
  std::map<std::string, std::int64_t, std::less<>> reclaimed_at;
  // This run's mark in the database, held from its first upload for as long as the run lives
  // (see hold_run_mark); its own lock, taken only on the blocking pool.
  struct RunMark;
  std::mutex mark_mutex;
  std::shared_ptr<RunMark> mark;
};

}  // namespace quarn::hub
