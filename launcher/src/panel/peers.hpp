#pragma once
// What one device on the network may hold of the panel at once: its connections, and
// the exchanges (requests being answered, open streams and sockets) on them. Every one
// holds descriptors and a connection to the chat server, so a device that opens
// hundreds and never finishes them would leave none for the local window and the
// others. The panel's own machine is never counted.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavro {

class PeerLimits {
 public:
  PeerLimits(size_t connections, size_t exchanges) : maxConn_(connections), maxExch_(exchanges) {}

  // One held place of a peer, given back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(o.owner_), ip_(std::move(o.ip_)), exchange_(o.exchange_) { o.owner_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PeerLimits;
    Hold(PeerLimits* owner, std::string ip, bool exchange) : owner_(owner), ip_(std::move(ip)), exchange_(exchange) {}
    void release();
    PeerLimits* owner_ = nullptr;
    std::string ip_;
    bool exchange_ = false;
  };

  // A place for a connection or an exchange of the device at ip (deviceKey); an empty hold when it
  // has its share.
  Hold connection(const std::string& ip) { return take(ip, false); }
  Hold exchange(const std::string& ip) { return take(ip, true); }

 private:
  struct Count {
    size_t conn = 0, exch = 0;
  };
  Hold take(const std::string& ip, bool exchange);
  void give(const std::string& ip, bool exchange);
  const size_t maxConn_, maxExch_;
  std::mutex mu_;  // the connections of one peer run on several event loops
  std::unordered_map<std::string, Count> held_;
};

// The address part of a peer's "host:port" ("[v6]:port" too).
std::string peerIP(const std::string& remote);

// The device an address counts as (its share, its sign-in allowance): an IPv4 address (an IPv4-mapped
// one too) is one, and an IPv6 address stands for its /64, which one device fills with as many
// addresses as it likes.
std::string deviceKey(const std::string& ip);

// How many role checks of tokens the panel does not yet know one device may set off: a budget that
// fills again over `per` (a phone with its one token needs one per ten seconds), so made-up tokens
// cost the chat server a bounded number of lookups per device.
class LookupBudget {
 public:
  using Clock = std::chrono::steady_clock;
  LookupBudget(size_t lookups, Clock::duration per) : max_(lookups), per_(per) {}
  // Whether the device may have one more lookup now; it is counted when it may.
  bool take(const std::string& device, Clock::time_point now = Clock::now());

 private:
  struct Left {
    double n;
    Clock::time_point at;
  };
  const size_t max_;
  const Clock::duration per_;
  std::mutex mu_;
  std::unordered_map<std::string, Left> left_;
};

}  // namespace tavro
