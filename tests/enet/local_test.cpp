// LocalTCPDialer's refusals that need no network: they only read the list of
// local interfaces.
#include "enet/local.h"

#include <gtest/gtest.h>

namespace {

using namespace enet;

// Checks that LocalTCPDialer returns an error, and which one, for identities it must refuse:
// identityOn builds an HSFZ identity that differs per row in adapter name and address, and the
// table pairs each with the expected message.
Identity identityOn(std::string name, std::string address) {
  Identity id;
  id.VIN = "WBA00000000000001";
  id.Protocol = "HSFZ";
  id.GatewayIP = "169.254.1.1";
  id.InterfaceName = std::move(name);
  id.InterfaceAddress = std::move(address);
  return id;
}

TEST(LocalTCPDialer, RefusesInvalidIdentitiesAndUnusableInterfaces) {
  struct Case {
    const char* what;
    Identity identity;
    std::string_view error;
  };
  // This repeats the gateway address identityOn fills in, so gateway and interface address
  // collide.
  Identity sameAddress = identityOn("en7", "169.254.1.1");
  Identity doipWithoutDetails = identityOn("en7", "169.254.3.4");
  // Only the protocol name changes; the DoIP member stays unset, which is the contradiction this
  // row needs.
  doipWithoutDetails.Protocol = "DOIP";
  const std::vector<Case> cases = {
      {"gateway address equals interface address", sameAddress, ErrInvalidLocalIdentity},
      {"DoIP without details", doipWithoutDetails, ErrInvalidLocalIdentity},
      {"empty identity", Identity{}, ErrInvalidLocalIdentity},
      {"loopback interface", identityOn("lo", "169.254.3.4"), ErrInterfaceUnavailable},
      {"no such interface", identityOn("nosuchadapter0", "169.254.3.4"), ErrInterfaceUnavailable},
  };
  for (const auto& c : cases) {
    auto d = LocalTCPDialer(std::chrono::seconds(1), c.identity);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.error().message(), c.error) << c.what;
  }
}

}  // namespace
