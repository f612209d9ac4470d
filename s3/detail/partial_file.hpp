#pragma once
// The temporary a download writes: "<dest>.partial" beside the destination, appended to in order on
// the blocking pool, and renamed over the destination only once the caller has checked its size.
// Dropped before that, it removes itself, so a failed or cancelled download never touches an
// existing destination.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace quarn::s3 {

class PartialFile {
 public:
  // Creates the destination's missing folders ("create {folder}: {cause}") and "<dest>.partial",
  // empty ("create {path}: {cause}"). With `keep_existing` the commit fails rather than replace an
  // item that is at the destination by then.
  static boost::asio::awaitable<Result<PartialFile>> open(std::filesystem::path dest, bool keep_existing = false);

  PartialFile(PartialFile&&) noexcept = default;
  PartialFile& operator=(PartialFile&&) noexcept = default;
  ~PartialFile();

  // "write {dest}: {cause}".
  boost::asio::awaitable<Result<void>> append(std::string bytes);
  // The same, giving the bytes' string back emptied with its storage, for a caller that fills one
  // buffer again and again rather than faulting a fresh one in each time.
  boost::asio::awaitable<Result<std::string>> append_and_return(std::string bytes);
  std::uint64_t written() const;
  // Syncs ("flush {dest}: {cause}") and renames over the destination ("rename {path}: {cause}").
  boost::asio::awaitable<Result<void>> commit();

  const std::filesystem::path& dest() const;

  struct State;

 private:
  explicit PartialFile(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Renames a finished download's temporary to its destination, atomically; with `keep_existing` an
// item already there stays and the rename fails ("rename {from}: {cause}").
Result<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to, bool keep_existing);

}  // namespace quarn::s3
