// The identification protocols: HSFZ frame and DoIP header codecs, the two
// answer parsers and the transports' fixed values.
#include "enet/vehicle_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "enet/doip.h"

namespace {

using namespace enet;
using Bytes = std::vector<std::uint8_t>;

// Tests the HSFZ and DoIP codecs and answer parsers on byte buffers in memory, without sockets.
// Helpers build a well-formed answer, hsfzAnswer from text and Announcement from fields, and the
// tables then damage one aspect per row and compare the exact error message. The codec tests come
// first because the helpers encode with the same functions: there the bytes are written out by
// hand, so an encoder and a parser that were wrong in the same way would still be noticed.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A different control word gives a frame whose length and text are still right, so a refusal can
// only come from the control word.
Bytes hsfzAnswer(std::string_view payload, std::uint16_t control = HSFZControlIdentification) {
  return EncodeHSFZFrame(control, bytesOf(payload));
}

// The text is 9 characters of address tag, 18 of MAC tag and digits, and 23 of VIN tag and VIN: 50
// in all. The length rows below use 51 and 49 and must change if this string does.
constexpr std::string_view WithMAC = "DIAGADR10BMWMAC001a2b3c4d5eBMWVINWBA00000000000001";
constexpr std::string_view WithoutMAC = "DIAGADR10BMWVINWBA00000000000001";

// The defaults form an announcement the parser accepts, so a test sets only the field it is about.
// The lengths of vin, eid and gid are not checked here; changing one shifts the fields behind it.
struct Announcement {
  std::uint8_t version = 2;
  std::string vin = "WBA00000000000001";
  std::uint16_t logical = 0x1000;
  Bytes eid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  Bytes gid = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
  std::uint8_t further = 0x00;
  // Unset means the byte is missing from the payload, which is different from a status of zero.
  std::optional<std::uint8_t> sync;

  // The payload is 17 VIN bytes, 2 of logical address, 6 EID, 6 GID and 1 further action, so 32.
  // With the 8-byte header that makes 40 bytes, or 41 with a sync status. The logical address goes
  // high byte first: 0x10AB becomes 10 AB.
  Bytes encode() const {
    Bytes payload = bytesOf(vin);
    payload.push_back(static_cast<std::uint8_t>(logical >> 8));
    payload.push_back(static_cast<std::uint8_t>(logical));
    payload.insert(payload.end(), eid.begin(), eid.end());
    payload.insert(payload.end(), gid.begin(), gid.end());
    payload.push_back(further);
    if (sync) payload.push_back(*sync);
    return EncodeDoIPFrame(version, DoIPVehicleAnnouncement, payload);
  }
};

// Sets the 4-byte big-endian length field at `offset`.
void setLength(Bytes& b, std::size_t offset, std::uint32_t n) {
  // Only the field changes, not the buffer size, so a caller can make the two disagree. The buffer
  // must already hold offset + 4 bytes. The length starts at offset 0 in HSFZ and at 4 in DoIP; 51
  // is written as 00 00 00 33.
  b[offset] = static_cast<std::uint8_t>(n >> 24);
  b[offset + 1] = static_cast<std::uint8_t>(n >> 16);
  b[offset + 2] = static_cast<std::uint8_t>(n >> 8);
  b[offset + 3] = static_cast<std::uint8_t>(n);
}

TEST(Transports, PortsAndRequests) {
  HSFZTransport hsfz;
  DoIPTransport doip;
  EXPECT_EQ(hsfz.DiscoveryPort(), 6811);
  EXPECT_EQ(hsfz.DiagnosticPort(), 6801);
  EXPECT_EQ(hsfz.Name(), "HSFZ");
  // A bare header: payload length 0, then control word 0x0011.
  EXPECT_EQ(hsfz.Request(), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x11}));
  EXPECT_EQ(doip.DiscoveryPort(), 13400);
  EXPECT_EQ(doip.DiagnosticPort(), 13400);
  EXPECT_EQ(doip.Name(), "DOIP");
  // Version 0xFF with its inverse 0x00, payload type 0x0001, length 0. The request may carry
  // version 0xFF, but an announcement with it is refused in the table further down.
  EXPECT_EQ(doip.Request(), (Bytes{0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));

  // Each call gives its own buffer.
  Bytes first = doip.Request();
  // Had Request() handed out shared storage, this write would show up in the next call.
  first[0] = 0;
  EXPECT_EQ(doip.Request()[0], 0xFF);

  // The interface forwards to the parsers.
  const VehicleTransport& t1 = hsfz;
  const VehicleTransport& t2 = doip;
  auto a = t1.ParseIdentification(hsfzAnswer(WithoutMAC));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Protocol, "HSFZ");
  auto b = t2.ParseIdentification(Announcement{}.encode());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Protocol, "DOIP");
  // An answer of the other protocol must fail here rather than yield a half-filled identity.
  EXPECT_FALSE(t2.ParseIdentification(hsfzAnswer(WithoutMAC)).ok());
}

