#pragma once
// The value-or-error-text type returned by the program's fallible routines: every command
// answers a JSON value or an error text. The routines that only wrap system calls on a file or
// descriptor (whole_file.hpp, fd_write.hpp) answer the errno instead, because their callers tell
// the causes apart (a file that does not exist, a make that was cancelled) and word the text
// for their own context; platform::os_error turns the number into that text.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorin {

struct Error {
  std::string message;
};

[[nodiscard]] inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Expected {
 public:
  using value_type = T;

  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Expected(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
  // NOLINTBEGIN(bugprone-forwarding-reference-overload): the constraints leave Expected itself out
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Expected<T>>) Expected(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  // NOLINTEND(bugprone-forwarding-reference-overload)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  [[nodiscard]] const std::string& error() const { return std::get<1>(v_).message; }
  [[nodiscard]] Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_.message; }
  [[nodiscard]] Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Expected<void>;

}  // namespace quorin
