// Binary frames, the control record and the vehicle key.
#include "transport/wire.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "enet/identity.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using transport::Decode;
using transport::FrameKind;

// Writes the ten header bytes by hand, both numbers with the highest byte first, so the tests
// don't depend on the builders they check. Id 0xA1B2C3D4 becomes A1 B2 C3 D4 at offsets 2 to 5.
// `length` is written as given, which lets a test announce a length that its payload doesn't have.
Bytes header(std::uint8_t version, std::uint8_t kind, std::uint32_t id, std::uint32_t length) {
  return {version,
          kind,
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

// Appends to its own copy and leaves the length field alone, so the caller keeps the two in step.
// The values wrap at 256: byte 37 is 259, stored as 3. They repeat only after 256 bytes, so a
// payload read from a slightly wrong offset doesn't compare equal.
Bytes withPayload(Bytes frame, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));
  return frame;
}

TEST(DecodeTest, ValidFrames) {
  // Spelled out rather than built with header(), so that one check of the layout stands apart from
  // that helper.
  auto drain = Decode(Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(drain.ok());
  EXPECT_EQ(drain->Kind, FrameKind::Drain);
  EXPECT_EQ(drain->StreamID, 7u);
  EXPECT_TRUE(drain->Payload.empty());

  // 16384 is the largest payload accepted; InvalidFrames has the refusal of 16385. The id has four
  // different bytes, so a swapped pair shows. The frame needs a name because the decoded payload
  // points into it.
  const Bytes full = withPayload(header(1, 1, 0xA1B2C3D4, 16384), 16384);
  auto data = Decode(full);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->Kind, FrameKind::Data);
  EXPECT_EQ(data->StreamID, 0xA1B2C3D4u);
  ASSERT_EQ(data->Payload.size(), 16384u);
  EXPECT_EQ(data->Payload.data(), full.data() + 10) << "a view, not a copy";

  // The smallest data payload. Only its size is read: the frame is a temporary, gone after this
  // statement, and the view's bytes went with it.
  auto one = Decode(withPayload(header(1, 1, 1, 1), 1));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Payload.size(), 1u);
}

// The size error covers frames shorter than the header or longer than header plus 16384 bytes; a
// frame within those bounds whose fields don't fit gets the envelope error.
TEST(DecodeTest, InvalidFrames) {
  struct Case {
    const char* name;
    Bytes frame;
    std::string_view error;
  };
  // Each frame breaks a single rule, so no other check can account for its refusal. The 16385-byte
  // case announces its true length, and "length one short" announces 4 with 5 bytes present.
  const Case cases[] = {
      {"empty", {}, transport::ErrInvalidBinarySize},
      {"9 bytes", {0x01, 0x02, 0, 0, 0, 7, 0, 0, 0}, transport::ErrInvalidBinarySize},
      {"16385 payload bytes", withPayload(header(1, 1, 1, 16385), 16385), transport::ErrInvalidBinarySize},
      {"data without payload", header(1, 1, 7, 0), transport::ErrInvalidBinaryEnvelope},
      {"drain with payload", withPayload(header(1, 2, 7, 1), 1), transport::ErrInvalidBinaryEnvelope},
      {"length one short", withPayload(header(1, 1, 7, 4), 5), transport::ErrInvalidBinaryEnvelope},
      {"length one long", withPayload(header(1, 1, 7, 6), 5), transport::ErrInvalidBinaryEnvelope},
      {"version 2", header(2, 2, 7, 0), transport::ErrInvalidBinaryEnvelope},
      {"version 0", withPayload(header(0, 1, 7, 3), 3), transport::ErrInvalidBinaryEnvelope},
      {"stream 0", header(1, 2, 0, 0), transport::ErrInvalidBinaryEnvelope},
      {"kind 3", header(1, 3, 7, 0), transport::ErrInvalidBinaryEnvelope},
      {"kind 0", withPayload(header(1, 0, 7, 2), 2), transport::ErrInvalidBinaryEnvelope},
  };
  for (const Case& c : cases) {
    auto r = Decode(c.frame);
    // Stops here on an accepted frame, since the next line needs a result that holds an error.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(FrameTest, BuildersRoundTripThroughDecode) {
  const Bytes payload = withPayload({}, 300);
  const Bytes data = transport::DataFrame(0x01020304, payload);
  // Compares the raw header as well, because a mistake shared by the builder and Decode would
  // survive the round trip. A length of 300 is 01 2C, so it needs two of the length bytes.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 10), header(1, 1, 0x01020304, 300));
  auto d = Decode(data);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), payload);

  EXPECT_EQ(transport::DrainFrame(9), header(1, 2, 9, 0));
}

