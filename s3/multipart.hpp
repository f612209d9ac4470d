#pragma once
// The S3 client's own multipart pieces: the resume journal of an open upload (one small JSON file
// per profile and object key in the account's folder), the part size, and the readers of the
// service's small XML replies. The replies are searched for literal tags, not parsed: the usual S3
// layout reads correctly that way and nothing else is needed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "s3/client.hpp"
#include "s3/profile.hpp"

namespace quarn::s3 {

using u128 = unsigned __int128;

inline constexpr std::uint64_t PART_SIZE_STEP = 16 * 1024 * 1024;
// Files up to this size go up in one PUT.
inline constexpr std::uint64_t SINGLE_PUT_LIMIT = PART_SIZE_STEP;
// The service refuses part 10,001.
inline constexpr std::uint64_t MAX_PARTS = 10000;
inline constexpr std::uint64_t RANGE_SIZE = 16 * 1024 * 1024;

// 16 MiB, grown in 16 MiB steps until `size` needs at most MAX_PARTS parts.
std::uint64_t part_size_for(std::uint64_t size);
std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size);

// --- journal ------------------------------------------------------------------------------------

struct MpJournal {
  std::uint32_t v = 1;
  std::string endpoint;
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  u128 mtime_ns = 0;
  // The canonical local path the parts were read from; empty in records that lack it.
  std::string path;

  friend bool operator==(const MpJournal&, const MpJournal&) = default;
};

// "{sha256 hex of id|key}.json".
std::string journal_file_name(std::string_view profile_id, std::string_view key);
// In the account folder's "s3_multipart" (created); none when there is no such folder.
std::optional<std::filesystem::path> journal_path(const Profile& profile, std::string_view key);

// Compact JSON, keys in the record's order, mtime_ns as one plain decimal of up to 128 bits.
std::string encode_journal(const MpJournal& record);
// None for anything but one object holding the eight fields with their types (`path` optional,
// other keys ignored, duplicates refused).
std::optional<MpJournal> decode_journal(std::string_view text);

// None when the file is absent, unreadable (a locked store included) or invalid.
std::optional<MpJournal> load_journal(const std::filesystem::path& path);
// "serialize journal: {}" or "write journal: {}".
Result<void> write_journal(const std::filesystem::path& path, const MpJournal& record);
// Every failure, a missing file included, is ignored.
void remove_journal(const std::filesystem::path& path);

// A record lends its parts only to the same file: same canonical path, size and part size, and a
// known modification time equal to the file's.
bool journal_matches(const MpJournal& record, std::string_view canonical_path, std::uint64_t size,
                     std::uint64_t part_size, u128 mtime_ns);

// Nanoseconds since the epoch of the file's last change; 0 when unknown or before the epoch.
u128 file_mtime_ns(const std::filesystem::path& path);

// --- replies ------------------------------------------------------------------------------------

// Reads the whole body, then "{label} body: {cause}" when it cannot, "{label} failed: " and the
// `s3_refusal_text` outside 2xx, otherwise the text untrimmed. The label must outlive the call (the
// steps name themselves with literals).
boost::asio::awaitable<Result<std::string>> checked_text(std::string_view label, http::StreamResponse& reply);

// The inner text of the first <name>...</name>, as is.
std::optional<std::string> xml_tag(std::string_view text, std::string_view name);

using ListedParts = std::map<std::uint32_t, std::string>;
// Adds the page's parts (later pages replace earlier numbers) and gives the next page's marker,
// none when the listing is complete.
std::optional<std::string> read_list_parts_page(std::string_view page, ListedParts& parts);

struct CompletedPart {
  std::uint32_t number = 0;
  std::string etag;
};
std::string completion_body(const std::vector<CompletedPart>& parts);

// A 2xx completion can still carry an error document.
bool holds_error_document(std::string_view body);

// --- transfers over lanes -----------------------------------------------------------------------

