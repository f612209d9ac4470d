#pragma once
// Where a component's lines for a person go, each with its level: what the person can act on, a
// detail of the engine's own workings (a subflow bonded, a stray connection dropped) that only a
// verbose run shows, or a hint that explains a failure and is worth showing only if the run fails
// (a STUN server that did not answer). The program's end decides what reaches a terminal; the
// components only say which kind of line they have. A plain function of the text takes every line,
// whatever its level (a log, a test collecting lines).

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarn {

enum class LineLevel : std::uint8_t { User, Detail, Hint };

class LineSink {
 public:
  using Writer = std::function<void(LineLevel, std::string_view)>;

  LineSink() = default;
  LineSink(std::nullptr_t) {}

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, LineSink> && std::is_invocable_v<F&, LineLevel, std::string_view>)
  LineSink(F f) : writer_(std::move(f)) {}

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, LineSink> && !std::is_invocable_v<F&, LineLevel, std::string_view> &&
             std::is_invocable_v<F&, const std::string&>)
  LineSink(F f) {
    // An empty std::function stays an empty sink.
    if constexpr (std::is_constructible_v<bool, const F&>)
      if (!static_cast<bool>(f)) return;
    writer_ = [f = std::move(f)](LineLevel, std::string_view text) mutable { f(std::string(text)); };
  }

  explicit operator bool() const { return static_cast<bool>(writer_); }

  // A line the person can act on.
  void operator()(std::string_view text) const { write(LineLevel::User, text); }
  void detail(std::string_view text) const { write(LineLevel::Detail, text); }
  void hint(std::string_view text) const { write(LineLevel::Hint, text); }
  // Nothing happens without a writer.
  void write(LineLevel level, std::string_view text) const {
    if (writer_) writer_(level, text);
  }

 private:
  Writer writer_;
};

}  // namespace quarn
