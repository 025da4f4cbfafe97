// Failures as values that keep their kind on the way up. A low layer says
// what went wrong (which system call and its errno, text that did not parse,
// a bound that was passed); the command that the page called decides what the
// page is told, so a caller that needs to tell "missing" from "unreadable"
// asks the error instead of looking at the file a second time.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace desk {

enum class ErrorKind {
  Os,         // a system call failed: its errno and the operation
  Parse,      // text that is not what it should be (JSON, a reply)
  Limit,      // input past one of the desk's bounds (a size, a depth)
  NotAFile,   // a path that names something other than a regular file
  Message,    // a failure already worded for the page
};

class [[nodiscard]] Error {
 public:
  // `operation` names the call ("open", "read", ...) for whoever handles the
  // error; the page's text does not show it.
  static Error os(int code, std::string_view operation);
  // The current value of errno.
  static Error last_os(std::string_view operation);
  static Error parse(std::string text) { return {ErrorKind::Parse, 0, {}, std::move(text)}; }
  static Error limit(std::string text) { return {ErrorKind::Limit, 0, {}, std::move(text)}; }
  static Error not_a_file(std::string text) { return {ErrorKind::NotAFile, 0, {}, std::move(text)}; }
  static Error message(std::string text) { return {ErrorKind::Message, 0, {}, std::move(text)}; }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The errno of an OS error, 0 for every other kind.
  [[nodiscard]] int os_code() const { return code_; }
  [[nodiscard]] const std::string& operation() const { return operation_; }
  [[nodiscard]] bool is_os(int code) const { return kind_ == ErrorKind::Os && code_ == code; }

  // The text the page shows for this failure when its command has nothing
  // more specific to say: for an OS error os_error_text(errno), else the text
  // it was made with.
  [[nodiscard]] std::string text() const;

 private:
  Error(ErrorKind kind, int code, std::string operation, std::string text)
      : kind_(kind), code_(code), operation_(std::move(operation)), text_(std::move(text)) {}

  ErrorKind kind_;
  int code_;
  std::string operation_;
  std::string text_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Operating-system error texts in the one form the desk shows them: the
// system's description, " (os error ", the number, ")".
[[nodiscard]] std::string os_error_text(int error_number);
// The text for the current value of errno.
[[nodiscard]] std::string last_os_error();

namespace detail {

// The error of a failed expression on its way out of the enclosing function,
// whatever that function's error type: an Error passes unchanged; into a
// function that still speaks in texts it becomes its page text; a bare text
// into an Error becomes a Message.
template <typename E>
struct [[nodiscard]] Propagated {
  E error;

  template <typename T, typename F>
  operator std::expected<T, F>() && {  // NOLINT(google-explicit-constructor): that is the point
    if constexpr (std::is_same_v<E, Error> && std::is_same_v<F, std::string>) {
      return std::unexpected(error.text());
    } else if constexpr (std::is_same_v<E, std::string> && std::is_same_v<F, Error>) {
      return std::unexpected(Error::message(std::move(error)));
    } else {
      return std::unexpected(F(std::move(error)));
    }
  }
};

template <typename R>
decltype(auto) take_value(R&& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return typename std::remove_cvref_t<R>::value_type(std::move(*result));
  }
}

}  // namespace detail
}  // namespace desk

// DESK_TRY(expression): the value of a std::expected expression, or, when it
// holds an error, a return from the enclosing function with that error
// (converted as detail::Propagated describes). It replaces the hand-written
//   auto x = f(); if (!x) return std::unexpected(x.error());
// It is a statement expression, a GNU extension that GCC and Clang both
// have, because only a macro can return from its caller. For an expected
// of void it is a statement.
#define DESK_TRY(...)                                                                   \
  ({                                                                                    \
    auto&& desk_try_result_ = (__VA_ARGS__);                                            \
    if (!desk_try_result_) {                                                            \
      return ::desk::detail::Propagated<                                                \
          std::remove_cvref_t<decltype(desk_try_result_.error())>>{                     \
          std::move(desk_try_result_).error()};                                         \
    }                                                                                   \
    ::desk::detail::take_value(std::move(desk_try_result_));                            \
  })
