/*
 * Prepares a network namespace for the emulator and undoes the changes: it checks where it runs,
 * writes nf_tables rules over netlink that send the link's packets to a netfilter queue, and turns
 * TCP autocorking off. The put functions append messages to a batch; transaction sends the batch
 * and collects the kernel's answers, so each RuleTable method makes one atomic change. Errors
 * travel as text, with an empty string for success. The order is install, stopQueueing, remove,
 * each called in the namespace that holds the table, which for a peer means through inNamespace.
 */
#include "host.h"

#include <fcntl.h>
#include <sched.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <memory>

namespace linkemu {

namespace {

constexpr const char* AutocorkingPath = "/proc/sys/net/ipv4/tcp_autocorking";
constexpr const char* NamedNamespaces = "/run/netns";
// IPv4 and IPv6 alike.
constexpr std::uint16_t RuleFamily = NFPROTO_INET;

// Reads errno, so it has to be called before anything else can change it.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Gives the first line without its newline; ok is false when the file cannot be opened or is
// empty.
std::string readFile(const char* path, bool& ok) {
  std::ifstream in(path);
  std::string value;
  ok = static_cast<bool>(std::getline(in, value));
  return value;
}

// The stream buffers the value, so a refusal by the kernel may show only when close() writes it
// out; the state is therefore tested after closing.
bool writeFile(const char* path, const std::string& value) {
  std::ofstream out(path);
  out << value << '\n';
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// Two namespace files with the same device and inode are the same namespace. The path goes through
// thread-self because setns moves a single thread, and this check also runs inside inNamespace.
std::string checkNamespace() {
  struct stat self {};
  if (stat("/proc/thread-self/ns/net", &self) != 0) return systemError("/proc/thread-self/ns/net");
  // The machine's own namespace is that of process 1, where that can be seen.
  struct stat first {};
  // When the entry of process 1 cannot be read, this test is passed over and the search under
  // /run/netns decides alone.
  if (stat("/proc/1/ns/net", &first) == 0 && self.st_dev == first.st_dev && self.st_ino == first.st_ino) {
    return "this is the machine's own network namespace; run linkemu inside a lab namespace "
           "(tools/lab/lab.sh emulate NAME IFACE PROFILE)";
  }
  // And only in one that `ip netns` made, as the lab's are.
  std::error_code ec;
  // With ec passed, a missing directory gives an empty loop instead of an exception, and the
  // function ends in the refusal below.
  for (const auto& entry : std::filesystem::directory_iterator(NamedNamespaces, ec)) {
    struct stat named {};
    if (stat(entry.path().c_str(), &named) == 0 && named.st_dev == self.st_dev && named.st_ino == self.st_ino) {
      return "";
    }
  }
  return "this network namespace is none of those under /run/netns; run linkemu inside a lab namespace "
         "(tools/lab/lab.sh emulate NAME IFACE PROFILE)";
}

// Names are looked up in the calling thread's namespace, so a peer's interfaces have to be checked
// from within inNamespace.
std::string checkInterfaces(const std::vector<std::string>& interfaces) {
  if (interfaces.empty()) return "no interface given (-interface NAME)";
  for (const std::string& name : interfaces) {
    // IF_NAMESIZE is 16 and counts the terminating zero, so the longest name accepted has 15
    // characters.
    if (name.empty() || name.size() >= IF_NAMESIZE) return "invalid interface name '" + name + "'";
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
        return "invalid interface name '" + name + "'";
      }
    }
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return "no interface " + name + " in this namespace";
    // Both chains would see each packet on the loopback: it would be delayed twice.
    if (name == "lo") return "the loopback cannot carry the emulated link";
  }
  return "";
}

namespace {

// One nf_tables transaction: every message that `build` puts into the batch
// takes effect, or none does. "" or the kernel's refusal.
std::string transaction(const std::function<void(mnl_nlmsg_batch*, std::uint32_t&)>& build) {
  mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
  if (!socket) return systemError("netlink socket");
  // Closes the socket on every return below.
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> closer(socket, mnl_socket_close);
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return systemError("netlink bind");
  // A missing answer would otherwise block the program for good; after five seconds without one
  // the receive fails and the error is returned.
  timeval patience{5, 0};
  setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::uint32_t portId = mnl_socket_get_portid(socket);

  std::vector<char> buffer(2 * MNL_SOCKET_BUFFER_SIZE);
  mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buffer.data(), buffer.size());
  std::uint32_t sequence = 1;
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), sequence++);
  mnl_nlmsg_batch_next(batch);
  // The begin message took number 1, so first is 2. Installing for one interface with both chains
  // builds three table, two chain and two rule messages: sequence reaches 9 and expected is 7. The
  // begin and end messages ask for no answer and stay out of the count.
  const std::uint32_t first = sequence;
  build(batch, sequence);
  const std::uint32_t expected = sequence - first;  // every message asks for an answer
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), sequence++);
  mnl_nlmsg_batch_next(batch);
  const ssize_t sent = mnl_socket_sendto(socket, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch));
  // Frees the batch's bookkeeping, so it comes after the last use of its head and size; the bytes
  // themselves belong to buffer.
  mnl_nlmsg_batch_stop(batch);
  if (sent < 0) return systemError("nf_tables request");

  std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t acknowledged = 0;
  while (acknowledged < expected) {
    const ssize_t n = mnl_socket_recvfrom(socket, answer.data(), answer.size());
    if (n < 0) return systemError("nf_tables answer");
    int left = static_cast<int>(n);
    // One receive can bring several answers, so each message in it is looked at.
    for (auto* m = reinterpret_cast<const nlmsghdr*>(answer.data()); mnl_nlmsg_ok(m, left);
         m = mnl_nlmsg_next(m, &left)) {
      // An acknowledgement is an NLMSG_ERROR message with code 0; a refusal carries a negative
      // errno value, hence the sign change for strerror.
      if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_pid != portId) continue;
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
      if (error->error != 0) return std::string("nf_tables: ") + std::strerror(-error->error);
      ++acknowledged;
    }
  }
  return "";
}

