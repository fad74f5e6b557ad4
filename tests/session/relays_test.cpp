// The trusted relay catalog (decoding, normalization, duplicates, order),
// the fleet hash and the score of one relay from its probes.
#include "session/relays.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

using namespace session;

// The extra text goes in directly after the URL's closing quote, so it must bring its own leading
// comma, as in ,"region":"x". Nothing is escaped.
std::string entry(const std::string& id, const std::string& name, const std::string& url,
                  const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","url":")" + url + "\"" + extra + "}";
}

std::string catalog(const std::vector<std::string>& entries) {
  std::string out = "[";
  // The parentheses are needed because + binds tighter than the conditional operator. Index 0 gets
  // no comma.
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]";
}

// Ids, names and URLs all differ, so a catalog built from these entries can be refused for its
// size only. For example, numbered(9) gives r0 to r8.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(entry("r" + std::to_string(i), "Relay " + std::to_string(i),
                        "https://r" + std::to_string(i) + ".example.net"));
  }
  return out;
}

// Each text has one defect next to an otherwise valid catalog, so the expected message shows which
// stage refuses it: reading the list, checking an entry or comparing entries.
TEST(Catalog, RefusedWithItsMessage) {
  const std::string a = entry("eu", "Europe", "https://eu.example.net");
  const std::string b = entry("us", "US East", "https://us.example.net");
  struct Case {
    const char* what;
    std::string text;
    std::string_view message;
  };
  // Anything that stops the list from being read gets the size message, even an unknown member or
  // a wrong type inside one entry; a null entry is read and then refused as an entry. The long URL
  // has 8 + 289 + 4 = 301 bytes, one over the limit. The last four URLs are spelled differently
  // from the first entry's but normalize to the same origin, so they are duplicates despite their
  // different ids.
  const std::vector<Case> cases = {
      {"one entry", catalog(numbered(1)), ErrCatalogSize},
      {"nine entries", catalog(numbered(9)), ErrCatalogSize},
      {"no entries", "[]", ErrCatalogSize},
      {"null", "null", ErrCatalogSize},
      {"an object", R"({"id":"eu"})", ErrCatalogSize},
      {"not JSON", "[", ErrCatalogSize},
      {"an extra member", catalog({a, entry("us", "US", "https://us.example.net", R"(,"region":"x")")}),
       ErrCatalogSize},
      {"a duplicate member name", catalog({a, R"({"id":"us","id":"us2","name":"US","url":"https://u.net"})"}),
       ErrCatalogSize},
      {"a wrong type", catalog({a, R"({"id":7,"name":"US","url":"https://u.net"})"}), ErrCatalogSize},
      {"over 8192 bytes", catalog({a, entry("us", "US", "https://us.example.net")}) + std::string(8192, ' '),
       ErrCatalogSize},
      {"an upper-case id", catalog({a, entry("US", "US", "https://us.example.net")}), ErrInvalidCatalogEntry},
      {"an id of 33 characters", catalog({a, entry(std::string(33, 'u'), "US", "https://us.example.net")}),
       ErrInvalidCatalogEntry},
      {"an empty name", catalog({a, entry("us", "", "https://us.example.net")}), ErrInvalidCatalogEntry},
      {"a name starting with a blank", catalog({a, entry("us", " US", "https://us.example.net")}),
       ErrInvalidCatalogEntry},
      {"a null entry", catalog({a, "null"}), ErrInvalidCatalogEntry},
      {"plain http elsewhere than loopback", catalog({a, entry("us", "US", "http://us.example.net")}),
       ErrInvalidCatalogEntry},
      {"a path", catalog({a, entry("us", "US", "https://us.example.net/relay")}), ErrInvalidCatalogEntry},
      {"a query", catalog({a, entry("us", "US", "https://us.example.net?x")}), ErrInvalidCatalogEntry},
      {"user information", catalog({a, entry("us", "US", "https://me@us.example.net")}), ErrInvalidCatalogEntry},
      {"a URL over 300 bytes", catalog({a, entry("us", "US", "https://" + std::string(289, 'u') + ".net")}),
       ErrInvalidCatalogEntry},
      {"the same id", catalog({a, entry("eu", "Other", "https://other.example.net")}), ErrDuplicateRelay},
      {"the host in another case", catalog({a, entry("us", "US", "https://EU.Example.NET")}), ErrDuplicateRelay},
      {"the default port", catalog({a, entry("us", "US", "https://eu.example.net:443")}), ErrDuplicateRelay},
      {"a trailing slash", catalog({a, entry("us", "US", "https://eu.example.net/")}), ErrDuplicateRelay},
      {"a scheme in capitals", catalog({a, entry("us", "US", "HTTPS://eu.example.net")}), ErrDuplicateRelay},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeCatalog(c.text, false);
    // ASSERT, because the next line reads the error, which exists only when decoding failed.
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }
  // The size message carries an en dash (U+2013), as the user sees it.
  EXPECT_EQ(ErrCatalogSize, "relay catalog requires 2\xE2\x80\x93" "8 entries");
}

TEST(Catalog, AcceptedEntriesAreNormalizedAndSortedById) {
  // The entries are deliberately out of id order, and three of the four URLs need normalizing, so
  // sorting and normalizing are both visible in the result.
  const std::string text = catalog({
      entry("us-east", "US East", "https://US.Example.NET:443/"),
      entry("ap", "Asia Pacific", "https://[2001:DB8::1]:443"),
      entry("eu", "Europe 1", "https://eu.example.net:8443"),
      entry("dev", "Dev_Box.local", "http://127.0.0.1:80"),
  });
  // A single plain http entry refuses the whole catalog; it is not dropped from the list.
  EXPECT_FALSE(DecodeCatalog(text, false)) << "plain http needs the local switch";
  auto decoded = DecodeCatalog(text, true);
  ASSERT_TRUE(decoded) << decoded.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const RelayCandidate& r : *decoded) got.emplace_back(r.ID, r.URL);
  // Host letters become lower case, also inside an IPv6 address, and a trailing slash goes. A port
  // is dropped only if it is its scheme's default, 443 for https and 80 for http, so 8443 stays.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ap", "https://[2001:db8::1]"},
      {"dev", "http://127.0.0.1"},
      {"eu", "https://eu.example.net:8443"},
      {"us-east", "https://us.example.net"},
  };
  EXPECT_EQ(got, want);
  // Requests go to the normalized origin.
  EXPECT_EQ((*decoded)[3].origin.URL("/api/health"), "https://us.example.net/api/health");
  // Indexes refer to the sorted list: 0 is "ap" and 3 is "us-east". Names keep their spelling,
  // unlike hosts.
  EXPECT_EQ((*decoded)[0].Name, "Asia Pacific");

  // Eight is the inclusive upper bound; nine entries are refused above.
  auto eight = DecodeCatalog(catalog(numbered(8)), false);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 8u);
  // Empty text means no catalog and succeeds with an empty list, whereas "[]" is a catalog of the
  // wrong size and fails.
  auto none = DecodeCatalog("", false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FleetHash, SameCatalogInAnyOrderAndFormGivesTheSameHash) {
  auto first = DecodeCatalog(catalog({entry("eu", "Europe", "https://eu.example.net"),
                                      entry("us", "US", "https://us.example.net")}),
                             false);
  // The same two relays in reverse order, one with a capitalised host, default port and slash.
  // Decoding sorts and normalizes them, so the hash gets the same input as for the first catalog.
  auto second = DecodeCatalog(catalog({entry("us", "US", "https://US.example.net:443/"),
                                       entry("eu", "Europe", "https://eu.example.net")}),
                              false);
  // Only the port of one relay differs, which is enough to make it another fleet.
  auto other = DecodeCatalog(catalog({entry("eu", "Europe", "https://eu.example.net"),
                                      entry("us", "US", "https://us.example.net:8443")}),
                             false);
  // Guards the dereferences below, which need all three catalogs to have decoded.
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(FleetHash(*first), FleetHash(*second));
  EXPECT_NE(FleetHash(*first), FleetHash(*other));

  // SHA-256 of the "id=url" lines in id order (as sha256sum gives it).
  EXPECT_EQ(FleetHash(*first), "09fa4683b9aaef8acb8957d1687ac6fed3c14f0f41254ac2da4c2cc14b6e1aa9");
}

TEST(RelayScore, FromProbes) {
  using P = std::optional<double>;
  struct Case {
    const char* what;
    std::vector<P> probes;
    relayScore want;
  };
  // The first probe only warms up the connection and its time is ignored. In the first case 900 is
  // dropped, the median of 10, 20 and 30 is 20, and the spread is 30 - 10 = 20. One failure among
  // the later probes removes both numbers, even if the others succeeded. A failed warm-up counts
  // as 3 failures, whatever follows it.
  const std::vector<Case> cases = {
      {"median and spread", {P(900), P(30), P(10), P(20)}, {"r", 20.0, 20.0, 0}},
      {"equal times", {P(5), P(7), P(7), P(7)}, {"r", 7.0, 0.0, 0}},
      {"a failing warm-up", {std::nullopt, P(1), P(1), P(1)}, {"r", std::nullopt, std::nullopt, 3}},
      {"a warm-up only", {std::nullopt}, {"r", std::nullopt, std::nullopt, 3}},
      {"one failing later probe", {P(1), P(10), std::nullopt, P(20)}, {"r", std::nullopt, std::nullopt, 1}},
      {"all later probes failing", {P(1), std::nullopt, std::nullopt, std::nullopt},
       {"r", std::nullopt, std::nullopt, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(scoreProbes("r", c.probes), c.want) << c.what;
}

TEST(RelayScore, WrittenWithNullsInItsOrder) {
  // An unreachable relay stays in the list with nulls, so the receiver can tell a failed
  // measurement from a relay that was not measured.
  scoresBody body{{{"eu", 20.5, 3.25, 0}, {"us", std::nullopt, std::nullopt, 3}}};
  auto text = core::json::encode(body);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"scores":[{"id":"eu","rttMs":20.5,"spreadMs":3.25,"failures":0},)"
                   R"({"id":"us","rttMs":null,"spreadMs":null,"failures":3}]})");
  auto target = core::json::encode(targetBody{"eu", "VANT-ABCDEF"});
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, R"({"relayId":"eu","sessionCode":"VANT-ABCDEF"})");
}

}  // namespace
