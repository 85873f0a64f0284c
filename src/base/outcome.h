// The core's error style: an Outcome is a value (or, as Outcome<void>, done) or one
// human-readable error text, as a CommandResult is a JSON answer or one failure text. Helpers
// below the command bodies answer Outcomes; the bodies turn them into CommandResults. An Outcome
// left unread is a warning: an error dropped on the floor.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorix {

// A value or one error: a text, unless the failure has more to tell (a replacing write, say, says
// which of its steps failed).
template <class T, class E = std::string>
struct [[nodiscard]] Outcome {
  std::optional<T> value;
  E error;
  static Outcome ok(T v) { return {std::move(v), {}}; }
  static Outcome fail(E e) { return {std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
  // The value; only after a check that there is one.
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

// Done, or one error.
template <class E>
struct [[nodiscard]] Outcome<void, E> {
  bool done = true;
  E error;
  static Outcome ok() { return {}; }
  static Outcome fail(E e) { return {false, std::move(e)}; }
  explicit operator bool() const { return done; }
};

}  // namespace quorix