// Appends one message. It adds NLM_F_ACK and takes exactly one sequence number, and transaction's
// count of expected answers rests on both. The payload is copied into the batch, so callers may
// free the object right afterwards.
template <typename Object, typename Payload>
void put(mnl_nlmsg_batch* batch, std::uint32_t& sequence, int type, int flags, Object* object,
         nlmsghdr* (*header)(char*, std::uint16_t, std::uint16_t, std::uint16_t, std::uint32_t), Payload payload) {
  nlmsghdr* m = header(static_cast<char*>(mnl_nlmsg_batch_current(batch)), static_cast<std::uint16_t>(type),
                       RuleFamily, static_cast<std::uint16_t>(flags | NLM_F_ACK), sequence++);
  payload(m, object);
  mnl_nlmsg_batch_next(batch);
}

// Serves creation and deletion alike: type picks the operation, and family and name identify the
// table in both cases.
void putTable(mnl_nlmsg_batch* batch, std::uint32_t& sequence, std::uint16_t type, std::uint16_t flags,
              const std::string& name) {
  nftnl_table* table = nftnl_table_alloc();
  nftnl_table_set_u32(table, NFTNL_TABLE_FAMILY, RuleFamily);
  nftnl_table_set_str(table, NFTNL_TABLE_NAME, name.c_str());
  put(batch, sequence, type, flags, table, nftnl_table_nlmsg_build_hdr, nftnl_table_nlmsg_build_payload);
  nftnl_table_free(table);
}

