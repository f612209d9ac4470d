#pragma once
// Multipart uploads into hosted storage: begin (book the size, plan the parts, register the
// upload), one request per part (admitted by the limiter, bounded to its exact length, stored as
// its own object in the upload's staging folder), status, abort, and the clean-ups of the table of
// uploads in progress. Every refusal is a cloud error the route answers with cloud_error_reply.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/http_stream.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

inline constexpr std::uint64_t SMALLEST_PART_BYTES = std::uint64_t(4) << 20;
inline constexpr std::uint64_t LARGEST_PART_BYTES = std::uint64_t(16) << 20;
inline constexpr std::uint64_t PART_COUNT_GOAL = 65536;
inline constexpr std::uint64_t LARGEST_PART_COUNT = 4294967295ULL;
inline constexpr std::size_t OPEN_UPLOADS_PER_ACCOUNT = 32;
inline constexpr std::size_t OPEN_UPLOADS_PER_PACKAGE = 8;
inline constexpr std::uint32_t MALFORMED_PART_LIMIT = 8;
inline constexpr std::int64_t ACCOUNT_UPLOAD_IDLE_SECS = 21600;

struct PartGeometry {
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;  // above LARGEST_PART_COUNT refuses the upload
  friend bool operator==(const PartGeometry&, const PartGeometry&) = default;
};

// Parts of 4 to 16 MiB, about an eighth of the file each, a wished maximum raised so that no file
// needs more than 65536 parts; 16 MiB always with a fixed geometry. `size` is above 0.
PartGeometry plan_part_geometry(std::uint64_t size, std::optional<std::uint64_t> wished_max, bool fixed);

struct ActiveUploadTotals {
  std::size_t count = 0;
  std::uint64_t declared_bytes = 0;
  std::uint64_t received_bytes = 0;
  friend bool operator==(const ActiveUploadTotals&, const ActiveUploadTotals&) = default;
};

// The key under which an owner's open uploads are counted: the subject, or "pkg:" and the package.
std::string owner_key(const UploadCaller& caller);
std::string owner_key(const PendingUpload& upload);

// Success when the caller may act on the upload, else Auth 403 "not your upload" or NotFound
// `not_found`. A portal caller never learns that an account upload exists, nor an account of a
// package's upload.
Result<void> check_upload_owner(const PendingUpload& upload, const UploadCaller& caller,
                                                 std::string_view not_found);

// Gives a part index back; nothing when the upload or the index is gone.
void unstage_part(const CloudConfig& config, std::string_view upload_id, std::uint32_t index);

// The uploads of `sub` to exactly `path`, or, for a folder, to anything below it.
std::optional<ActiveUploadTotals> path_in_active_upload(const CloudConfig& config, std::string_view sub,
                                                        std::string_view path, bool is_folder);

// Removes the uploads idle past their limit (6 hours, a package's `package_upload_ttl_secs`) and
// hands them to one task on `executor`, nobody waiting, that deletes their staging and refunds their
// bookings.
void sweep_stale_uploads(const std::shared_ptr<const CloudConfig>& config, boost::asio::any_io_executor executor);

// The sweep's task: each upload discarded, then one "cloud_upload_swept" event.
boost::asio::awaitable<void> finish_swept_uploads(std::int64_t now, std::shared_ptr<const CloudConfig> config,
                                                  std::vector<std::pair<std::string, PendingUpload>> swept);

// Deletes the staged objects, then refunds the booking so the month keeps the bytes that arrived.
// Never fails: what cannot be cleaned stays, and a booking record that stays keeps its refund.
boost::asio::awaitable<void> discard_upload_staging(const CloudConfig& config, std::string upload_id,
                                                    PendingUpload upload);

// Deletes the staged parts by index, then whatever else is listed under the staging folder, the
// booking record last; false when that record could not be deleted (the booking is then left to
// the next run's reclaim).
boost::asio::awaitable<bool> delete_upload_staging(std::string owner, std::string upload_id, const CloudConfig& config,
                                                   PendingUpload upload);

// The store's unfinished multipart upload of a one-request body.
struct StoreMultipart {
  std::string key;
  std::string id;
  friend bool operator==(const StoreMultipart&, const StoreMultipart&) = default;
};

