// Vehicle identity rules: the text checks, the whole-record rule, equality,
// and the hand-written pattern checks held against the regular expressions.
#include "enet/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
// GCC 12 reports a false "may be used uninitialized" inside <regex> when
// building with the sanitizers (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <vector>

namespace {

using namespace enet;

// Tables of texts and records are run through the validators, with each row stating whether it
// must pass. The record tests start from one valid identity per protocol and change a copy, so a
// failing row points at one rule. The last part feeds mutated texts to both a regular expression
// and its hand-written counterpart and requires the same verdict. That comparison also counts
// matches, since agreement on refusals alone would prove little.
struct TextCase {
  std::string text;
  bool ok;
};

// A VIN has 17 characters, upper-case letters without I, O and Q or digits, and they must not all
// be the same. Sixteen zeros and an A therefore pass, while seventeen zeros do not. The row with
// the NUL gives its length explicitly; as a plain literal it would end at the NUL and test only a
// text of 16.
TEST(ValidVIN, Boundaries) {
  const std::vector<TextCase> cases = {
      {"WBA00000000000001", true},
      {"WBAPRZ98765432100", true},
      {"wba00000000000001", false},  // lower case
      {"WBI00000000000001", false},
      {"WBO00000000000001", false},
      {"WBQ00000000000001", false},
      {"WBA0000000000001", false},    // 16
      {"WBA000000000000012", false},  // 18
      {"AAAAAAAAAAAAAAAAA", false},   // one character 17 times
      {"00000000000000000", false},
      {"0000000000000000A", true},
      {"WBA0000000000000 ", false},
      {std::string("WBA0000000000000\0", 17), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidVIN(c.text), c.ok) << c.text;
}

TEST(ValidIPv4, Boundaries) {
  const std::vector<TextCase> cases = {
      {"169.254.10.20", true},   {"10.0.0.1", true},         {"240.0.0.1", true},
      {"192.168.0.255", true},   {"1.0.0.0", true},          {"223.255.255.254", true},
      {"126.255.255.255", true}, {"128.0.0.1", true},        {"254.255.255.255", true},
      {"0.1.2.3", false},        {"127.0.0.1", false},       {"127.255.1.2", false},
      {"224.0.0.251", false},    {"239.255.255.255", false}, {"255.255.255.255", false},
      {"0.0.0.0", false},        {"10.0.0.01", false},       {"010.0.0.1", false},
      {" 10.0.0.1", false},      {"10.0.0.1 ", false},       {"::ffff:10.0.0.1", false},
      {"::ffff:a00:1", false},   {"fe80::1", false},         {"::1", false},
      {"10.0.0.256", false},     {"10.0.0", false},          {"10.0.0.1.2", false},
      {"10..0.1", false},        {"10.0.0.", false},         {"1e1.0.0.1", false},
      {"+1.0.0.1", false},       {"10.0.0.1%en0", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIPv4(c.text), c.ok) << c.text;
}

// The unit may be several bytes long, so n counts characters rather than bytes when the unit is
// one UTF-8 sequence.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// The limit is 128 characters, not bytes: 128 four-byte characters make 512 bytes and still pass.
// Bytes must form strict UTF-8, and control characters below 32 as well as 127 are refused. A
// check by byte would wrongly refuse U+0080, whose bytes are C2 80.
TEST(ValidName, Boundaries) {
  const std::vector<TextCase> cases = {
      {"en7", true},
      {repeat("\xC3\xA9", 128), true},   // 128 two-byte characters (256 bytes)
      {repeat("\xC3\xA9", 129), false},  // 129
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat("\xF0\x9F\x98\x80", 128), true},  // four-byte characters count once
      {"\xC2\x80", true},                       // U+0080 is not below 32 and not 127
      {"en\t7", false},
      {"en\n7", false},
      {"en\x7F", false},
      {std::string("en\0", 3), false},
      {"\x1F", false},
      {" ", true},
      {"en\xC3", false},            // truncated sequence
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.text), c.ok) << c.text;
}

// The group bit is the lowest bit of the first byte. It is set in 01, 03 and FF, which are
// refused, and clear in 02, which passes. The all-zero address has it clear too and needs a rule
// of its own.
TEST(ValidMAC, Boundaries) {
  const std::vector<TextCase> cases = {
      {"00:1A:2B:3C:4D:5E", true},     {"02:00:00:00:00:00", true},   // locally administered,
                                                                      // unicast
      {"00:1a:2b:3c:4d:5e", false},    {"01:00:5E:00:00:01", false},  // group bit
      {"FF:FF:FF:FF:FF:FF", false},    {"03:00:00:00:00:00", false}, {"00:00:00:00:00:00", false},
      {"00-1A-2B-3C-4D-5E", false},    {"001A2B3C4D5E", false},      {"00:1A:2B:3C:4D", false},
      {"00:1A:2B:3C:4D:5E:6F", false}, {"00:1A:2B:3C:4D:5G", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validMAC(c.text), c.ok) << c.text;
}

// The base record for the HSFZ rows. DoIP is left unset, because details next to this protocol
// make a record invalid, and the gateway must differ from the interface address.
Identity hsfzIdentity() {
  Identity id;
  id.VIN = "WBA00000000000001";
  id.MAC = "00:1A:2B:3C:4D:5E";
  id.GatewayIP = "169.254.10.20";
  id.InterfaceName = "en7";
  id.InterfaceAddress = "169.254.10.1";
  id.Protocol = "HSFZ";
  return id;
}

Identity doipIdentity() {
  Identity id = hsfzIdentity();
  id.MAC.clear();
  id.Protocol = "DOIP";
  // The values are given by position: version, logical address, EID, GID, further action, sync
  // status. EID and GID differ in the last digit, so a mix-up of the two would show. The sync
  // status is absent, which is not the same as 0.
  id.DoIP = DoIPIdentity{2, 0x1000, "001A2B3C4D5E", "001A2B3C4D5F", 0x00, std::nullopt};
  return id;
}

TEST(ValidIdentity, WholeRecordRules) {
  // The change works on a copy of start, so the rows do not affect one another and their order
  // does not matter.
  struct Case {
    const char* name;
    Identity start;
    std::function<void(Identity&)> change;
    bool ok;
  };
  const Identity hsfz = hsfzIdentity();
  const Identity doip = doipIdentity();
  // Wraps a change to the DoIP details as a change to the whole record. It dereferences DoIP
  // without a check, so use it only with rows that start from doip.
  auto details = [](auto f) { return [f](Identity& id) { f(*id.DoIP); }; };
  // The numeric rows sit on both sides of each limit. Logical addresses pass from 0x0001 to 0x0DFF
  // and from 0x1000 to 0x7FFF, so 0x0E00 and 0x0FFF mark the ends of the gap. For the further
  // action 0x00 passes, 0x01 and 0x0F do not, and 0x10 passes again.
  const std::vector<Case> cases = {
      {"valid HSFZ", hsfz, [](Identity&) {}, true},
      {"HSFZ without MAC", hsfz, [](Identity& id) { id.MAC.clear(); }, true},
      {"valid DOIP", doip, [](Identity&) {}, true},
      {"platform F", hsfz, [](Identity& id) { id.Platform = "F"; }, true},
      {"platform G", hsfz, [](Identity& id) { id.Platform = "G"; }, true},
      {"platform lower case", hsfz, [](Identity& id) { id.Platform = "g"; }, false},
      {"platform of two letters", hsfz, [](Identity& id) { id.Platform = "FG"; }, false},
      {"platform other letter", hsfz, [](Identity& id) { id.Platform = "E"; }, false},
      {"HSFZ with DoIP details", hsfz, [&](Identity& id) { id.DoIP = doip.DoIP; }, false},
      {"DOIP without details", doip, [](Identity& id) { id.DoIP.reset(); }, false},
      {"protocol lower case", hsfz, [](Identity& id) { id.Protocol = "hsfz"; }, false},
      {"protocol lower case, DoIP", doip, [](Identity& id) { id.Protocol = "doip"; }, false},
      {"protocol empty", hsfz, [](Identity& id) { id.Protocol.clear(); }, false},
      {"bad VIN", hsfz, [](Identity& id) { id.VIN = "WBA0000000000000I"; }, false},
      {"bad gateway", hsfz, [](Identity& id) { id.GatewayIP = "127.0.0.1"; }, false},
      {"bad interface address", hsfz, [](Identity& id) { id.InterfaceAddress = "10.0.0.01"; },
       false},
      {"gateway equals interface", hsfz, [](Identity& id) { id.GatewayIP = id.InterfaceAddress; },
       false},
      {"empty interface name", hsfz, [](Identity& id) { id.InterfaceName.clear(); }, false},
      {"bad MAC", hsfz, [](Identity& id) { id.MAC = "01:00:5E:00:00:01"; }, false},
      {"logical 0x0001", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x0001; }), true},
      {"logical 0x0DFF", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x0DFF; }), true},
      {"logical 0x1000", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x1000; }), true},
      {"logical 0x7FFF", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x7FFF; }), true},
      {"logical 0x0000", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x0000; }), false},
      {"logical 0x0E00", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x0E00; }), false},
      {"logical 0x0FFF", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x0FFF; }), false},
      {"logical 0x8000", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0x8000; }), false},
      {"logical 0xFFFF", doip, details([](DoIPIdentity& d) { d.LogicalAddress = 0xFFFF; }), false},
      {"version 3", doip, details([](DoIPIdentity& d) { d.Version = 3; }), true},
      {"version 1", doip, details([](DoIPIdentity& d) { d.Version = 1; }), false},
      {"version 4", doip, details([](DoIPIdentity& d) { d.Version = 4; }), false},
      {"version 0xFF", doip, details([](DoIPIdentity& d) { d.Version = 0xFF; }), false},
      {"further action 0x01", doip, details([](DoIPIdentity& d) { d.FurtherAction = 0x01; }),
       false},
      {"further action 0x0F", doip, details([](DoIPIdentity& d) { d.FurtherAction = 0x0F; }),
       false},
      {"further action 0x10", doip, details([](DoIPIdentity& d) { d.FurtherAction = 0x10; }), true},
      {"further action 0xFF", doip, details([](DoIPIdentity& d) { d.FurtherAction = 0xFF; }), true},
      {"sync 0x00", doip, details([](DoIPIdentity& d) { d.SyncStatus = 0x00; }), true},
      {"sync 0x10", doip, details([](DoIPIdentity& d) { d.SyncStatus = 0x10; }), true},
      {"sync 0x01", doip, details([](DoIPIdentity& d) { d.SyncStatus = 0x01; }), false},
      {"sync 0x11", doip, details([](DoIPIdentity& d) { d.SyncStatus = 0x11; }), false},
      {"EID lower case", doip, details([](DoIPIdentity& d) { d.EID = "001a2b3c4d5e"; }), false},
      {"GID of 11 digits", doip, details([](DoIPIdentity& d) { d.GID = "001A2B3C4D5"; }), false},
      {"EID empty", doip, details([](DoIPIdentity& d) { d.EID.clear(); }), false},
  };
  for (const auto& c : cases) {
    Identity id = c.start;
    c.change(id);
    EXPECT_EQ(ValidIdentity(id), c.ok) << c.name;
    // The overload for an optional must give the same verdict when a record is present; an empty
    // optional is simply not valid.
    EXPECT_EQ(ValidIdentity(std::optional<Identity>(id)), c.ok) << c.name;
  }
  EXPECT_FALSE(ValidIdentity(std::optional<Identity>()));
}

