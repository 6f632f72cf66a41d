/*
 * Builds errors as immutable nodes held by shared pointer, where an empty pointer means success.
 * Each node links to its cause and optionally to a second error beside it, and matching searches
 * both branches by node address, so equal text never makes two errors equal.
 */
#include "tavro/error.hpp"

namespace tavro {

Error Error::make(std::string msg) {
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), nullptr, nullptr}));
}

Error Error::wrapped(std::string fullMsg, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(fullMsg), cause.rep_, nullptr}));
}

Error Error::wrap(const std::string& context, Error cause) {
  // Success passes through unchanged, so a result can be wrapped without testing it first.
  if (!cause) return cause;
  return wrapped(context + ": " + cause.message(), cause);
}

const std::string& Error::message() const {
  static const std::string none;
  return rep_ ? rep_->msg : none;
}

Error Error::unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::chainHas(const std::shared_ptr<const Rep>& from, const Rep* target) {
  for (auto r = from; r; r = r->cause) {
    if (r.get() == target) return true;
    if (r->also && chainHas(r->also, target)) return true;
  }
  return false;
}

bool Error::is(const Error& target) const {
  // An empty target matches only success.
  if (!target.rep_) return !rep_;
  return chainHas(rep_, target.rep_.get());
}

Error withKind(Error e, const Error& kind) {
  if (!e || !kind) return e;
  // a new link keeps e as its cause (so every identity of e stays) and adds kind beside it
  return Error(std::make_shared<const Error::Rep>(Error::Rep{e.rep_->msg, e.rep_, kind.rep_}));
}

}  // namespace tavro
