/*
 * Reads the system's adapters, drops those that do not qualify and returns the usable IPv4
 * addresses of the rest in a fixed order. For Enumerate, SystemInterfaces builds one record per
 * adapter, Candidates filters each record through Disqualification and addressRule, and Rank sorts
 * the joined result. The two halves meet in the "address/prefix" text: prefixText writes it and
 * parseAddressPrefix reads it back, so their formats must change together. Both filters answer
 * with a phrase, empty when accepted, so a decision and its explanation come from the same code.
 */
#include "enet/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#if defined(__linux__)
#include <linux/if_packet.h>
#elif defined(__APPLE__)
#include <net/if_dl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <tuple>

#include <boost/asio/ip/address.hpp>

#include "enet/bind.h"
#include "enet/identity.h"

namespace enet {

namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t HardwareAddrLength = 6;
constexpr unsigned MinPrefix = 1;
constexpr unsigned MaxPrefix = 30;  // a /31 or /32 has no room for a gateway beside us

// Changes ASCII letters only, so the result does not depend on the locale and other UTF-8 bytes in
// a name stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool usableHardwareAddr(const std::vector<std::uint8_t>& hw) {
  // Also refuses an adapter that reported no hardware address, and makes hw[0] valid to read.
  if (hw.size() != HardwareAddrLength) return false;
  if (hw[0] & 0x01) return false;  // group (multicast) address
  return std::any_of(hw.begin(), hw.end(), [](std::uint8_t b) { return b != 0; });
}

// 0xA9FE is 169.254 in the upper 16 bits.
bool isLinkLocal(const ip::address_v4& a) { return (a.to_uint() & 0xFFFF0000u) == 0xA9FE0000u; }

// "address/prefix" with a decimal prefix of 0 to 32 (no sign, no leading zero
// beyond a lone "0"); anything else is refused.
bool parseAddressPrefix(std::string_view text, ip::address& address, unsigned& prefix) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view digits = text.substr(slash + 1);
  // Three digits let an IPv6 length such as /128 through, so that addressRule can refuse the
  // address as not IPv4; the 1 to 30 range is checked there as well. The hexadecimal masks of
  // prefixText have 8 or 32 digits and stop here.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so the end has to be compared to
  // refuse "16x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  boost::system::error_code parseError;
  address = ip::make_address(std::string(text.substr(0, slash)), parseError);
  if (parseError) return false;
  prefix = value;
  return true;
}

std::string prefixText(const ip::address& address, const std::vector<std::uint8_t>& mask) {
  // Count leading one bits; the mask is a prefix when nothing follows them.
  unsigned ones = 0;
  bool prefix = true;
  bool seenZero = false;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (byte >> bit) & 1;
      if (one && seenZero) prefix = false;
      if (one && !seenZero) ++ones;
      if (!one) seenZero = true;
    }
  }
  std::string text = address.to_string() + "/";
  if (prefix) return text + std::to_string(ones);
  for (std::uint8_t byte : mask) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text;
}

}  // namespace

bool Qualifies(const SystemInterface& iface) { return Disqualification(iface).empty(); }

std::string Disqualification(const SystemInterface& iface) {
  // The first rule that matches supplies the phrase, so a loopback adapter that is also down is
  // reported as loopback.
  if (iface.Loopback) return "a loopback adapter";
  if (iface.PointToPoint) return "a point-to-point link";
  if (!iface.Up) return "down";
  if (!iface.Broadcast) return "not broadcast-capable";
  if (!usableHardwareAddr(iface.HardwareAddr)) return "no unique 6-byte hardware address";
  if (!ValidName(iface.Name)) return "its name is not a valid interface name";
  const std::string name = lower(iface.Name);
  // The first word found in list order is the one reported: "utun3" names "utun", although "tun"
  // occurs in it too.
  for (std::string_view word : DisqualifyingNameWords) {
    if (name.find(word) != std::string::npos) {
      return "its name contains \"" + std::string(word) + "\" (a virtual, tunnel, VPN or bridge adapter)";
    }
  }
  return "";
}

namespace {

// The Interface one address text of an adapter gives, or why none (a fixed phrase).
std::string_view addressRule(std::string_view text, ip::address_v4& v4, ip::network_v4& network) {
  // v4 and network are meaningful to the caller only when the result is empty; an early return can
  // leave them unset. The phrases are literals, so the returned view stays valid.
  ip::address address;
  unsigned prefix = 0;
  if (!parseAddressPrefix(text, address, prefix)) return "not an address with a prefix length";
  if (!address.is_v4()) return "not IPv4";
  v4 = address.to_v4();
  if (!ValidIPv4(v4.to_string())) return "not a unicast IPv4 address a gateway can answer";
  // Has to come before make_network_v4, which throws for a prefix above 32.
  if (prefix < MinPrefix || prefix > MaxPrefix) return "its prefix is outside /1 to /30 (no room for a gateway)";
  network = ip::make_network_v4(v4, static_cast<unsigned short>(prefix)).canonical();
  if (v4 == network.network()) return "the network's own address";
  if (v4 == network.broadcast()) return "the network's broadcast address";
  return "";
}

}  // namespace

