#include "cli/commands/batch_queue.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quarn::cli {

namespace {

// Reads a value the reader has not consumed yet, for the type error's description.
json::JsonError invalid_type(json::Reader& reader, std::string_view expected) {
  const std::size_t at = reader.offset();
  auto value = reader.read_value();
  if (!value) return std::move(value.error());
  return reader.error_at(at, json::ErrorCode::InvalidType,
                         fmt::format("invalid type: {}, expected {}", json::describe(*value), expected));
}

json::JsonResult<std::string> read_text(json::Reader& reader) {
  auto token = reader.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::String) return std::unexpected(invalid_type(reader, "a string"));
  return reader.read_string();
}

json::JsonResult<std::vector<std::string>> read_text_list(json::Reader& reader) {
  auto token = reader.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::Array) return std::unexpected(invalid_type(reader, "a sequence"));
  if (auto begun = reader.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
  std::vector<std::string> out;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto text = read_text(reader);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
}

json::JsonResult<BatchJob> read_job(json::Reader& reader) {
  auto token = reader.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::Object) return std::unexpected(invalid_type(reader, "struct BatchJob"));
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  std::optional<std::string> code;
  std::optional<std::vector<std::string>> files;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto duplicate = [&] {
      return reader.error(json::ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", **key));
    };
    if (**key == "code") {
      if (code) return std::unexpected(duplicate());
      auto text = read_text(reader);
      if (!text) return std::unexpected(std::move(text.error()));
      code = std::move(*text);
    } else if (**key == "files") {
      if (files) return std::unexpected(duplicate());
      auto list = read_text_list(reader);
      if (!list) return std::unexpected(std::move(list.error()));
      files = std::move(*list);
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
  }
  if (!code) return std::unexpected(reader.error(json::ErrorCode::MissingField, "missing field `code`"));
  if (!files) return std::unexpected(reader.error(json::ErrorCode::MissingField, "missing field `files`"));
  return BatchJob{std::move(*code), std::move(*files)};
}

}  // namespace

json::JsonResult<std::vector<BatchJob>> parse_batch_queue(std::string_view text) {
  json::Reader reader(text);
  auto token = reader.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::Array) return std::unexpected(invalid_type(reader, "a sequence"));
  if (auto begun = reader.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
  std::vector<BatchJob> jobs;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto job = read_job(reader);
    if (!job) return std::unexpected(std::move(job.error()));
    jobs.push_back(std::move(*job));
  }
  if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return jobs;
}

}  // namespace quarn::cli
