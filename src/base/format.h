#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace krv::base {

// One argument of Sprintf/Errorf. Holds a view of its value; it lives only for
// the duration of the call.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kError, kBytes };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const char* v) : kind_(Kind::kText), text_(v) {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}
  FormatArg(double v) : kind_(Kind::kFloat), f_(v) {}
  FormatArg(const Error& v) : kind_(Kind::kError), err_(&v) {}
  FormatArg(std::span<const std::uint8_t> v)
      : kind_(Kind::kBytes), text_(reinterpret_cast<const char*>(v.data()), v.size()) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::kUnsigned;
      u_ = static_cast<std::uint64_t>(v);
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signed_value() const { return i_; }
  std::uint64_t unsigned_value() const { return u_; }
  double float_value() const { return f_; }
  bool bool_value() const { return b_; }
  const Error* error() const { return err_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  const Error* err_ = nullptr;
};

// printf-style formatting with the verbs
//   %s text   %d decimal integer   %t true/false   %x lower-case hexadecimal
//   %q double-quoted with backslash escapes   %v plain value   %w wrapped error
//   %% a percent sign.
// A missing or surplus argument is rendered visibly ("%!d(MISSING)", "%!(EXTRA)").
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args,
                        std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return SprintfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Builds an error from a format; every %w argument stays recognisable as a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  std::vector<Error> causes;
  std::string message =
      SprintfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)), &causes);
  return Error::Compose(std::move(message), std::move(causes));
}

// A double-quoted string with backslash escapes for quotes, backslashes and
// non-printable characters: \a \b \f \n \r \t \v, \xNN for other bytes below
// 0x20, 0x7F and bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for other
// non-printable characters. Printable characters stay as they are.
std::string Quote(std::string_view text);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// The shortest decimal text that reads back to the same double.
std::string FormatFloat(double value);

// text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view text);

}  // namespace krv::base