TEST(HSFZFrameCodec, ReportsNeedMoreForEveryPrefixAndLeavesTrailingBytes) {
  Bytes payload = {0xF4, 0x12, 0x22, 0x58, 0x15};
  Bytes frame = EncodeHSFZFrame(0x0001, payload);
  EXPECT_EQ(frame, (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0xF4, 0x12, 0x22, 0x58, 0x15}));

  HSFZFrame out;
  // The frame has 11 bytes, 6 of header and 5 of payload, so n runs from 0 to 10 and covers cuts
  // inside the header as well as inside the payload.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    EXPECT_EQ(DecodeHSFZFrame(std::span(frame).first(n), 256, out), FrameStatus::NeedMore) << n;
  }
  Bytes two = frame;
  // A second frame directly behind the first, as in a stream. Size must be 11, header included,
  // because the next decode starts at that offset.
  AppendHSFZFrame(two, 0x0002, Bytes{0xAA});
  ASSERT_EQ(DecodeHSFZFrame(two, 256, out), FrameStatus::Complete);
  EXPECT_EQ(out.Control, 0x0001);
  EXPECT_EQ(Bytes(out.Payload.begin(), out.Payload.end()), payload);
  EXPECT_EQ(out.Size, frame.size());
  ASSERT_EQ(DecodeHSFZFrame(std::span(two).subspan(out.Size), 256, out), FrameStatus::Complete);
  EXPECT_EQ(out.Control, 0x0002);
  EXPECT_EQ(out.Payload.size(), 1u);

  // A declared length above the caller's bound is malformed, not "need more".
  EXPECT_EQ(DecodeHSFZFrame(frame, 4, out), FrameStatus::Malformed);
  // Header only, with no payload byte present: the bound has to be checked before waiting for
  // data, or a reader would wait for 4 GiB. The header decoder takes no bound and therefore
  // reports the length as it stands.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01};
  EXPECT_EQ(DecodeHSFZFrame(huge, 256, out), FrameStatus::Malformed);
  HSFZHeader h;
  ASSERT_EQ(DecodeHSFZHeader(huge, h), FrameStatus::Complete);
  EXPECT_EQ(h.PayloadLength, 0xFFFFFFFFu);
}

