// What linkemu changes in its network namespace, each undone on exit: the
// nf_tables table whose rules queue the link's packets to it, and the TCP
// autocorking setting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace linkemu {

// "" when this process runs in a network namespace that `ip netns` made (one
// named under /run/netns, as the lab's are) and that is not the machine's own
// (that of process 1), else why linkemu refuses to run here.
std::string checkNamespace();

// "" when every name is an interface of this namespace that may carry the
// emulated link (not the loopback), else what is wrong.
std::string checkInterfaces(const std::vector<std::string>& interfaces);

// The nftables table `name` of family inet: a chain at postrouting queues the
// packets leaving through `interfaces` to queue `queue`, one at prerouting
// those arriving over them. A table of that name left by an earlier run is
// replaced. With nobody bound to the queue, packets pass.
class RuleTable {
 public:
  // `leaving`: with the postrouting chain; without it only arriving packets
  // are queued (the peer holds the other direction at its own arrival).
  RuleTable(std::string name, bool leaving) : name_(std::move(name)), leaving_(leaving) {}
  ~RuleTable() { remove(); }
  RuleTable(const RuleTable&) = delete;
  RuleTable& operator=(const RuleTable&) = delete;

  std::string install(const std::vector<std::string>& interfaces, std::uint16_t queue);
  // Deletes the rules but keeps the chains: no further packet reaches the
  // queue, and those waiting in it stay there. "" or the error.
  std::string stopQueueing();
  // Deletes the table if install() made it; "" or the error. Taking a chain's
  // hook away makes the kernel drop every packet still waiting in the
  // namespace's queues, so stopQueueing() and the verdicts come first.
  std::string remove();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool leaving_ = true;
  bool installed_ = false;
};

// Runs `fn` with this thread in the network namespace `name` (one under
// /run/netns), and back in its own afterwards: sockets that `fn` opens belong
// to that namespace for good. The error, or what `fn` returns.
std::string inNamespace(const std::string& name, const std::function<std::string()>& fn);

// net.ipv4.tcp_autocorking of this namespace, set to 0 for as long as the
// object lives. A packet held here still counts as not yet sent for its
// socket, and autocorking would then hold that socket's next small write
// back until the held packet leaves, a whole delay later.
class AutocorkingOff {
 public:
  AutocorkingOff() = default;
  ~AutocorkingOff() { restore(); }
  AutocorkingOff(const AutocorkingOff&) = delete;
  AutocorkingOff& operator=(const AutocorkingOff&) = delete;

  std::string apply();
  std::string restore();

 private:
  std::optional<std::string> old_;
};

}  // namespace linkemu
