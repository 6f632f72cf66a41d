/*
 * Keeps per-device counts of held places and a refilling lookup allowance, both keyed by a device
 * string and each guarded by its own mutex. take() raises a count and returns a Hold; dropping or
 * overwriting that Hold runs release(), which lowers the count through give(). The Hold keeps a
 * raw pointer to its PeerLimits, so the limits must outlive it.
 */
#include "panel/peers.hpp"

#include <algorithm>

#include "tavro/asio.hpp"

namespace tavro {

PeerLimits::Hold& PeerLimits::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    ip_ = std::move(o.ip_);
    exchange_ = o.exchange_;
    // Without this the moved-from hold would give the same place back a second time when it is
    // destroyed.
    o.owner_ = nullptr;
  }
  return *this;
}

void PeerLimits::Hold::release() {
  if (owner_) owner_->give(ip_, exchange_);
  owner_ = nullptr;
}

PeerLimits::Hold PeerLimits::take(const std::string& address, bool exchange) {
  std::string ip = deviceKey(address);
  std::lock_guard l(mu_);
  Count& c = held_[ip];
  size_t& n = exchange ? c.exch : c.conn;
  if (n >= (exchange ? maxExch_ : maxConn_)) {
    // held_[ip] has already created the entry, so a refusal with a limit of 0 would otherwise
    // leave an empty record.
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

std::string deviceKey(const std::string& ip) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(ip, ec);
  if (ec) return ip;
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool LookupBudget::take(const std::string& device, Clock::time_point now) {
  std::lock_guard l(mu_);
  // devices whose budget is whole again are the same as unseen ones: the record stays small
  if (left_.size() > 4096)
    std::erase_if(left_, [&](const auto& e) { return now - e.second.at >= per_; });
  auto [it, fresh] = left_.try_emplace(device, Left{double(max_), now});
  Left& b = it->second;
  if (!fresh && now > b.at) {
    // The refill is proportional to elapsed time: with max_ 6 and per_ 60 s, 10 s give back 1.
    // Fractions are kept, and the cap on the next line stops idle time from piling up.
    double back = double(max_) * std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(per_);
    b.n = std::min(double(max_), b.n + back);
    b.at = now;
  }
  if (b.n < 1) return false;
  b.n -= 1;
  return true;
}

}  // namespace tavro