TEST(DoIPHeaderCodec, ChecksTheInverseVersionAndBounds) {
  Bytes payload = {0x0E, 0x00, 0x10};
  Bytes frame = EncodeDoIPFrame(2, 0x0005, payload);
  // The second byte is the complement of the first: 0x02 gives 0xFD. Type 0x0005 and length 3
  // follow, both big-endian.
  EXPECT_EQ(frame, (Bytes{0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x0E, 0x00, 0x10}));

  DoIPFrame out;
  for (std::size_t n = 0; n < frame.size(); ++n) {
    EXPECT_EQ(DecodeDoIPFrame(std::span(frame).first(n), 256, out), FrameStatus::NeedMore) << n;
  }
  Bytes withTrailer = frame;
  // The extra byte must not count towards Size or Payload.
  withTrailer.push_back(0x99);
  ASSERT_EQ(DecodeDoIPFrame(withTrailer, 256, out), FrameStatus::Complete);
  EXPECT_EQ(out.Header.Version, 2);
  EXPECT_EQ(out.Header.PayloadType, 0x0005);
  EXPECT_EQ(out.Header.PayloadLength, 3u);
  EXPECT_EQ(out.Size, frame.size());
  EXPECT_EQ(Bytes(out.Payload.begin(), out.Payload.end()), payload);

  Bytes badInverse = frame;
  // 0xFC is the complement of 0x03, not of the version 0x02 in front of it.
  badInverse[1] = 0xFC;
  DoIPHeader h;
  EXPECT_EQ(DecodeDoIPHeader(badInverse, h), FrameStatus::Malformed);
  EXPECT_EQ(DecodeDoIPFrame(badInverse, 256, out), FrameStatus::Malformed);
  // Malformed as soon as the header is there, without waiting for the payload.
  EXPECT_EQ(DecodeDoIPFrame(std::span(badInverse).first(8), 256, out), FrameStatus::Malformed);
  // Three payload bytes against a bound of 2: malformed although the whole frame is present.
  EXPECT_EQ(DecodeDoIPFrame(frame, 2, out), FrameStatus::Malformed);
}

