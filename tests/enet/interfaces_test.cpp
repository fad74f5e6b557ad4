// Which local interfaces a scan uses, in which order, and where it sends.
#include "enet/interfaces.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <string>
#include <vector>

#include "enet/bind.h"

namespace {

using namespace enet;

// Made-up adapters are passed through the selection rules, and the resulting addresses are
// compared as text. This helper builds an adapter that qualifies, so a test spoils one property
// and sees what is refused. Candidates turns one adapter into its usable addresses, Rank orders a
// list of them, RankedCandidates does both, and Broadcast derives the target from one entry. Only
// the last two tests touch the real system, and neither sends anything.
SystemInterface adapter(std::string name, std::vector<std::string> addresses) {
  SystemInterface s;
  s.Index = 7;
  s.Name = std::move(name);
  s.HardwareAddr = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  s.Up = true;
  s.Broadcast = true;
  s.Addresses = std::move(addresses);
  return s;
}

std::vector<std::string> addressesOf(const std::vector<Interface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.Name + " " + i.Address.to_string() + " " + i.Network.to_string());
  return out;
}

TEST(Candidates, QualifyingAdapterGivesEachUsableAddress) {
  auto s = adapter("en7", {"169.254.3.4/16", "fe80::1/64", "10.1.2.3/24"});
  auto c = Candidates(s);
  // The IPv6 address is dropped without costing the adapter its other addresses, and the rest keep
  // the order they were given in.
  EXPECT_EQ(addressesOf(c), (std::vector<std::string>{"en7 169.254.3.4 169.254.0.0/16", "en7 10.1.2.3 10.1.2.0/24"}));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Index, 7u);
}

TEST(Candidates, AdapterRules) {
  struct Case {
    const char* what;
    std::function<void(SystemInterface&)> change;
  };
  // Each row breaks one rule of an adapter that would otherwise pass. A hardware address needs six
  // bytes, a clear group bit and some bit set; the name must be valid as well.
  const std::vector<Case> refused = {
      {"down", [](SystemInterface& s) { s.Up = false; }},
      {"not broadcast-capable", [](SystemInterface& s) { s.Broadcast = false; }},
      {"loopback", [](SystemInterface& s) { s.Loopback = true; }},
      {"point-to-point", [](SystemInterface& s) { s.PointToPoint = true; }},
      {"no hardware address", [](SystemInterface& s) { s.HardwareAddr.clear(); }},
      {"8-byte hardware address", [](SystemInterface& s) { s.HardwareAddr = {2, 1, 2, 3, 4, 5, 6, 7}; }},
      {"group hardware address", [](SystemInterface& s) { s.HardwareAddr[0] = 0x01; }},
      {"zero hardware address", [](SystemInterface& s) { s.HardwareAddr = {0, 0, 0, 0, 0, 0}; }},
      {"name with a tab", [](SystemInterface& s) { s.Name = "en\t7"; }},
      {"empty name", [](SystemInterface& s) { s.Name = ""; }},
      {"name of invalid UTF-8", [](SystemInterface& s) { s.Name = "en\xff"; }},
  };
  for (const auto& c : refused) {
    auto s = adapter("en7", {"169.254.3.4/16"});
    c.change(s);
    EXPECT_TRUE(Candidates(s).empty()) << c.what;
    // The reason for people (enet-scan) is there exactly when the adapter is refused.
    EXPECT_FALSE(Qualifies(s)) << c.what;
    EXPECT_NE(Disqualification(s), "") << c.what;
  }
  EXPECT_EQ(Disqualification(adapter("en7", {"169.254.3.4/16"})), "");
  // A hardware address with the group bit clear but other bits of the first byte set is fine.
  auto s = adapter("en7", {"169.254.3.4/16"});
  // 0xFE is 11111110 in binary: every bit is set except the lowest, which is the group bit.
  s.HardwareAddr[0] = 0xFE;
  EXPECT_EQ(Candidates(s).size(), 1u);
}

TEST(Candidates, NamesThatLookVirtualAreRefused) {
  // The words match inside a name and without regard to case, as "MyVirtualNIC" and "VIRTUAL"
  // show.
  for (const char* name : {"bridge100", "utun3", "awdl0", "llw0", "vboxnet0", "docker0", "MyVirtualNIC",
                           "VIRTUAL", "lo0-loopback", "tun0", "tap1", "vpn2", "vmnet8", "vmware1",
                           "vEthernet (Default Switch)", "Hyper-V", "veth12", "br-1a2b", "tailscale0",
                           "WireGuard", "wg-wireguard"}) {
    EXPECT_TRUE(Candidates(adapter(name, {"169.254.3.4/16"})).empty()) << name;
  }
  // Every listed word refuses on its own, wherever it stands and in any case.
  for (std::string_view word : DisqualifyingNameWords) {
    std::string upper(word);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(Candidates(adapter("x" + upper + "1", {"169.254.3.4/16"})).empty()) << word;
  }
  // Ordinary names must still pass. "Ethernet 2" is close to the refused "vEthernet (Default
  // Switch)", so a new word in the list must not be part of it.
  for (const char* name : {"en7", "en0", "eth0", "enp0s31f6", "Ethernet 2"}) {
    EXPECT_EQ(Candidates(adapter(name, {"169.254.3.4/16"})).size(), 1u) << name;
  }
}