std::vector<Interface> Candidates(const SystemInterface& iface) {
  std::vector<Interface> out;
  if (!Qualifies(iface)) return out;
  for (const std::string& text : iface.Addresses) {
    ip::address_v4 v4;
    ip::network_v4 network;
    // A refused address is skipped on its own; the adapter's other addresses still count.
    if (!addressRule(text, v4, network).empty()) continue;
    out.push_back(Interface{iface.Name, iface.Index, v4, network});
  }
  return out;
}

std::string AddressRejection(std::string_view text) {
  ip::address_v4 v4;
  ip::network_v4 network;
  return std::string(addressRule(text, v4, network));
}

std::vector<Interface> RankedCandidates(std::span<const SystemInterface> adapters) {
  std::vector<Interface> out;
  for (const SystemInterface& s : adapters) {
    std::vector<Interface> c = Candidates(s);
    out.insert(out.end(), c.begin(), c.end());
  }
  Rank(out);
  return out;
}

void Rank(std::vector<Interface>& candidates) {
  auto key = [](const Interface& c) {
    return std::tuple(!isLinkLocal(c.Address), std::string_view(c.Name), c.Address.to_string());
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Interface& a, const Interface& b) { return key(a) < key(b); });
}

core::Result<std::vector<SystemInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return systemError("route ip+net: interface list", errno);

  // getifaddrs gives one entry per address (and, per adapter, one link-layer
  // entry with the hardware address); gather them by name in system order.
  std::vector<SystemInterface> out;
  // Holds positions in out, not pointers, because out may move its elements when it grows.
  std::map<std::string, std::size_t, std::less<>> byName;
  auto entry = [&](const std::string& name) -> SystemInterface& {
    auto it = byName.find(name);
    if (it != byName.end()) return out[it->second];
    byName.emplace(name, out.size());
    SystemInterface& s = out.emplace_back();
    s.Name = name;
    // Gives 0 when the system finds no such name; a link-layer entry below may replace the value.
    s.Index = ::if_nametoindex(name.c_str());
    return s;
  };

  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
#if defined(__linux__)
    // An IPv4 address with a label ("en7:1") belongs to the adapter before the
    // colon; adapter names themselves never contain one.
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
#endif
    // The reference is good for this pass only, since the next new adapter can reallocate out.
    SystemInterface& s = entry(name);
    const unsigned flags = a->ifa_flags;
    s.Up = flags & IFF_UP;
    s.Broadcast = flags & IFF_BROADCAST;
    s.Loopback = flags & IFF_LOOPBACK;
    s.PointToPoint = flags & IFF_POINTOPOINT;
    // The adapter and its flags are already recorded, so one without any address still appears in
    // the result.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
#if defined(__linux__)
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Limits the copy to the bytes sll_addr really has, whatever length is reported. A longer
        // address is cut to 8 bytes and then fails the 6-byte rule.
        const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        s.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
        if (ll->sll_ifindex > 0) s.Index = static_cast<unsigned>(ll->sll_ifindex);
        break;
      }
#elif defined(__APPLE__)
      case AF_LINK: {
        const auto* dl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
        const auto* hw = reinterpret_cast<const std::uint8_t*>(LLADDR(dl));
        s.HardwareAddr.assign(hw, hw + dl->sdl_alen);
        if (dl->sdl_index > 0) s.Index = dl->sdl_index;
        break;
      }
#endif
      case AF_INET: {
        // Without a mask there is no prefix to write, so the address is left out.
        if (a->ifa_netmask == nullptr) break;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        // The socket structures hold network byte order, while address_v4 takes a host-order
        // number.
        const ip::address_v4 address(ntohl(in->sin_addr.s_addr));
        const std::uint32_t m = ntohl(mask->sin_addr.s_addr);
        // Highest byte first, because prefixText counts the leading ones from the front.
        const std::vector<std::uint8_t> maskBytes = {
            static_cast<std::uint8_t>(m >> 24), static_cast<std::uint8_t>(m >> 16),
            static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
        s.Addresses.push_back(prefixText(address, maskBytes));
        break;
      }
      case AF_INET6: {
        if (a->ifa_netmask == nullptr) break;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* mask6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
        const std::vector<std::uint8_t> maskBytes(std::begin(mask6->sin6_addr.s6_addr),
                                                  std::end(mask6->sin6_addr.s6_addr));
        // IPv6 addresses are kept although addressRule refuses them, so the adapter's record stays
        // complete. The scope id is not carried over, and the text has no "%" part that would name
        // it.
        s.Addresses.push_back(prefixText(ip::address_v6(bytes), maskBytes));
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  return out;
}

core::Result<std::vector<Interface>> Enumerate() {
  auto system = SystemInterfaces();
  // Only a failed system call is an error; a system with no qualifying adapter gives an empty
  // list.
  if (!system) return system.error();
  return RankedCandidates(*system);
}

ip::address_v4 Broadcast(const Interface& iface) {
  return ip::address_v4(iface.Address.to_uint() | ~iface.Network.netmask().to_uint());
}

}  // namespace enet
