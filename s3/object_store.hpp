#pragma once
// The one object-storage interface the hub and the storage connections use. Keys are texts split
// at "/"; a listing of one level shows the folders under a prefix as prefixes ending in "/".
// An object appears whole or not at all: by one put, or by a multipart writer that finishes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"

namespace quarn::s3 {

struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::string etag;  // empty when the listing does not give one
};

struct Listing {
  std::vector<std::string> folders;  // full prefixes, each ending in "/"
  std::vector<ObjectInfo> objects;
};

// Byte offsets, both inclusive; a last byte past the end is read as the end.
struct GetRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// The body of a get, piece by piece; an empty piece ends it.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual boost::asio::awaitable<Result<std::string>> next() = 0;
  // The next piece appended to `out`, giving its size (0 at the end): a reader gathering a large
  // body in one buffer of its own, into which a stream over a connection reads it directly.
  virtual boost::asio::awaitable<Result<std::size_t>> next_into(std::string& out);
};

// Objects under a prefix, a page at a time, in key order; an empty optional ends them.
class ObjectPages {
 public:
  virtual ~ObjectPages() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::vector<ObjectInfo>>>> next() = 0;
};

inline constexpr std::size_t MULTIPART_PART_BYTES = std::size_t(5) << 20;

// Bytes written are cut into parts of MULTIPART_PART_BYTES (the last may be shorter). A writer
// that fails, is aborted or is dropped before finish leaves no object behind.
class MultipartWriter {
 public:
  virtual ~MultipartWriter() = default;
  // Appends bytes; each full part goes out as soon as it is complete, after waiting for a free
  // place among the parts in flight.
  virtual boost::asio::awaitable<Result<void>> write(std::string bytes) = 0;
  // Returns once at most `n` parts are in flight, or with the first part's failure.
  virtual boost::asio::awaitable<Result<void>> wait_in_flight(std::size_t n) = 0;
  // Sends what is left and makes the object appear.
  virtual boost::asio::awaitable<Result<void>> finish() = 0;
  virtual boost::asio::awaitable<Result<void>> abort() = 0;
  // The store's name for the unfinished upload, for a process that dies before finish or abort to
  // leave behind so a later one can abort it; empty where nothing outlives the writer.
  virtual std::string upload_id() const { return {}; }
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // A missing object fails with kind NotFound.
  virtual boost::asio::awaitable<Result<ObjectInfo>> head(std::string key) = 0;
  // A range that starts at or past the end fails with kind Invalid.
  virtual boost::asio::awaitable<Result<std::unique_ptr<ChunkStream>>> get(std::string key,
                                                                           std::optional<GetRange> range) = 0;
  // Both replace an object of the same key.
  virtual boost::asio::awaitable<Result<void>> put(std::string key, std::string bytes) = 0;
  virtual boost::asio::awaitable<Result<void>> put_stream(std::string key, http::BodySource source,
                                                          std::uint64_t length) = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<MultipartWriter>>> start_multipart(
      std::string key, std::size_t max_in_flight) = 0;

  virtual boost::asio::awaitable<Result<Listing>> list(std::string prefix) = 0;
  virtual std::unique_ptr<ObjectPages> list_all(std::string prefix, std::size_t page_size = 1000) = 0;

  // Both replace an object at `to`; a rename is a copy and then a delete of `from`.
  virtual boost::asio::awaitable<Result<void>> copy(std::string from, std::string to) = 0;
  virtual boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) = 0;
  // Deleting a missing object succeeds.
  virtual boost::asio::awaitable<Result<void>> remove(std::string key) = 0;
  // Aborts an unfinished upload of `key` by the writer's upload_id(), as a later process does for
  // one whose writer is gone; an upload already ended (or unknown to the store) is no failure.
  virtual boost::asio::awaitable<Result<void>> abort_multipart(std::string key, std::string upload_id);
};

// A rename for stores without one of their own: a copy, then a delete of `from`; a rename onto
// itself only checks that the object exists.
boost::asio::awaitable<Result<void>> rename_by_copy(ObjectStore& store, std::string from, std::string to);

}  // namespace quarn::s3