TEST(Candidates, AddressRules) {
  const std::vector<std::string> refused = {
      "169.254.3.4/31",  "169.254.3.4/32", "10.0.0.5/0",       "10.0.0.5/33",  "fe80::1/64",
      "::ffff:10.0.0.1/120", "127.0.0.2/8", "0.1.2.3/8",      "224.0.0.251/4", "10.0.0.255/24",
      "10.0.0.0/24",     "10.0.0.01/24",   "10.0.0.5",          "10.0.0.5/ff00ff00", "10.0.0.5/024",
      "10.0.0.5/+24",    "10.0.0.5/",      "garbage/24",        "",
  };
  for (const auto& a : refused) {
    EXPECT_TRUE(Candidates(adapter("en7", {a})).empty()) << a;
    EXPECT_NE(AddressRejection(a), "") << a;
  }
  for (const char* a : {"10.0.0.5/30", "10.0.0.5/1", "240.0.0.1/8", "192.168.1.254/24"}) {
    EXPECT_EQ(Candidates(adapter("en7", {a})).size(), 1u) << a;
    EXPECT_EQ(AddressRejection(a), "") << a;
  }
}

TEST(Candidates, ReasonsSayWhichRuleRefused) {
  auto s = adapter("lo", {"127.0.0.1/8"});
  s.Loopback = true;
  // This adapter now breaks two rules, and the loopback reason must be the one reported.
  s.Broadcast = false;
  EXPECT_EQ(Disqualification(s), "a loopback adapter");
  // The adapter has no addresses, yet its name alone gives the reason, which quotes the word that
  // matched.
  EXPECT_NE(Disqualification(adapter("br-1a2b", {})).find("\"br-\""), std::string::npos);
  EXPECT_NE(AddressRejection("169.254.3.4/32").find("/1 to /30"), std::string::npos);
  EXPECT_EQ(AddressRejection("fe80::1/64"), "not IPv4");
  EXPECT_EQ(AddressRejection("10.0.0.255/24"), "the network's broadcast address");
}

TEST(RankedCandidates, IsEnumerateOnAGivenList) {
  // en9 comes last in the input but first in the result, because link-local addresses lead.
  // docker0 falls out by its name and fe80::1 by its family.
  std::vector<SystemInterface> adapters = {adapter("en2", {"10.0.2.5/24"}), adapter("docker0", {"172.17.0.1/16"}),
                                           adapter("en9", {"169.254.9.9/16", "fe80::1/64"})};
  EXPECT_EQ(addressesOf(RankedCandidates(adapters)),
            (std::vector<std::string>{"en9 169.254.9.9 169.254.0.0/16", "en2 10.0.2.5 10.0.2.0/24"}));
}

TEST(Rank, LinkLocalFirstThenNameThenAddressTextInByteOrder) {
  std::vector<Interface> list;
  for (const auto& [name, address] : std::vector<std::pair<std::string, std::string>>{
           {"en2", "10.0.2.5/24"},
           {"en10", "10.0.0.9/24"},
           {"en10", "10.0.0.10/24"},
           {"en9", "169.254.9.9/16"},
           {"en11", "169.254.1.1/16"},
       }) {
    auto c = Candidates(adapter(name, {address}));
    list.insert(list.end(), c.begin(), c.end());
  }
  Rank(list);
  EXPECT_EQ(addressesOf(list), (std::vector<std::string>{
                                   "en11 169.254.1.1 169.254.0.0/16",
                                   "en9 169.254.9.9 169.254.0.0/16",
                                   "en10 10.0.0.10 10.0.0.0/24",
                                   "en10 10.0.0.9 10.0.0.0/24",
                                   "en2 10.0.2.5 10.0.2.0/24",
                               }));
}

TEST(Broadcast, DirectedBroadcastOfTheNetwork) {
  // The result is the address with all host bits set. For /12 the low four bits of the second byte
  // belong to the host, so 172.16 becomes 172.31 and the last two bytes become 255.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"169.254.3.4/16", "169.254.255.255"},
      {"10.0.0.5/24", "10.0.0.255"},
      {"10.0.0.5/30", "10.0.0.7"},
      {"172.16.200.9/12", "172.31.255.255"},
  };
  for (const auto& [address, broadcast] : cases) {
    auto c = Candidates(adapter("en7", {address}));
    ASSERT_EQ(c.size(), 1u) << address;
    EXPECT_EQ(Broadcast(c[0]).to_string(), broadcast) << address;
  }
}

TEST(SystemInterfaces, ReadsTheLoopbackAdapterWithoutQualifyingIt) {
  // Every namespace has a loopback adapter; reading the list sends nothing.
  auto list = SystemInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  bool sawLoopback = false;
  for (const auto& s : *list) {
    if (!s.Loopback) continue;
    sawLoopback = true;
    EXPECT_GE(s.Index, 1u);
    EXPECT_TRUE(Candidates(s).empty()) << s.Name;
    if (s.Up) {
      EXPECT_NE(std::find(s.Addresses.begin(), s.Addresses.end(), "127.0.0.1/8"), s.Addresses.end());
    }
  }
  EXPECT_TRUE(sawLoopback);
}

TEST(InterfaceControl, RefusesMissingIndexAndUnknownInterface) {
  // The socket only serves as something to bind to an adapter.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // 0 and -1 must be refused with the fixed message for a missing index, rather than passed on as
  // if they named an adapter.
  for (int index : {0, -1}) {
    auto st = interfaceControl(fd, index);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), ErrMissingAdapterIndex);
  }
  // An index that no adapter is expected to have. Only the failure is checked, since the wording
  // is not fixed here.
  auto st = interfaceControl(fd, 999999);
  EXPECT_FALSE(st.ok());
  ::close(fd);
}

}  // namespace
