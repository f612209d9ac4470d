#pragma once
// An optional member as the records write it: its value, or null.

#include <optional>

#include "core/json.hpp"

namespace quarn::records {

template <class T>
json::Value nullable(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace quarn::records