TEST(IdentityEquality, ComparesEveryMemberAndDoIPDetailsByValue) {
  Identity a = doipIdentity();
  Identity b = a;  // a copy owns its own DoIP details
  EXPECT_EQ(a, b);
  // Changing the copy must leave the original alone. If both shared one set of details, they would
  // still compare equal here.
  b.DoIP->GID = "001A2B3C4D60";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.DoIP->GID, "001A2B3C4D5F");

  Identity absent = doipIdentity();
  Identity zero = doipIdentity();
  zero.DoIP->SyncStatus = 0;
  EXPECT_NE(absent, zero);  // an absent sync status differs from a present 0

  // Members outside the DoIP details count as well, the platform and the interface name included.
  Identity platform = doipIdentity();
  platform.Platform = "G";
  EXPECT_NE(doipIdentity(), platform);
  Identity iface = doipIdentity();
  iface.InterfaceName = "en8";
  EXPECT_NE(doipIdentity(), iface);
}

// ---------------------------------------------------------------------------
// The hand-written checks against the regular expressions they implement, on
// valid texts and on many random mutations of them.

std::string mutate(std::string s, std::mt19937& rng, std::string_view alphabet) {
  std::uniform_int_distribution<int> op(0, 4);
  std::uniform_int_distribution<std::size_t> ch(0, alphabet.size() - 1);
  int edits = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int e = 0; e < edits; ++e) {
    // Worked out anew for each edit, because the one before may have changed the length. For an
    // empty text it is 0, where inserting is still possible; the other edits that use it check for
    // empty first.
    std::size_t pos =
        s.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
    switch (op(rng)) {
      case 0:
        if (!s.empty()) s[pos] = alphabet[ch(rng)];
        break;
      case 1:
        // The position is at most the last index of a non-empty text, so this puts a character
        // before an existing one. Adding at the end is left to the default case.
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), alphabet[ch(rng)]);
        break;
      case 2:
        if (!s.empty()) s.erase(pos, 1);
        break;
      case 3:
        // For letters this swaps the case: 0x41 "A" becomes 0x61 "a". Other characters turn into
        // something else, such as "0" (0x30) into the control character 0x10, which also reaches
        // bytes outside the alphabet.
        if (!s.empty()) s[pos] = static_cast<char>(s[pos] ^ 0x20);  // flip letter case
        break;
      default:
        s.push_back(alphabet[ch(rng)]);
    }
  }
  return s;
}