TEST(ParseIdentification, HSFZAnswers) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string error;  // empty: success
    // Read only in rows that expect success; an empty mac there means the identity must have none.
    std::string vin = "";
    std::string mac = "";
  };
  // Damages a valid answer after encoding, which is how a length field that contradicts the
  // payload gets into the table.
  auto frame = [](std::string_view payload, auto change) {
    Bytes b = hsfzAnswer(payload);
    change(b);
    return b;
  };
  // These two sit on either side of the size limit. 250 bytes of payload make a 256-byte datagram,
  // whose frame is accepted and whose text is then refused; one byte more already fails as a
  // frame.
  Bytes maxPayload(250, 'A');
  Bytes max = EncodeHSFZFrame(HSFZControlIdentification, maxPayload);
  Bytes over = EncodeHSFZFrame(HSFZControlIdentification, Bytes(251, 'A'));
  const std::string frameErr(ErrInvalidHSFZFrame), identityErr(ErrInvalidHSFZIdentity),
      macErr(ErrInvalidGatewayMAC);
  // The expected error tells how far the parser got. Wrong size, length or control word is a frame
  // error, and text that breaks the layout is an identity error. A MAC of 11 digits breaks the
  // layout, while 12 digits of zeros fit it and fail only as a MAC.
  const std::vector<Case> cases = {
      {"with MAC", hsfzAnswer(WithMAC), "", "WBA00000000000001", "00:1A:2B:3C:4D:5E"},
      {"without MAC", hsfzAnswer(WithoutMAC), "", "WBA00000000000001", ""},
      {"upper-case digits", hsfzAnswer("DIAGADRAFBMWMAC0A1B2C3D4E5FBMWVINWBA00000000000001"), "",
       "WBA00000000000001", "0A:1B:2C:3D:4E:5F"},
      {"MAC all zeros", hsfzAnswer("DIAGADR10BMWMAC000000000000BMWVINWBA00000000000001"), macErr},
      {"MAC with group bit", hsfzAnswer("DIAGADR10BMWMAC01005e000001BMWVINWBA00000000000001"),
       macErr},
      {"trailing zero byte", hsfzAnswer(std::string(WithMAC) + std::string(1, '\0')), identityErr},
      {"trailing space", hsfzAnswer(std::string(WithMAC) + " "), identityErr},
      {"trailing line feed", hsfzAnswer(std::string(WithoutMAC) + "\n"), identityErr},
      {"leading blank", hsfzAnswer(" " + std::string(WithoutMAC)), identityErr},
      {"lower-case VIN", hsfzAnswer("DIAGADR10BMWVINwba00000000000001"), identityErr},
      {"VIN with O", hsfzAnswer("DIAGADR10BMWVINWBO00000000000001"), identityErr},
      {"VIN of one character", hsfzAnswer("DIAGADR10BMWVIN11111111111111111"), identityErr},
      {"VIN of 16", hsfzAnswer("DIAGADR10BMWVINWBA0000000000001"), identityErr},
      {"address not hex", hsfzAnswer("DIAGADR1GBMWVINWBA00000000000001"), identityErr},
      {"MAC of 11 digits", hsfzAnswer("DIAGADR10BMWMAC001a2b3c4d5BMWVINWBA00000000000001"),
       identityErr},
      {"tags in lower case", hsfzAnswer("diagadr10bmwvinWBA00000000000001"), identityErr},
      {"empty payload", hsfzAnswer(""), identityErr},
      {"250-byte payload", max, identityErr},
      {"251-byte payload (257 bytes)", over, frameErr},
      {"length one too large", frame(WithMAC, [](Bytes& b) { setLength(b, 0, 51); }), frameErr},
      {"length one too small", frame(WithMAC, [](Bytes& b) { setLength(b, 0, 49); }), frameErr},
      {"length far too large", frame(WithMAC, [](Bytes& b) { setLength(b, 0, 0xFFFFFFFF); }),
       frameErr},
      {"control word 0x0012", hsfzAnswer(WithMAC, 0x0012), frameErr},
      {"control word 0x1100", hsfzAnswer(WithMAC, 0x1100), frameErr},
      {"five bytes", Bytes{0, 0, 0, 0, 0}, frameErr},
      {"nothing", Bytes{}, frameErr},
  };
  for (const auto& c : cases) {
    auto r = ParseIdentification(c.datagram);
    if (c.error.empty()) {
      // The message is evaluated only when the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->VIN, c.vin) << c.name;
      EXPECT_EQ(r->MAC, c.mac) << c.name;
      EXPECT_EQ(r->Protocol, "HSFZ") << c.name;
      EXPECT_FALSE(r->DoIP.has_value()) << c.name;
      // The parser sees just the datagram, so the fields that say where it came from stay empty.
      EXPECT_TRUE(r->GatewayIP.empty() && r->InterfaceName.empty() && r->InterfaceAddress.empty());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ParseDoIPIdentification, Announcements) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string error;  // empty: success
  };
  // Changes fields before encoding, so the length field still fits the payload and the row tests
  // the value itself.
  auto with = [](std::function<void(Announcement&)> f) {
    Announcement a;
    f(a);
    return a.encode();
  };
  // Patches the finished frame instead, for headers that the encoder would not produce.
  auto bytes = [](std::function<void(Bytes&)> f) {
    Bytes b = Announcement{}.encode();
    f(b);
    return b;
  };
  const std::string header(ErrInvalidDoIPAnnouncement), identity(ErrInvalidDoIPIdentity);
  // Header errors cover version, type and lengths; identity errors cover values inside a
  // well-formed frame. Neighbouring rows mark the borders: logical address 0x0DFF passes while
  // 0x0E80 does not.
  const std::vector<Case> cases = {
      {"40 bytes", Announcement{}.encode(), ""},
      {"41 bytes", with([](Announcement& a) { a.sync = 0x00; }), ""},
      {"version 3", with([](Announcement& a) { a.version = 3; }), ""},
      {"version 0xFF", with([](Announcement& a) { a.version = 0xFF; }), header},
      {"version 1", with([](Announcement& a) { a.version = 1; }), header},
      {"version 4", with([](Announcement& a) { a.version = 4; }), header},
      {"payload type 0x0001", bytes([](Bytes& b) { b[3] = 0x01; }), header},
      {"wrong inverse version", bytes([](Bytes& b) { b[1] = 0xFE; }), header},
      {"42 bytes", bytes([](Bytes& b) {
         b.push_back(0);
         setLength(b, 4, 34);
       }),
       header},
      {"39 bytes", bytes([](Bytes& b) {
         // The length is lowered to 31 along with the dropped byte, so 39 = 8 + 31 is consistent
         // and only the short payload can be the reason for refusal.
         b.pop_back();
         setLength(b, 4, 31);
       }),
       header},
      {"length field one too large", bytes([](Bytes& b) { setLength(b, 4, 33); }), header},
      {"length field one too small", bytes([](Bytes& b) { setLength(b, 4, 31); }), header},
      {"header only", EncodeDoIPFrame(2, DoIPVehicleAnnouncement, {}), header},
      {"seven bytes", Bytes{0x02, 0xFD, 0, 4, 0, 0, 0}, header},
      {"257 bytes", EncodeDoIPFrame(2, DoIPVehicleAnnouncement, Bytes(249, 0)), header},
      {"logical address 0x0E80", with([](Announcement& a) { a.logical = 0x0E80; }), identity},
      {"logical address 0x0000", with([](Announcement& a) { a.logical = 0x0000; }), identity},
      {"logical address 0x0DFF", with([](Announcement& a) { a.logical = 0x0DFF; }), ""},
      {"further action 0x01", with([](Announcement& a) { a.further = 0x01; }), identity},
      {"further action 0x10", with([](Announcement& a) { a.further = 0x10; }), ""},
      {"sync status 0x10", with([](Announcement& a) { a.sync = 0x10; }), ""},
      {"sync status 0x01", with([](Announcement& a) { a.sync = 0x01; }), identity},
      {"VIN with I", with([](Announcement& a) { a.vin = "WBI00000000000001"; }), identity},
      {"VIN of zero bytes", with([](Announcement& a) { a.vin = std::string(17, '\0'); }), identity},
  };
  for (const auto& c : cases) {
    auto r = ParseDoIPIdentification(c.datagram);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Protocol, "DOIP") << c.name;
      ASSERT_TRUE(r->DoIP.has_value()) << c.name;
      // Among the accepted rows only a 41-byte datagram has room for the sync status, so its
      // presence must follow from the size.
      EXPECT_EQ(r->DoIP->SyncStatus.has_value(), c.datagram.size() == 41) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ParseDoIPIdentification, Fields) {
  Announcement a;
  a.version = 3;
  a.logical = 0x10AB;
  a.further = 0x10;
  // Zero on purpose: a present status of 0 must come back as a value, not as an absent one.
  a.sync = 0x00;
  auto r = ParseDoIPIdentification(a.encode());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->VIN, "WBA00000000000001");
  // The EID has the same digits as the MAC in WithMAC, yet it must not be copied into the MAC
  // field.
  EXPECT_TRUE(r->MAC.empty());
  EXPECT_TRUE(r->GatewayIP.empty() && r->InterfaceName.empty() && r->InterfaceAddress.empty());
  DoIPIdentity want{3, 0x10AB, "001A2B3C4D5E", "ABCDEF012345", 0x10, std::uint8_t{0}};
  EXPECT_EQ(*r->DoIP, want);
}

TEST(ParseDoIPIdentification, ReadsOnlyTheGivenDatagram) {
  // A 41-byte buffer whose first 40 bytes form a complete 40-byte announcement:
  // handed only those 40, the parser must not see the 41st byte.
  Bytes buffer = Announcement{}.encode();
  // 0x10 is an accepted sync status, so a parser reading past its span could take it for a real
  // one.
  buffer.push_back(0x10);
  auto r = ParseDoIPIdentification(std::span(buffer).first(40));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->DoIP->SyncStatus.has_value());

  // The same for an HSFZ answer followed by a stray byte outside the datagram.
  Bytes hsfz = hsfzAnswer(WithoutMAC);
  // The buffer now has 39 bytes and the parser gets the first 38, the 6-byte header plus 32
  // characters of text.
  hsfz.push_back('X');
  auto h = ParseIdentification(std::span(hsfz).first(hsfz.size() - 1));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->VIN, "WBA00000000000001");
}

}  // namespace
