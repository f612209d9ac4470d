#pragma once
// Pieces the JSON and XML object stores share around one HTTP exchange: a ranged answer's body cut
// to what was asked for, a streamed request body held to its declared length, and "bytes a-b/n".

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http_stream.hpp"
#include "s3/object_store.hpp"

namespace quarn::s3 {

// The answer's body, cut at `limit` bytes when given; an answer that ends before it fails.
class ResponseChunks final : public ChunkStream {
 public:
  ResponseChunks(http::StreamResponse r, std::optional<std::uint64_t> limit) : r_(std::move(r)), left_(limit) {}
  boost::asio::awaitable<Result<std::string>> next() override;
  boost::asio::awaitable<Result<std::size_t>> next_into(std::string& out) override;

 private:
  http::StreamResponse r_;
  std::optional<std::uint64_t> left_;
};

// Fails the body (kind Invalid) as soon as it proves shorter or longer than `length`, so a service
// never stores a body of another length than was declared.
http::BodySource exact_length(http::BodySource source, std::uint64_t length);

// The first and last byte and the size of "bytes a-b/n".
std::optional<std::array<std::uint64_t, 3>> parse_content_range(const std::string& value);

// How many bytes of a ranged answer belong to the range asked for, from its Content-Range; none
// when the answer holds other bytes.
std::optional<std::uint64_t> range_answer_length(const std::string& content_range, const GetRange& asked);

}  // namespace quarn::s3