void expectSameAsRegex(std::string_view expression, const std::vector<std::string>& seeds,
                       std::string_view alphabet,
                       const std::function<bool(const std::string&)>& check) {
  const std::regex re{std::string(expression)};
  // A fixed seed, so a mismatch found once comes back on the next run of the same build.
  std::mt19937 rng(12345);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    // The seeds take turns, so each one gets an equal share of the samples. The list must not be
    // empty.
    std::string s = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng, alphabet);
    bool want = std::regex_match(s, re);
    matched += want;
    // The first mismatch ends the comparison, and the message shows the text that caused it.
    ASSERT_EQ(check(s), want) << expression << " on \"" << s << "\"";
  }
  // If nearly every sample were refused, a check that always says no would pass. With about a
  // quarter of 20000 samples unedited, valid seeds give far more than 100 matches.
  EXPECT_GT(matched, 100) << "too few matching samples to compare " << expression;
}

TEST(Patterns, HandWrittenChecksAgreeWithTheExpressions) {
  // Besides the valid characters this holds near misses: I, O and Q, lower case, separators and a
  // line end, which a careless end-of-text check would let through.
  const std::string letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgz:- \n";
  expectSameAsRegex(pattern::VIN, {"WBA00000000000001", "ZZZZZ99999HHHJJJN"}, letters,
                    [](const std::string& s) { return pattern::matchVIN(s); });
  expectSameAsRegex(pattern::MAC, {"00:1A:2B:3C:4D:5E", "FF:FF:FF:FF:FF:FF"}, letters,
                    [](const std::string& s) { return pattern::matchMAC(s); });
  expectSameAsRegex(pattern::HexID, {"001A2B3C4D5E", "ABCDEF012345"}, letters,
                    [](const std::string& s) { return pattern::matchHexID(s); });

  // Compiled once more here because the shared helper compares only the verdict, while this test
  // also needs the captured groups.
  const std::regex answer{std::string(pattern::HSFZAnswer)};
  expectSameAsRegex(
      pattern::HSFZAnswer,
      {"DIAGADR10BMWMAC001a2b3c4d5eBMWVINWBA00000000000001", "DIAGADRf0BMWVINWBA00000000000001"},
      letters + "DIAGRBMWVNC", [&](const std::string& s) {
        // The groups are compared only when both sides match. A disagreement about the match
        // itself is caught by the helper through the returned value.
        auto groups = pattern::matchHSFZAnswer(s);
        std::smatch m;
        if (std::regex_match(s, m, answer) && groups) {
          // The MAC part is optional, as in the second seed. The expression then leaves group 1
          // unmatched, and the hand-written check must give an empty text for it.
          EXPECT_EQ(groups->MAC, m[1].matched ? m[1].str() : "") << s;
          EXPECT_EQ(groups->VIN, m[2].str()) << s;
        }
        return groups.has_value();
      });
}

}  // namespace