// The hook number and priority make this a base chain, one the kernel calls for passing packets
// itself. The accept policy lets packets that match no rule go on.
void putChain(mnl_nlmsg_batch* batch, std::uint32_t& sequence, const std::string& table, const char* name,
              std::uint32_t hook, std::int32_t priority) {
  nftnl_chain* chain = nftnl_chain_alloc();
  nftnl_chain_set_u32(chain, NFTNL_CHAIN_FAMILY, RuleFamily);
  nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, table.c_str());
  nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, name);
  nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, hook);
  nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, priority);
  nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, NF_ACCEPT);
  put(batch, sequence, NFT_MSG_NEWCHAIN, NLM_F_CREATE, chain, nftnl_chain_nlmsg_build_hdr,
      nftnl_chain_nlmsg_build_payload);
  nftnl_chain_free(chain);
}

// In `chain`: a packet whose input (or output) interface is `interface` goes to queue `queue`.
void putQueueRule(mnl_nlmsg_batch* batch, std::uint32_t& sequence, const std::string& table, const char* chain,
                  bool output, const std::string& interface, std::uint16_t queue) {
  nftnl_rule* rule = nftnl_rule_alloc();
  nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, RuleFamily);
  nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, table.c_str());
  nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, chain);

  // The expressions run in the order they are added: this one loads the interface name into
  // register 1, the comparison ends the rule on a mismatch, and only then is the target reached.
  nftnl_expr* meta = nftnl_expr_alloc("meta");
  nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, output ? NFT_META_OIFNAME : NFT_META_IIFNAME);
  nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
  nftnl_rule_add_expr(rule, meta);

  // All 16 bytes are compared, zero padding included, so the match is exact: "eth1" does not catch
  // packets of "eth10".
  char name[IFNAMSIZ] = {};
  std::memcpy(name, interface.data(), std::min(interface.size(), sizeof name - 1));
  nftnl_expr* cmp = nftnl_expr_alloc("cmp");
  nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, name, sizeof name);
  nftnl_rule_add_expr(rule, cmp);

  // The kernel has the netfilter queue only as the xtables target NFQUEUE
  // (through nf_tables' compatibility layer), not as nf_tables' own queue
  // expression; the nft program cannot write that target, so the rules are
  // made here. Bypass: with nobody bound to the queue, packets pass.
  xt_NFQ_info_v3 target{};
  target.queuenum = queue;
  // A single queue, so packets are not spread over several by flow.
  target.queues_total = 1;
  target.flags = NFQ_FLAG_BYPASS;
  // The expression keeps the target's data and frees it with free().
  constexpr std::size_t infoSize = XT_ALIGN(sizeof target);
  // calloc leaves the alignment padding after the structure zeroed.
  void* info = std::calloc(1, infoSize);
  std::memcpy(info, &target, sizeof target);
  nftnl_expr* queueing = nftnl_expr_alloc("target");
  nftnl_expr_set_str(queueing, NFTNL_EXPR_TG_NAME, "NFQUEUE");
  // The revision tells the kernel how to read the data and has to agree with the structure used,
  // xt_NFQ_info_v3.
  nftnl_expr_set_u32(queueing, NFTNL_EXPR_TG_REV, 3);
  nftnl_expr_set(queueing, NFTNL_EXPR_TG_INFO, info, infoSize);
  nftnl_rule_add_expr(rule, queueing);

  put(batch, sequence, NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, rule, nftnl_rule_nlmsg_build_hdr,
      nftnl_rule_nlmsg_build_payload);
  // Frees the expressions too, as the rule has owned them since they were added.
  nftnl_rule_free(rule);
}

}  // namespace

