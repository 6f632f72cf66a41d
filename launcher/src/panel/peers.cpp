#include "panel/peers.hpp"

namespace tavro {

PeerLimits::Hold& PeerLimits::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    ip_ = std::move(o.ip_);
    exchange_ = o.exchange_;
    o.owner_ = nullptr;
  }
  return *this;
}

void PeerLimits::Hold::release() {
  if (owner_) owner_->give(ip_, exchange_);
  owner_ = nullptr;
}

PeerLimits::Hold PeerLimits::take(const std::string& ip, bool exchange) {
  std::lock_guard l(mu_);
  Count& c = held_[ip];
  size_t& n = exchange ? c.exch : c.conn;
  if (n >= (exchange ? maxExch_ : maxConn_)) {
    if (c.conn == 0 && c.exch == 0) held_.erase(ip);
    return {};
  }
  ++n;
  return Hold(this, ip, exchange);
}

void PeerLimits::give(const std::string& ip, bool exchange) {
  std::lock_guard l(mu_);
  auto it = held_.find(ip);
  if (it == held_.end()) return;
  size_t& n = exchange ? it->second.exch : it->second.conn;
  if (n) --n;
  if (it->second.conn == 0 && it->second.exch == 0) held_.erase(it);  // a peer gone leaves nothing behind
}

std::string peerIP(const std::string& remote) {
  std::string ip = remote.substr(0, remote.rfind(':'));
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

}  // namespace tavro
