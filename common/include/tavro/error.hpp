#pragma once
// Failures are values: an Error carries a message, an optional wrapped cause
// and an identity, so sentinel errors can be recognised through any wrapping.
#include <memory>
#include <string>
#include <utility>

namespace tavro {

// What to do after a failure, as kindOf() reads it from an error.
enum class ErrorKind { None, Retry, NextSource, Stop, Other };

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
  static ErrorKind chainKind(const std::shared_ptr<const Rep>& from);
  friend Error withKind(Error e, const Error& kind);
  friend ErrorKind kindOf(const Error& e);
  std::shared_ptr<const Rep> rep_;
};

// Sentinels for what to do next after a failure; tag an error with withKind()
// or wrap one with %w.
const Error& errRetry();       // try the same source again later
const Error& errNextSource();  // give up on this source, try the next
const Error& errStop();        // stop altogether

// e with the same message that is also kind (is(kind) holds, and so does every
// is() that held for e; unwrap() gives e). An empty e stays empty.
Error withKind(Error e, const Error& kind);

// The first kind found from the outside in (an error's own identity before its
// withKind tag, both before its cause). None for no error, Other for an error
// of no kind.
ErrorKind kindOf(const Error& e);

// A value with its error, in the (value, error) style of the code base.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace tavro