std::string RuleTable::install(const std::vector<std::string>& interfaces, std::uint16_t queue) {
  auto err = transaction([&](mnl_nlmsg_batch* batch, std::uint32_t& sequence) {
    // Create, delete and create again: a table of this name left by a run
    // that was killed goes, and the transaction still succeeds without one.
    putTable(batch, sequence, NFT_MSG_NEWTABLE, NLM_F_CREATE, name_);
    putTable(batch, sequence, NFT_MSG_DELTABLE, 0, name_);
    putTable(batch, sequence, NFT_MSG_NEWTABLE, NLM_F_CREATE, name_);
    // Last in postrouting and first in prerouting: the delay sits on the wire.
    if (leaving_) putChain(batch, sequence, name_, "leaving", NF_INET_POST_ROUTING, 300);
    // Present in both modes, since a table without the leaving chain still queues what arrives.
    putChain(batch, sequence, name_, "arriving", NF_INET_PRE_ROUTING, -300);
    for (const std::string& interface : interfaces) {
      if (leaving_) putQueueRule(batch, sequence, name_, "leaving", true, interface, queue);
      putQueueRule(batch, sequence, name_, "arriving", false, interface, queue);
    }
  });
  if (!err.empty()) return err;
  // Set only after success: without it stopQueueing() and remove() do nothing, so a failed install
  // never leads to deleting a table that is not there.
  installed_ = true;
  return "";
}

// Leaves installed_ set, because the table and its chains still have to be deleted by remove().
std::string RuleTable::stopQueueing() {
  if (!installed_) return "";
  return transaction([&](mnl_nlmsg_batch* batch, std::uint32_t& sequence) {
    for (const char* chain : {"leaving", "arriving"}) {
      // This chain was never created without leaving_, and naming it would make the kernel refuse
      // the whole transaction.
      if (!leaving_ && std::string_view(chain) == "leaving") continue;
      // A rule message with a chain and no handle names every rule of the chain.
      nftnl_rule* rule = nftnl_rule_alloc();
      nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, RuleFamily);
      nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, name_.c_str());
      nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, chain);
      put(batch, sequence, NFT_MSG_DELRULE, 0, rule, nftnl_rule_nlmsg_build_hdr, nftnl_rule_nlmsg_build_payload);
      nftnl_rule_free(rule);
    }
  });
}

// Deleting the table takes its chains and any remaining rules with it.
std::string RuleTable::remove() {
  if (!installed_) return "";
  // Cleared before the attempt, so the destructor does not repeat it after an explicit call, even
  // a failed one.
  installed_ = false;
  return transaction([&](mnl_nlmsg_batch* batch, std::uint32_t& sequence) {
    putTable(batch, sequence, NFT_MSG_DELTABLE, 0, name_);
  });
}

// Only the calling thread moves. fn reports failure through its returned text, and the way back is
// taken whatever that text says.
std::string inNamespace(const std::string& name, const std::function<std::string()>& fn) {
  const std::string path = std::string(NamedNamespaces) + "/" + name;
  const int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (there < 0) return systemError(path);
  // Opened before the switch: the descriptor keeps referring to the original namespace once the
  // thread has left it.
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    close(there);
    return systemError("/proc/thread-self/ns/net");
  }
  std::string result;
  if (setns(there, CLONE_NEWNET) != 0) {
    result = systemError("setns " + name);
  } else {
    result = fn();
    // This error replaces whatever fn returned, since the thread is now stuck in the wrong
    // namespace.
    if (setns(home, CLONE_NEWNET) != 0) result = systemError("setns back");  // cannot go on
  }
  close(there);
  close(home);
  return result;
}

// The old value is read before the write that replaces it. Both act on the calling thread's
// namespace, so this belongs outside inNamespace.
std::string AutocorkingOff::apply() {
  bool ok = false;
  std::string value = readFile(AutocorkingPath, ok);
  if (!ok) return systemError(AutocorkingPath);
  if (!writeFile(AutocorkingPath, "0")) return systemError(AutocorkingPath);
  // Remembered only once the write has succeeded; until then restore() has nothing to undo.
  old_ = value;
  return "";
}

std::string AutocorkingOff::restore() {
  if (!old_) return "";
  const std::string value = *old_;
  // Forgotten before the write, so the destructor's call after an explicit restore() does nothing.
  old_.reset();
  if (!writeFile(AutocorkingPath, value)) return systemError(AutocorkingPath);
  return "";
}

}  // namespace linkemu