TEST(ControlTest, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  using transport::Control;
  EXPECT_EQ(core::json::encode(Control{"OPEN_STREAM", 3, "ab12", ""}).value(),
            R"({"type":"OPEN_STREAM","streamId":3,"vehicleKey":"ab12"})");
  // The largest 32-bit id must come out as an unsigned number; through a signed type it would
  // print as -1.
  EXPECT_EQ(core::json::encode(Control{"STREAM_OPENED", 4294967295u, "", ""}).value(),
            R"({"type":"STREAM_OPENED","streamId":4294967295})");
  EXPECT_EQ(core::json::encode(Control{"CLOSE_STREAM", 9, "", "EOF"}).value(),
            R"({"type":"CLOSE_STREAM","streamId":9,"reason":"EOF"})");
}

TEST(ControlTest, CloseReasons) {
  for (std::string_view r : {"EOF", "TCP_ERROR", "OPEN_FAILED", "TIMEOUT", "VEHICLE_CHANGED", "LINK_LOST",
                             "CAPACITY", "PROTOCOL_ERROR"}) {
    EXPECT_TRUE(transport::ValidCloseReason(r)) << r;
  }
  // The match is exact: neither lower case nor a trailing space is forgiven, and an empty reason
  // is refused.
  for (std::string_view r : {"", "eof", "EOF ", "CLOSED"}) {
    EXPECT_FALSE(transport::ValidCloseReason(r)) << r;
  }
}