// What a begin or a one-request upload booked, kept beside its parts so that a later run of the
// hub can give it back, and for a multipart upload what that run needs to take it over.
struct BookingRecord {
  std::uint64_t size = 0;
  std::string month;
  std::optional<std::string> package;
  std::string run;  // the run_id of the registry that wrote it
  std::string owner;  // empty in records written before it was kept
  // A multipart upload's destination and geometry; none for a body or an older record.
  std::optional<std::string> path;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  bool body = false;  // a one-request upload: nothing to resume
  // Written while its run held its mark in the database: once the mark is gone the run is dead,
  // and the body, which nothing can resume, is reclaimed without waiting out the idle limit.
  bool marked = false;
  std::optional<StoreMultipart> multipart;
  // The booking was given back while the store's upload could not be ended: the record is kept
  // only so that a later look aborts that upload, and refunds nothing again.
  bool refunded = false;
  // How often the store refused to end that upload, and the registry's clock before which it is
  // not asked again.
  std::uint32_t abort_tries = 0;
  std::int64_t abort_at = 0;
  friend bool operator==(const BookingRecord&, const BookingRecord&) = default;
};
// Writes the first record of a booking whose row reserve_upload_quota wrote under `id`, and
// hands the booking over to it. A record that cannot be written gives the booking back through its
// row; a row that cannot be handed over has the record deleted again and the booking given back
// with the row (unless a later look gave it back already), and a record that cannot be deleted
// then answers for the row's booking once this run is gone. Nothing stays booked on a failure.
boost::asio::awaitable<CloudResult<void>> write_first_record(const CloudConfig& config, const std::string& owner,
                                                             const std::string& id, const BookingRecord& record);

std::string booking_record_text(const BookingRecord& record);
// None for anything but a record as booking_record_text writes it.
std::optional<BookingRecord> parse_booking_record(std::string_view text);

inline constexpr std::int64_t RECLAIM_INTERVAL_SECS = 21600;
// Refused aborts of a store's upload before it is left to the store: tried again after 6, 12, 24,
// 48 and 96 hours, so about eight days after the first.
inline constexpr std::uint32_t ABORT_TRIES = 6;

// At most once per RECLAIM_INTERVAL_SECS per owner: each staging folder under the owner's
// ".uploads/" that is outside the registry, not of this run and idle past its limit (by its
// newest object) is deleted; one with a booking record has the booking refunded, keeping the
// listed part bytes, one without (late parts) is only deleted. A store's upload that the record
// names is aborted first; while the store refuses, the booking is given back once and the record
// kept for ABORT_TRIES tries in all, after which the folder goes and the upload is the store's to
// end. Never fails: what cannot be read or deleted waits for the next look.
boost::asio::awaitable<void> reclaim_interrupted_uploads(const CloudConfig& config, std::string owner);

// The pending bookings (cloud_accounting.hpp) of runs that are gone: a booking whose record is not
// in the store is given back, one whose record is loses its row, the record answering for it. A row
// of a run that lives, or whose record cannot be looked at now, waits for a later pass.
boost::asio::awaitable<void> reclaim_unrecorded_bookings(const CloudConfig& config);

// Takes over a multipart upload of the caller that another run of the hub began, from its booking
// record and the parts stored beside it, so its status answers and its parts go on; false when
// there is none to take (no record, a body's, one of this run, or not the caller's). Runs on one
// database take turns through its claims table: of those that find one record, exactly one takes
// it over, the others are refused with 423 "this upload is being resumed by another hub process"
// (and their sweeps leave it alone); a claim that cannot be recorded is a 503.
boost::asio::awaitable<CloudResult<bool>> adopt_stored_upload(const CloudConfig& config, const UploadCaller& caller,
                                                              std::string upload_id);

// The upload in the registry, taken over from its record first when this run does not know it;
// the refusals of adopt_stored_upload.
boost::asio::awaitable<CloudResult<void>> find_or_adopt_upload(const CloudConfig& config, const UploadCaller& caller,
                                                               const std::string& upload_id);

// Holds this run's mark in the database for as long as the run lives: a session lock of its own
// connection, which the database lets go when the process dies. Taken before an upload is booked
// and before a body's record is written as `marked`; checked again at most every few seconds. Without a database there is no
// mark and nothing to do; a mark that cannot be held is an internal failure.
boost::asio::awaitable<CloudResult<void>> hold_run_mark(const CloudConfig& config);

// Whether the run that wrote a marked record is gone: its mark is free. False when that cannot be
// told (no database, or it does not answer), so a live upload is never taken for dead.
boost::asio::awaitable<bool> run_is_gone(const CloudConfig& config, const std::string& run);

// Drops claims older than the idle limit, after which an abandoned record is reclaimed as any other.
boost::asio::awaitable<void> sweep_upload_claims(const CloudConfig& config);

// What an abort removed: the upload's declared size, stored bytes and bytes of refused part bodies,
// read as it left the table; none when there was no entry.
struct AbortedUpload {
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t wasted = 0;
  friend bool operator==(const AbortedUpload&, const AbortedUpload&) = default;
};

// {"ok": true} also for an id not in the table (a repeated abort); an upload of another owner is
// refused and left as it is.
boost::asio::awaitable<CloudResult<std::pair<json::Value, std::optional<AbortedUpload>>>> abort_upload(
    const CloudConfig& config, std::string upload_id, UploadCaller caller);

// The longest Idempotency-Key a begin may carry.
inline constexpr std::size_t BEGIN_KEY_MAX_CHARS = 128;

