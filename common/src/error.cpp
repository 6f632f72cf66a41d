#include "tavro/error.hpp"

namespace tavro {

Error Error::make(std::string msg) {
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), nullptr}));
}

Error Error::wrapped(std::string fullMsg, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(fullMsg), cause.rep_}));
}

Error Error::wrap(const std::string& context, Error cause) {
  if (!cause) return cause;
  return wrapped(context + ": " + cause.message(), cause);
}

const std::string& Error::message() const {
  static const std::string none;
  return rep_ ? rep_->msg : none;
}

Error Error::unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (auto r = rep_; r; r = r->cause)
    if (r == target.rep_) return true;
  return false;
}

}  // namespace tavro
