// The core's error style for values: an Outcome is a value or one human-readable error text, as
// a CommandResult is a JSON answer or one failure text. Helpers below the command bodies answer
// Outcomes; the bodies turn them into CommandResults.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorix {

// A value or one error text.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  static Outcome ok(T v) { return {std::move(v), {}}; }
  static Outcome fail(std::string e) { return {std::nullopt, std::move(e)}; }
};

}  // namespace quorix