// The upload plan {"uploadId", "partSize", "partCount"} after the size is booked, or the first
// refusal: entitlement, size 0, too many open uploads, too many parts, the booking. A begin with
// `begin_key` (the request's Idempotency-Key) that an earlier begin of the same owner made
// gets that upload's plan again, with nothing booked, in this run or after a restart; the key
// with another path or size is refused (409).
boost::asio::awaitable<CloudResult<json::Value>> begin_cloud_upload(std::shared_ptr<const CloudConfig> config,
                                                                    UploadCaller caller, Plan plan, std::string path,
                                                                    std::uint64_t size,
                                                                    std::optional<std::uint64_t> wished_part_size,
                                                                    std::optional<std::string> begin_key = std::nullopt);

enum class BusyReason { User, Portal, Global };

// One admitted part in the limiter; the slot goes back when this is dropped.
class PartSlot {
 public:
  PartSlot(std::shared_ptr<InflightParts> parts, std::string key) : parts_(std::move(parts)), key_(std::move(key)) {}
  PartSlot(PartSlot&& other) noexcept = default;
  PartSlot& operator=(PartSlot&&) = delete;
  PartSlot(const PartSlot&) = delete;
  ~PartSlot();

 private:
  std::shared_ptr<InflightParts> parts_;
  std::string key_;
};

// A slot under the uploader's cap ("portal:" keys take `per_portal`) and the global cap; 0 caps
// nothing.
std::expected<PartSlot, BusyReason> acquire_part_slot(const std::shared_ptr<InflightParts>& parts, std::string key);

// 429 (503 for the global cap) {"error", "busy": true, "retryAfterMs": 500} with `x-quarn-busy: 1`
// and Retry-After 1, as cloud_error_reply answers it.
CloudError busy_error(BusyReason reason);

// Stores one part of exactly its expected length under the upload's staging folder, or refuses:
// a refused part gives its index back, and the eighth malformed one drops the upload.
boost::asio::awaitable<CloudResult<json::Value>> stage_upload_part(const CloudConfig& config, UploadCaller caller,
                                                                   std::string upload_id, std::uint32_t index,
                                                                   std::optional<std::uint64_t> declared,
                                                                   quarn::http::BodySource body);

// The refusal of a part after its index was taken: the index back, the bytes to `wasted`, one more
// malformed part when it counts; the eighth drops the upload and refuses with that instead.
boost::asio::awaitable<CloudError> fail_staged_part(const CloudConfig& config, std::string upload_id,
                                                    std::uint32_t index, std::uint64_t arrived, bool malformed,
                                                    CloudError refusal);

// {"uploadId", "size", "partSize", "partCount", "have"}: the indices stored in the object store.
boost::asio::awaitable<CloudResult<json::Value>> upload_status(const CloudConfig& config, std::string upload_id,
                                                               UploadCaller caller);

inline constexpr std::uint64_t BUFFERED_UPLOAD_MAX_BYTES = std::uint64_t(8) << 20;
inline constexpr std::size_t UPLOAD_CHUNKS_IN_FLIGHT = 8;

// Stores one file whose whole body arrives in `body`, held to exactly `declared` bytes: booked
// before a byte is read, written in one put up to 8 MiB and through a multipart writer above, the
// booking refunded on any failure (which leaves no object), the replaced object's size released.
// {"ok": true, "size": declared}.
boost::asio::awaitable<CloudResult<json::Value>> stream_upload_body(std::shared_ptr<const CloudConfig> config,
                                                                    UploadCaller caller, Plan plan, std::string path,
                                                                    std::uint64_t declared,
                                                                    quarn::http::BodySource body);
boost::asio::awaitable<CloudResult<json::Value>> store_declared_body(std::shared_ptr<const CloudConfig> config,
                                                                     UploadCaller caller, Plan plan, std::string path,
                                                                     std::uint64_t declared,
                                                                     quarn::http::BodySource body);

inline constexpr std::size_t ASSEMBLY_CHUNKS_IN_FLIGHT = 8;

// Assembles a staged upload into its file: the entry leaves the table first (so it completes once),
// the send is checked again, the parts are read whole in index order and appended to one multipart
// writer while their total is held to the declared size, and the object appears under its key's
// lock. {"ok": true, "size": declared}. A failure after the entry left discards the staging and
// refunds the booking; the destination keeps what it held.
boost::asio::awaitable<CloudResult<json::Value>> complete_cloud_upload(std::shared_ptr<const CloudConfig> config,
                                                                       std::string upload_id, UploadCaller caller);

// The portal routes' events: a completed package, and a stored file no longer under its package's
// folder. Both log the owner's pseudonym, never the subject.
void log_package_complete(std::string_view owner_sub, std::string_view portal, std::string_view package,
                          std::uint64_t files, std::uint64_t bytes, bool manifest);
void log_package_file_unbooked(std::string_view owner_sub, std::string_view package);

}  // namespace quarn::hub
