#pragma once
// Failures are values: an Error carries a message, an optional wrapped cause
// and an identity, so sentinel errors can be recognised through any wrapping.
#include <memory>
#include <string>
#include <utility>

namespace tavro {

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text.
  static Error make(std::string msg);
  // A sentinel: compare with is(); keep it in a static.
  static Error sentinel(std::string msg) { return make(std::move(msg)); }
  // "text: cause" where text already holds the full message (the %w form).
  static Error wrapped(std::string fullMsg, Error cause);
  // "<context>: <cause text>".
  static Error wrap(const std::string& context, Error cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& message() const;
  std::string what() const { return message(); }
  // The wrapped cause, or an empty error.
  Error unwrap() const;
  // True when this error or any error it wraps is target (same identity).
  bool is(const Error& target) const;

  bool operator==(const Error& o) const { return rep_ == o.rep_; }

 private:
  struct Rep {
    std::string msg;
    std::shared_ptr<const Rep> cause;
    // A second identity this error also has (withKind), looked through like the cause.
    std::shared_ptr<const Rep> also;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  static bool chainHas(const std::shared_ptr<const Rep>& from, const Rep* target);
  friend Error withKind(Error e, const Error& kind);
  std::shared_ptr<const Rep> rep_;
};

// e with the same message that is also kind, a sentinel such as "timed out" or a
// request's "bad request" (is(kind) holds, and so does every is() that held for e;
// unwrap() gives e). An empty e stays empty.
Error withKind(Error e, const Error& kind);

// A value with its error, in the (value, error) style of the code base.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace tavro