using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One transfer spread over lanes: part or range i goes through lane i mod the number of clients and
// counts into the counter at that position, when there is one.
struct LaneTransfer {
  Profile profile;
  std::string secret_key;
  std::vector<boost::asio::ip::address> lanes;  // empty: one default client
  std::vector<ByteCounter> counters;
  http::StreamClientOptions base;  // besides the address: a pinned host, extra roots
  TransferProgress progress;       // called from the transfer's own task only
  std::uint32_t parallelism = 1;   // 0 counts as 1
  // A range or a part that moves no byte for this long fails; tests shorten it.
  std::chrono::steady_clock::duration stall_limit = std::chrono::minutes(2);
  // A download fails rather than replace an item that is at its destination by its end.
  bool keep_existing = false;
};

// Puts the file at `key`: one PUT up to SINGLE_PUT_LIMIT, else a multipart upload whose id is kept
// in the journal so that an interrupted run of the same file resumes with the parts the service
// lists. Dropping it sends nothing: the upload stays open for the next run.
boost::asio::awaitable<Result<void>> multipart_upload(LaneTransfer transfer, std::filesystem::path local,
                                                      std::string key);

// Copies the object into `local` in 16 MiB ranges, several at once over the lanes. The ranges go
// into "<local>.partial", sized once, which replaces `local` only when every range came whole; on
// any failure, or when the download is dropped, it goes and an existing `local` stays as it was.
boost::asio::awaitable<Result<void>> ranged_download(LaneTransfer transfer, std::string key,
                                                     std::filesystem::path local);

// What a 409 to a bucket creation means.
enum class BucketConflict {
  // The caller's own bucket by its code: BucketAlreadyOwnedByYou, or BucketAlreadyExists with the
  // bucket answering the caller's HEAD (see s3_create_bucket). With the whole body in refusals no
  // 409 is taken.
  OwnedOrProbed,
  // Any 409 is a bucket that is there.
  AnyIsMade,
  // With the whole body in refusals: the caller's bucket only when its code says
  // BucketAlreadyOwnedByYou (nothing is probed); any other is refused.
  OwnedCodeOnly,
};

// How a bucket creation is asked and its answer read. The defaults are the command line's; the
// daemon's storage page and the desktop set their own.
struct CreateBucketRules {
  // The CreateBucketConfiguration goes only to AWS itself (a profile without an endpoint of its
  // own); other services get no body. By default any region but us-east-1 gets one.
  bool body_only_without_endpoint = false;
  BucketConflict conflict = BucketConflict::OwnedOrProbed;
  // Refusals read "create bucket failed: {status} {reason} {whole trimmed body}"; by default the
  // service's code and message (`s3_refusal_text`).
  bool whole_body_in_refusal = false;
  // With the whole body: the status alone, without its reason phrase.
  bool status_without_reason = false;
  // A request that could not be sent fails with this and the client's text; empty: "request : "
  // as every S3 request's.
  std::string_view send_failure_prefix;
};

// The signed PUT of the profile's bucket and its body (empty for none), or the endpoint's refusal.
struct BucketRequest {
  SignedRequest request;
  std::string body;
};
Result<BucketRequest> create_bucket_request(const Profile& profile, std::string_view secret_key,
                                            const CreateBucketRules& rules, const AmzDates& dates);

// Creates the profile's bucket: a signed PUT of the bucket's address, with a CreateBucketConfiguration
// naming the region unless that is us-east-1 (which the service wants without a body). A bucket
// that exists already and is the caller's (BucketAlreadyOwnedByYou, or BucketAlreadyExists with the
// bucket answering the caller's HEAD) is AlreadyOwned. Failures as "create bucket failed: {status}
// {reason}: {Code}: {Message}" (`s3_refusal_text`), under the status's kind. `rules` changes these.
enum class BucketMade { Created, AlreadyOwned };
boost::asio::awaitable<Result<BucketMade>> s3_create_bucket(const Profile& profile, std::string secret_key,
                                                            http::StreamClientOptions base = {},
                                                            CreateBucketRules rules = {});

// Sends AbortMultipartUpload; fails only when the request cannot be sent.
boost::asio::awaitable<Result<void>> abort_multipart(const Profile& profile, std::string secret_key, std::string key,
                                                     std::string upload_id, const http::StreamClient& client);

}  // namespace quarn::s3