// The expected digests were computed outside the program, with sha256sum on
// the JSON text shown beside each identity.
TEST(VehicleKeyTest, MatchesDigestsComputedIndependently) {
  // Without a platform or a DoIP part the text ends after the protocol, at six elements.
  enet::Identity hsfz{"WBA00000000000001", "00:1A:2B:3C:4D:5E", "169.254.10.20", "en7",
                      "169.254.10.1",      "HSFZ",              std::nullopt,    ""};
  // An empty MAC keeps its place as "", while the platform adds a seventh element.
  enet::Identity platformG = hsfz;
  platformG.MAC = "";
  platformG.Platform = "G";
  // The empty platform is written here, as "", because the DoIP members follow it: 6 + 1 + 6 = 13
  // elements. Numbers appear as decimal strings, so 0x10 becomes "16".
  enet::Identity doip{"WBA00000000000001",
                      "",
                      "169.254.1.2",
                      "en0",
                      "169.254.1.1",
                      "DOIP",
                      enet::DoIPIdentity{2, 4096, "001A2B3C4D5E", "001A2B3C4D5F", 0, 0x10},
                      ""};
  // A missing sync status still takes the last place, as "", so the count stays at 13.
  enet::Identity doipNoSync{"WBA00000000000001",
                            "",
                            "169.254.1.2",
                            "en0",
                            "169.254.1.1",
                            "DOIP",
                            enet::DoIPIdentity{3, 16, "001A2B3C4D5E", "000000000000", 16, std::nullopt},
                            "F"};
  enet::Identity escaped = platformG;
  escaped.Platform = "";
  escaped.InterfaceName = "en<&>\xE2\x80\xA8\"\\\x01\xFF\xC3\xA9\xE2\x80\xA9";

  struct Case {
    const char* name;
    enet::Identity id;
    std::string text;
    std::string key;
  };
  const Case cases[] = {
      {"HSFZ, 6 elements", hsfz,
       R"(["WBA00000000000001","00:1A:2B:3C:4D:5E","169.254.10.20","en7","169.254.10.1","HSFZ"])",
       "e32ae858f6f7ff94fc2ce96137350e5716509a9e7eab5ac263f64851a81633bb"},
      {"HSFZ with platform, 7 elements", platformG,
       R"(["WBA00000000000001","","169.254.10.20","en7","169.254.10.1","HSFZ","G"])",
       "41370ef8cfd5b679a63228bf7c260e31f3a149d11e99eb0c4b60ebc7fc524564"},
      {"DoIP, 13 elements", doip,
       R"(["WBA00000000000001","","169.254.1.2","en0","169.254.1.1","DOIP","","2","4096","001A2B3C4D5E","001A2B3C4D5F","0","16"])",
       "bf71f1c0e06ae6eca44d47e432e542a2b905c343068df0e35ab61f844c271d49"},
      {"DoIP without sync status", doipNoSync,
       R"(["WBA00000000000001","","169.254.1.2","en0","169.254.1.1","DOIP","F","3","16","001A2B3C4D5E","000000000000","16",""])",
       "af50bf82f8508124165a512dbc809961e2024178b367ec03a5f9ef247654c06a"},
      {"escapes and invalid UTF-8", escaped,
       "[\"WBA00000000000001\",\"\",\"169.254.10.20\","
       "\"en\\u003c\\u0026\\u003e\\u2028\\\"\\\\\\u0001\\ufffd\xC3\xA9\\u2029\","
       "\"169.254.10.1\",\"HSFZ\"]",
       "836086b2dd384eda24a26b0cf843c6d4ee84a36add4d8225c90cbad8b823f17f"},
  };
  for (const Case& c : cases) {
    // The text is checked before its digest, so a failure shows whether the text or only the
    // hashing differs.
    EXPECT_EQ(transport::VehicleKeyText(c.id), c.text) << c.name;
    EXPECT_EQ(transport::VehicleKey(c.id), c.key) << c.name;
  }
}

TEST(VehicleKeyTest, EveryMemberChangesTheKey) {
  const enet::Identity base{"WBA00000000000001",
                            "00:1A:2B:3C:4D:5E",
                            "169.254.1.2",
                            "en0",
                            "169.254.1.1",
                            "DOIP",
                            enet::DoIPIdentity{2, 4096, "001A2B3C4D5E", "001A2B3C4D5F", 0, 0},
                            "G"};
  const std::string key = transport::VehicleKey(base);
  // Seven plain members, six inside DoIP, and the DoIP part as a whole make 14. A new member needs
  // a higher count and its own line below; a copy left unchanged would equal the base and fail.
  std::vector<enet::Identity> changed(14, base);
  changed[0].VIN = "WBA00000000000002";
  changed[1].MAC = "";
  changed[2].GatewayIP = "169.254.1.3";
  changed[3].InterfaceName = "en1";
  changed[4].InterfaceAddress = "169.254.1.4";
  // The DoIP part stays in place, so only the protocol's own text differs.
  changed[5].Protocol = "HSFZ";
  changed[6].Platform = "F";
  changed[7].DoIP->Version = 3;
  changed[8].DoIP->LogicalAddress = 4097;
  changed[9].DoIP->EID = "001A2B3C4D5F";
  changed[10].DoIP->GID = "001A2B3C4D5E";
  changed[11].DoIP->FurtherAction = 16;
  changed[12].DoIP->SyncStatus = std::nullopt;  // absent differs from a present 0
  changed[13].DoIP = std::nullopt;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(transport::VehicleKey(changed[i]), key) << "member " << i;
  }
  // An equal copy must give the same key; otherwise a key that varied from call to call would pass
  // all the comparisons above.
  EXPECT_EQ(transport::VehicleKey(enet::Identity(base)), key);
}

}  // namespace
