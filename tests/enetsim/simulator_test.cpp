// The simulated car's TCP services over loopback, byte for byte: HSFZ
// diagnostic messages and alive checks, DoIP routing activation and
// diagnostic messages, the ECUs' UDS and OBD-II answers and their faults,
// terminal 15, connection faults, the event lines and the configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "enetsim/harness.h"
#include "gateway.h"
#include "simulator.h"
#include "wire.h"

namespace enetsimtest {
namespace {

using enetsim::ConnectionFaultKind;
using enetsim::Ecu;
using enetsim::Options;

// The car of most tests: the DME 0x12 (DID 0x5815 = 7D besides the
// defaults, OBD 800 rpm and 12.5 V) and one ECU per fault, each with the
// same DID.
Options testCar() {
  Options o = loopbackOptions();
  // This relies on the default car holding 0x12 as its second ECU, which the next check confirms.
  // The reference must not be used after the push_backs below, since growing the vector can leave
  // it dangling.
  Ecu& dme = o.gateway.ecus.at(1);
  EXPECT_EQ(dme.address, 0x12);
  dme.dids[0x5815] = {0x7D};
  const auto faulty = [&](std::uint16_t address, auto tweak) {
    Ecu e;
    e.address = address;
    e.dids[0x5815] = {0x7D};
    tweak(e.faults);
    o.gateway.ecus.push_back(e);
  };
  faulty(0x13, [](enetsim::EcuFaults& f) { f.pending = 2; });
  faulty(0x14, [](enetsim::EcuFaults& f) { f.negative = 0x22; });
  // No ECU of this car has address 0x16, so an answer from there can come only from this fault.
  faulty(0x15, [](enetsim::EcuFaults& f) { f.wrongSource = 0x16; });
  faulty(0x17, [](enetsim::EcuFaults& f) { f.silent = true; });
  Ecu obd;
  obd.address = 0x18;
  // The other added ECUs leave obd empty. Here the bitmap for PID 0x00 is given outright instead
  // of being derived from the PIDs present, and its lowest bit marks PID 0x20 as supported. 0x1AF8
  // is 6904 quarter turns, or 1726 rpm.
  obd.obd.emplace();
  (*obd.obd)[0x00] = hx("BE1FA813");
  (*obd.obd)[0x0C] = hx("1AF8");
  o.gateway.ecus.push_back(obd);
  return o;
}

struct ByteCase {
  const char* name;
  const char* request;
  const char* answer;  // everything the gateway sends back, in order
};

// Sends each request and expects exactly its answer bytes, then a moment of
// quiet (nothing more).
void runCases(Client& client, const std::vector<ByteCase>& cases) {
  // The cases share one connection, so their order counts wherever an earlier request changes its
  // state, as a DoIP routing activation does.
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(hx(c.request));
    const Bytes want = hx(c.answer);
    // A short answer comes back as fewer bytes once the time-out passes, and comparing hex text
    // makes the difference readable in the failure message.
    EXPECT_EQ(enetsim::wire::hex(client.read(want.size())), enetsim::wire::hex(want));
    // On failure this check has taken one surplus byte off the stream, so the cases after it may
    // fail too; the first failure is the one to look at.
    EXPECT_TRUE(client.quietFor(50ms)) << "more bytes than the answer";
  }
}

TEST(EnetSimTest, ReadyEventReportsTheBoundPorts) {
  Sim sim;
  ASSERT_TRUE(sim.started()) << sim.failure();
  auto ready = sim.events().waitFor([](const auto& ev) { return text(ev, "event") == "ready"; });
  ASSERT_TRUE(ready);
  const auto ports = sim.ports();
  // The options asked for port 0, so a number other than 0 shows that the simulator reports what
  // the system assigned. The event's member for terminal 15 is called kl15Port.
  for (auto [member, port] : {std::pair{"hsfzPort", ports.hsfz}, std::pair{"doipPort", ports.doip},
                              std::pair{"hsfzDiagPort", ports.hsfzDiag}, std::pair{"doipDiagPort", ports.doipDiag},
                              std::pair{"kl15Port", ports.terminal15}}) {
    EXPECT_NE(port, 0) << member;
    EXPECT_EQ(number(*ready, member), port) << member;
  }
  EXPECT_EQ(text(*ready, "fault"), "none");
}

// An HSFZ message is a 4-byte length, a 2-byte control word and the payload, and the length counts
// the payload alone. In the first case F4 12 22 58 15 gives 5. The acknowledgement, control word
// 0002, repeats the request with its addresses unchanged; the answer swaps them to 12 F4 and adds
// 0x40 to the service, so 22 becomes 62. A refusal is 7F, the service and a code.
TEST(EnetSimTest, HSFZDiagnosticMessagesAreAcknowledgedAndAnswered) {
  Sim sim(testCar());
  ASSERT_TRUE(sim.started()) << sim.failure();
  Client client(sim.ports().hsfzDiag);
  // In the support bitmaps the highest bit stands for the first PID of the range and the lowest
  // for the last. PID 0x0C is the 12th bit, 00100000, and the final 1 says that the next range has
  // something, so the first bitmap is 00100001. PID 0x42 is the second bit of its range, 40000000.
  // Engine speed is sent in quarter turns, 800 * 4 = 3200 = 0x0C80, and voltage in millivolts,
  // 12500 = 0x30D4.
  runCases(client, {
      {"ReadDataByIdentifier", "00000005 0001 F412 225815",
       "00000005 0002 F412 225815  00000006 0001 12F4 6258157D"},
      {"unknown DID", "00000005 0001 F412 22F100", "00000005 0002 F412 22F100  00000005 0001 12F4 7F2231"},
      {"VIN from the gateway ECU", "00000005 0001 F410 22F190",
       "00000005 0002 F410 22F190  00000016 0001 10F4 62F190 5742413030303030303030303030303031"},
      {"TesterPresent", "00000004 0001 F412 3E00", "00000004 0002 F412 3E00  00000004 0001 12F4 7E00"},
      {"TesterPresent, positive answer suppressed", "00000004 0001 F412 3E80", "00000004 0002 F412 3E80"},
      {"OBD PIDs 0x01-0x20", "00000004 0001 F412 0100", "00000004 0002 F412 0100  00000008 0001 12F4 4100 00100001"},
      {"OBD PIDs 0x21-0x40", "00000004 0001 F412 0120", "00000004 0002 F412 0120  00000008 0001 12F4 4120 00000001"},
      {"OBD PIDs 0x41-0x60", "00000004 0001 F412 0140", "00000004 0002 F412 0140  00000008 0001 12F4 4140 40000000"},
      {"OBD engine speed 800 rpm", "00000004 0001 F412 010C", "00000004 0002 F412 010C  00000006 0001 12F4 410C 0C80"},
      {"OBD voltage 12.5 V", "00000004 0001 F412 0142", "00000004 0002 F412 0142  00000006 0001 12F4 4142 30D4"},
      {"OBD unsupported PID", "00000004 0001 F412 0105", "00000004 0002 F412 0105  00000005 0001 12F4 7F0131"},
      {"OBD bitmap given in the config", "00000004 0001 F418 0100",
       "00000004 0002 F418 0100  00000008 0001 18F4 4100 BE1FA813"},
      {"OBD bitmap chained from the given one", "00000004 0001 F418 0120",
       "00000004 0002 F418 0120  00000008 0001 18F4 4120 00000000"},
      {"no service 0x01 at the gateway ECU", "00000004 0001 F410 010C",
       "00000004 0002 F410 010C  00000005 0001 10F4 7F0111"},
      {"other service", "00000004 0001 F412 1003", "00000004 0002 F412 1003  00000005 0001 12F4 7F1011"},
      {"response pending twice", "00000005 0001 F413 225815",
       "00000005 0002 F413 225815  00000005 0001 13F4 7F2278  00000005 0001 13F4 7F2278  "
       "00000006 0001 13F4 6258157D"},
      {"negative response code", "00000005 0001 F414 225815", "00000005 0002 F414 225815  00000005 0001 14F4 7F2222"},
      {"answer from a wrong source", "00000005 0001 F415 225815",
       "00000005 0002 F415 225815  00000006 0001 16F4 6258157D"},
      {"unknown ECU", "00000005 0001 F440 225815", "00000002 0043 F440"},
      {"too short for addresses and a service", "00000002 0001 F412", "00000002 0042 F412"},
      {"alive check", "00000000 0012", "00000002 0013 0010"},
      {"alive check response is not answered", "00000002 0013 00F4", ""},
      {"unknown control word", "00000000 0099", "00000000 0041"},
  });
}

TEST(EnetSimTest, SilentECUIsAcknowledgedButNeverAnswers) {
  Sim sim(testCar());
  ASSERT_TRUE(sim.started()) << sim.failure();
  Client client(sim.ports().hsfzDiag);
  client.send(hx("00000005 0001 F417 225815"));
  // Eleven bytes are the 6-byte header and the 5-byte payload of the acknowledgement. Reading
  // exactly these means that the quiet check which follows would catch the first byte of an
  // answer.
  EXPECT_EQ(client.read(11), hx("00000005 0002 F417 225815"));
  EXPECT_TRUE(client.quietFor(300ms));
  // The connection still serves other ECUs.
  runCases(client, {{"after the silence", "00000004 0001 F412 3E00", "00000004 0002 F412 3E00  00000004 0001 12F4 7E00"}});
  // waitFor searches from the first event, so the fault is found although another exchange has
  // been logged since.
  EXPECT_TRUE(sim.events().waitFor([](const auto& ev) {
    return text(ev, "event") == "fault" && text(ev, "fault") == "silent" && number(ev, "ecu") == 0x17;
  }));
}

// A DoIP message starts with the version 02 and its inverse FD, a 2-byte payload type and a 4-byte
// length of what follows. For 8001 that is two 2-byte addresses and the UDS bytes, so 2 + 2 + 3 =
// 7 for 225815. The acknowledgement 8002 swaps the addresses and puts a code byte before the echo,
// which makes 8.
TEST(EnetSimTest, DoIPActivationThenDiagnosticMessages) {
  Sim sim(testCar());
  ASSERT_TRUE(sim.started()) << sim.failure();
  Client client(sim.ports().doipDiag);
  // Routing activation has to stay first, because a diagnostic message before it is refused and
  // ends the connection. The refusals near the end of the list, an unknown target and an unknown
  // payload type, leave the connection open, which the quiet check after each case confirms.
  runCases(client, {
      {"routing activation", "02FD 0005 00000007 0EF3 00 00000000", "02FD 0006 00000009 0EF3 1000 10 00000000"},
      {"ReadDataByIdentifier", "02FD 8001 00000007 0EF3 0012 225815",
       "02FD 8002 00000008 0012 0EF3 00 225815  02FD 8001 00000008 0012 0EF3 6258157D"},
      {"unknown DID", "02FD 8001 00000007 0EF3 0012 22F100",
       "02FD 8002 00000008 0012 0EF3 00 22F100  02FD 8001 00000007 0012 0EF3 7F2231"},
      {"TesterPresent", "02FD 8001 00000006 0EF3 0012 3E00",
       "02FD 8002 00000007 0012 0EF3 00 3E00  02FD 8001 00000006 0012 0EF3 7E00"},
      {"OBD engine speed", "02FD 8001 00000006 0EF3 0012 010C",
       "02FD 8002 00000007 0012 0EF3 00 010C  02FD 8001 00000008 0012 0EF3 410C0C80"},
      {"OBD voltage", "02FD 8001 00000006 0EF3 0012 0142",
       "02FD 8002 00000007 0012 0EF3 00 0142  02FD 8001 00000008 0012 0EF3 414230D4"},
      {"OBD support bitmap", "02FD 8001 00000006 0EF3 0012 0100",
       "02FD 8002 00000007 0012 0EF3 00 0100  02FD 8001 0000000A 0012 0EF3 4100 00100001"},
      {"other service", "02FD 8001 00000006 0EF3 0012 1003",
       "02FD 8002 00000007 0012 0EF3 00 1003  02FD 8001 00000007 0012 0EF3 7F1011"},
      {"response pending twice", "02FD 8001 00000007 0EF3 0013 225815",
       "02FD 8002 00000008 0013 0EF3 00 225815  02FD 8001 00000007 0013 0EF3 7F2278  "
       "02FD 8001 00000007 0013 0EF3 7F2278  02FD 8001 00000008 0013 0EF3 6258157D"},
      {"wrong source", "02FD 8001 00000007 0EF3 0015 225815",
       "02FD 8002 00000008 0015 0EF3 00 225815  02FD 8001 00000008 0016 0EF3 6258157D"},
      {"unknown target", "02FD 8001 00000007 0EF3 0040 225815", "02FD 8003 00000005 0040 0EF3 03"},
      {"alive check request", "02FD 0007 00000000", "02FD 0008 00000002 1000"},
      {"unknown payload type", "02FD 4321 00000000", "02FD 0000 00000001 01"},
  });
}

struct ClosingCase {
  const char* name;
  const char* request;
  const char* answer;
};

// Each of these answers once and then ends the connection, as ISO 13400-2
// has it.
TEST(EnetSimTest, DoIPRefusalsCloseTheConnection) {
  // The two header cases differ: 03 FC is a consistent pair of another version, while in 02 FE the
  // second byte is not the inverse of the first. Both get a header refusal, type 0000, with code
  // 00. The wrong length is 3 where an activation of this form has 7 bytes: 2 of address, 1 of
  // type and 4 more.
  const std::vector<ClosingCase> cases = {
      {"diagnostic message before routing activation", "02FD 8001 00000007 0EF3 0012 225815",
       "02FD 8003 00000005 0012 0EF3 02"},
      {"unsupported activation type", "02FD 0005 00000007 0EF3 42 00000000",
       "02FD 0006 00000009 0EF3 1000 06 00000000"},
      {"header of another protocol version", "03FC 8001 00000007 0EF3 0012 225815", "02FD 0000 00000001 00"},
      {"wrong inverse version byte", "02FE 0005 00000007 0EF3 00 00000000", "02FD 0000 00000001 00"},
      {"routing activation of a wrong length", "02FD 0005 00000003 0EF3 00", "02FD 0000 00000001 04"},
  };
  Sim sim(testCar());
  ASSERT_TRUE(sim.started()) << sim.failure();
  for (const ClosingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection is needed for each case because the one before has been closed; the
    // simulator itself keeps running and must go on accepting clients.
    Client client(sim.ports().doipDiag);
    client.send(hx(c.request));
    const Bytes want = hx(c.answer);
    EXPECT_EQ(enetsim::wire::hex(client.read(want.size())), enetsim::wire::hex(want));
    // This also fails if a further byte arrives before the end, so the expected answer is the last
    // thing sent.
    EXPECT_TRUE(client.endsWithin(2s));
  }
}

TEST(EnetSimTest, DoIPRoutingActivationRefusedByConfiguration) {
  for (std::uint8_t code : {0x00, 0x01, 0x04}) {
    SCOPED_TRACE(code);
    Options o = testCar();
    o.gateway.activationResponse = code;
    // The options are handed over when the simulator is built, so each code needs a simulator of
    // its own.
    Sim sim(std::move(o));
    ASSERT_TRUE(sim.started()) << sim.failure();
    Client client(sim.ports().doipDiag);
    client.send(hx("02FD 0005 00000007 0EF3 00 00000000"));
    Bytes want = hx("02FD 0006 00000009 0EF3 1000 10 00000000");
    // The response code follows the 8-byte header, the 2-byte tester address and the 2-byte entity
    // address, so it is at index 12, where the template holds 10.
    want[8 + 4] = code;
    EXPECT_EQ(client.read(want.size()), want);
    EXPECT_TRUE(client.endsWithin(2s));
    EXPECT_TRUE(sim.events().waitFor([&](const auto& ev) {
      // A missing member reads as -1, so the code 0x00 cannot be mistaken for an event that lacks
      // it.
      return text(ev, "event") == "fault" && text(ev, "fault") == "activation-refused" && number(ev, "code") == code;
    }));
  }
}

TEST(EnetSimTest, GatewayAliveCheckBeforeTheAnswer) {
  Options o = testCar();
  o.gateway.aliveCheck = true;
  Sim sim(std::move(o));
  ASSERT_TRUE(sim.started()) << sim.failure();
  {
    Client hsfz(sim.ports().hsfzDiag);
    // The alive check is expected between the acknowledgement and the answer. The client replies
    // to it only after runCases has read both, so this also shows that the gateway does not hold
    // the answer back until the reply comes.
    runCases(hsfz, {{"HSFZ", "00000004 0001 F412 3E00",
                     "00000004 0002 F412 3E00  00000000 0012  00000004 0001 12F4 7E00"}});
    // Everything sent so far has been read, so closing right after this reply ends the stream in
    // order and the gateway can still read the reply.
    hsfz.send(hx("00000002 0013 00F4"));
  }
  Client doip(sim.ports().doipDiag);
  runCases(doip, {{"activation", "02FD 0005 00000007 0EF3 00 00000000", "02FD 0006 00000009 0EF3 1000 10 00000000"},
                  {"DoIP", "02FD 8001 00000006 0EF3 0012 3E00",
                   "02FD 8002 00000007 0012 0EF3 00 3E00  02FD 0007 00000000  02FD 8001 00000006 0012 0EF3 7E00"}});
  doip.send(hx("02FD 0008 00000002 0EF3"));
  // The replies bring no bytes back, so the event log is the place to see that they were
  // understood. The tester's address is one byte in HSFZ, F4, and two in DoIP, 0EF3.
  for (const auto& expected : {std::pair{"HSFZ", 0xF4}, std::pair{"DOIP", 0x0EF3}}) {
    const std::string protocol = expected.first;
    const std::int64_t source = expected.second;
    EXPECT_TRUE(sim.events().waitFor([&](const auto& ev) {
      return text(ev, "event") == "received" && text(ev, "kind") == "aliveCheckResponse" &&
             text(ev, "protocol") == protocol && number(ev, "source") == source;
    })) << protocol;
  }
}

TEST(EnetSimTest, AcknowledgementEchoCanBeShortened) {
  Options o = testCar();
  // The limit counts UDS bytes and leaves the addresses alone: the acknowledgement carries F4 12
  // 22, length 3 in place of 5. The answer after it is not shortened.
  o.gateway.ackEchoBytes = 1;
  Sim sim(std::move(o));
  ASSERT_TRUE(sim.started()) << sim.failure();
  Client client(sim.ports().hsfzDiag);
  runCases(client, {{"HSFZ", "00000005 0001 F412 225815", "00000003 0002 F412 22  00000006 0001 12F4 6258157D"}});
}

TEST(EnetSimTest, Terminal15AnswerIsSevenBytes) {
  struct Case {
    std::uint8_t status;
    const char* answer;
  };
  // The configured status comes back unchanged as the single payload byte, whatever bits are set
  // in it. With 4 bytes of length and 2 of control word that makes the seven.
  for (const Case& c : {Case{0x04, "00000001 0010 04"}, Case{0x00, "00000001 0010 00"}, Case{0x0C, "00000001 0010 0C"},
                        Case{0xF4, "00000001 0010 F4"}}) {
    SCOPED_TRACE(c.answer);
    Options o = loopbackOptions();
    o.gateway.terminal15 = c.status;
    Sim sim(std::move(o));
    ASSERT_TRUE(sim.started()) << sim.failure();
    Client client(sim.ports().terminal15);
    // The second request uses the same connection, so it also shows that the port goes on serving
    // after an answer. An unexpected control word gets 0041 without payload.
    runCases(client, {{"request", "00000000 0010", c.answer}, {"other control word", "00000000 0011", "00000000 0041"}});
  }
}

struct FaultCase {
  const char* name;
  ConnectionFaultKind kind;
  // Requests answered normally before the fault sets in; with 0 the fault meets the first one.
  int after;
  const char* answer;  // what arrives before the connection ends or goes quiet
  bool ends;           // the connection ends (else it stays open and quiet)
};

TEST(EnetSimTest, ConnectionFaults) {
  const char* request = "00000005 0001 F412 225815";
  const char* normal = "00000005 0002 F412 225815  00000006 0001 12F4 6258157D";
  // This string has to outlive the table below, which keeps a bare pointer to its characters.
  const std::string garbage = enetsim::wire::hex(enetsim::garbageBytes());
  // A stalled acknowledgement stops after half of its 11 bytes, rounded down to 5: the length and
  // the first byte of the control word.
  const std::vector<FaultCase> cases = {
      {"close", ConnectionFaultKind::Close, 0, "", true},
      {"close after one answered request", ConnectionFaultKind::Close, 1, normal, true},
      {"hangup", ConnectionFaultKind::Hangup, 0, "", true},
      {"garbage", ConnectionFaultKind::Garbage, 0, garbage.c_str(), false},
      {"stall: half the acknowledgement", ConnectionFaultKind::Stall, 0, "00000005 00", false},
      {"silent", ConnectionFaultKind::Silent, 0, "", false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = testCar();
    o.gateway.hsfzFault = {c.kind, c.after};
    Sim sim(std::move(o));
    ASSERT_TRUE(sim.started()) << sim.failure();
    Client client(sim.ports().hsfzDiag);
    client.send(hx(request));
    // One more request than the fault lets through is needed to set it off. For after = 1 the
    // first request gets the normal answer and the second one meets the close.
    if (c.after > 0) client.send(hx(request));
    const Bytes want = hx(c.answer);
    EXPECT_EQ(enetsim::wire::hex(client.read(want.size())), enetsim::wire::hex(want));
    if (c.ends) {
      EXPECT_TRUE(client.endsWithin(2s));
    } else {
      // quietFor fails on a closed connection as well as on extra bytes, so it separates a peer
      // that has gone silent from one that has gone away.
      EXPECT_TRUE(client.quietFor(200ms));
    }
    // On the wire close and hangup pass the same checks here, since endsWithin accepts an orderly
    // end and a reset alike. The event's fault name is what tells them apart.
    EXPECT_TRUE(sim.events().waitFor([&](const auto& ev) {
      return text(ev, "event") == "fault" && text(ev, "fault") == enetsim::connectionFaultName(c.kind);
    }));
  }
}

TEST(EnetSimTest, EventLinesTellTheWholeExchange) {
  Sim sim(testCar());
  ASSERT_TRUE(sim.started()) << sim.failure();
  std::uint16_t clientPort = 0;
  {
    // The inner scope closes the socket, which brings about the disconnected event awaited below.
    // The local port must be read before that, while the descriptor is still open.
    Client client(sim.ports().hsfzDiag);
    clientPort = client.localPort();
    runCases(client, {{"pending", "00000005 0001 F413 225815",
                       "00000005 0002 F413 225815  00000005 0001 13F4 7F2278  00000005 0001 13F4 7F2278  "
                       "00000006 0001 13F4 6258157D"}});
  }
  // Waiting for the end of the connection first means that the copies taken below hold the
  // complete exchange and not a part of it.
  auto end = sim.events().waitFor([](const auto& ev) { return text(ev, "event") == "disconnected"; });
  ASSERT_TRUE(end);
  EXPECT_EQ(text(*end, "reason"), "peer closed");

  std::vector<std::string> seen;
  std::int64_t lastMs = 0;
  for (const auto& ev : sim.events().all()) {
    // The ready event belongs to the simulator and not to a connection, so the checks on
    // connection number and protocol do not apply to it.
    if (text(ev, "event") == "ready") continue;
    EXPECT_EQ(number(ev, "connection"), number(*end, "connection"));
    EXPECT_EQ(text(ev, "protocol"), "HSFZ");
    // Equal times are accepted, as several events can fall within one millisecond. A line without
    // a time reads as -1 and fails against the starting value 0.
    EXPECT_GE(number(ev, "ms"), lastMs);
    lastMs = number(ev, "ms");
    // Each event is reduced to its name, its kind and its fault where present, for example
    // "sent/ack" or "fault/pending", so that one comparison covers both content and order.
    seen.push_back(text(ev, "event") + (ev.contains("kind") ? "/" + text(ev, "kind") : "") +
                   (ev.contains("fault") ? "/" + text(ev, "fault") : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"connected", "received/diagnostic", "sent/ack", "fault/pending",
                                            "sent/pending", "sent/pending", "sent/positive", "disconnected"}));

  const auto all = sim.events().all();
  const auto find = [&](std::string_view event, std::string_view kind) {
    for (const auto& ev : all) {
      // A missing member reads as an empty string, so asking for kind "" finds an event that has
      // no kind, such as connected.
      if (text(ev, "event") == event && text(ev, "kind") == kind) return ev;
    }
    // With no match the caller gets an empty object, and the checks on it fail with -1 or an empty
    // string in the message instead of stopping the test.
    return boost::json::object{};
  };
  const auto connected = find("connected", "");
  EXPECT_EQ(text(connected, "peer"), "127.0.0.1:" + std::to_string(clientPort));
  EXPECT_EQ(number(connected, "port"), sim.ports().hsfzDiag);
  const auto request = find("received", "diagnostic");
  EXPECT_EQ(number(request, "source"), 0xF4);
  EXPECT_EQ(number(request, "target"), 0x13);
  EXPECT_EQ(number(request, "sid"), 0x22);
  EXPECT_EQ(number(request, "did"), 0x5815);
  EXPECT_EQ(text(request, "uds"), "225815");
  const auto answer = find("sent", "positive");
  EXPECT_EQ(number(answer, "source"), 0x13);
  EXPECT_EQ(number(answer, "target"), 0xF4);
  EXPECT_EQ(text(answer, "uds"), "6258157D");

  // Members in ascending name order, as every line of the simulator.
  for (const std::string& line : sim.events().lines()) {
    // The raw line is parsed again here, and a malformed one throws and fails the test, whereas
    // Events would have kept it as an empty object. Boost.JSON keeps members in the order in which
    // they were read, so the loop sees the order of the line itself.
    auto v = boost::json::parse(line).as_object();
    std::string previous;
    for (const auto& m : v) {
      EXPECT_LT(previous, std::string(m.key())) << line;
      previous = m.key();
    }
  }
}

TEST(EnetSimTest, OBDPidEventsNameThePid) {
  Sim sim(testCar());
  ASSERT_TRUE(sim.started()) << sim.failure();
  Client client(sim.ports().hsfzDiag);
  runCases(client, {{"0x42", "00000004 0001 F412 0142", "00000004 0002 F412 0142  00000006 0001 12F4 4142 30D4"}});
  EXPECT_TRUE(sim.events().waitFor([](const auto& ev) {
    // The number is that of the PID requested, as an integer: the request 01 42 must show up as
    // sid 1 and pid 66.
    return text(ev, "event") == "received" && number(ev, "sid") == 0x01 && number(ev, "pid") == 0x42;
  }));
}

// ---------------------------------------------------------------------------
// Configuration

TEST(EnetSimConfigTest, AFullConfigurationIsDecoded) {
  const enetsim::Vehicle vehicle;
  // The text mixes the accepted spellings on purpose of coverage: numbers as JSON integers or as
  // hexadecimal strings, DIDs with and without 0x, and byte strings with spaces or in lower case.
  auto g = enetsim::parseConfig(R"({
    "terminal15": "off",
    "activationResponse": "0x04",
    "entityAddress": "0x1010",
    "ackEchoBytes": 2,
    "aliveCheck": true,
    "connectionFaults": {"hsfz": {"kind": "close", "after": 1}, "doip": {"kind": "garbage"},
                         "terminal15": {"kind": "stall"}},
    "ecus": [
      {"address": "0x12", "dids": {"F190": "57 42 41", "0x5815": "7d"},
       "obd": {"rpm": 1000, "voltage": 12.345, "pids": {"0x00": "BE1FA813"}},
       "faults": {"pending": 3, "intervalMs": 5, "negative": "0x22", "wrongSource": 19, "silent": false}},
      {"address": 99}
    ]})",
                                 vehicle);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->terminal15, 0x00);
  EXPECT_EQ(g->activationResponse, 0x04);
  EXPECT_EQ(g->entityAddress, 0x1010);
  EXPECT_EQ(g->ackEchoBytes, 2u);
  EXPECT_TRUE(g->aliveCheck);
  EXPECT_EQ(g->hsfzFault.kind, ConnectionFaultKind::Close);
  EXPECT_EQ(g->hsfzFault.after, 1);
  EXPECT_EQ(g->doipFault.kind, ConnectionFaultKind::Garbage);
  EXPECT_EQ(g->terminal15Fault.kind, ConnectionFaultKind::Stall);
  // A given list replaces the default ECUs and is not added to them, so exactly the two from the
  // text remain.
  ASSERT_EQ(g->ecus.size(), 2u);
  const Ecu& e = g->ecus[0];
  EXPECT_EQ(e.address, 0x12);
  EXPECT_EQ(e.dids.at(0xF190), hx("574241"));
  EXPECT_EQ(e.dids.at(0x5815), hx("7D"));
  ASSERT_TRUE(e.obd);
  // Plain values are stored in the form in which they are sent: 1000 rpm * 4 = 4000 = 0x0FA0, and
  // 12.345 V * 1000 = 12345 = 0x3039. The bitmap for PID 0x00 is kept as given.
  EXPECT_EQ(e.obd->at(0x0C), hx("0FA0"));
  EXPECT_EQ(e.obd->at(0x42), hx("3039"));
  EXPECT_EQ(e.obd->at(0x00), hx("BE1FA813"));
  EXPECT_EQ(e.faults.pending, 3);
  EXPECT_EQ(e.faults.intervalMs, 5);
  EXPECT_EQ(e.faults.negative, 0x22);
  // The JSON integer 19 and the hexadecimal 0x13 are the same address.
  EXPECT_EQ(e.faults.wrongSource, 0x13);
  EXPECT_EQ(g->ecus[1].address, 99);
  EXPECT_FALSE(g->ecus[1].obd);
}

TEST(EnetSimConfigTest, AnEmptyObjectKeepsTheDefaultCar) {
  enetsim::Vehicle vehicle;
  vehicle.vin = "WBA00000000000042";
  auto g = enetsim::parseConfig("{}", vehicle);
  ASSERT_TRUE(g.ok()) << g.error().message();
  // The pointer is checked with ASSERT because the next line dereferences it; an EXPECT would go
  // on and crash.
  ASSERT_NE(g->find(0x10), nullptr);
  // The VIN comes from the vehicle passed in, stored one byte per character as DID 0xF190 of the
  // gateway ECU.
  EXPECT_EQ(g->find(0x10)->dids.at(0xF190), Bytes(vehicle.vin.begin(), vehicle.vin.end()));
  ASSERT_NE(g->find(0x12), nullptr);
  EXPECT_EQ(g->find(0x12)->obd->at(0x42), hx("30D4"));
  EXPECT_EQ(g->terminal15, 0x04);
  EXPECT_EQ(g->activationResponse, 0x10);
}

TEST(EnetSimConfigTest, BadConfigurationsAreRefusedWithTheirPlace) {
  struct Case {
    const char* config;
    const char* message;
  };
  // The place in a message is the path to the offending member, with array indexes counted from 0.
  // Duplicates are compared after decoding: 18 and "0x12" are one address, and "F190" and "0xF190"
  // one DID. Unknown members are refused too, so a misspelled fault such as "slient" cannot pass
  // unnoticed and leave an ECU healthy.
  const Case cases[] = {
      {"", "config: not one well-formed JSON value"},
      {"[]", "config: $: must be an object"},
      {R"({"a": 1, "a": 2})", "config: not one well-formed JSON value"},
      {R"({"ecu": []})", "config: $: unknown member \"ecu\""},
      {R"({"ecus": {}})", "config: $.ecus: must be an array of ECUs"},
      {R"({"ecus": [{}]})", "config: $.ecus[0]: needs \"address\""},
      {R"({"ecus": [{"address": 0}]})", "config: $.ecus[0].address: must not be 0"},
      {R"({"ecus": [{"address": "0x10000"}]})", "config: $.ecus[0].address: must be at most 65535"},
      {R"({"ecus": [{"address": "twelve"}]})", "config: $.ecus[0].address: not a number"},
      {R"({"ecus": [{"address": -1}]})", "config: $.ecus[0].address: must be a number or a number in a string"},
      {R"({"ecus": [{"address": 18}, {"address": "0x12"}]})", "config: $.ecus[1].address: another ECU has this address"},
      {R"({"ecus": [{"address": 18, "dids": {"F190": "5"}}]})",
       "config: $.ecus[0].dids.F190: must be hexadecimal digits, two per byte"},
      {R"({"ecus": [{"address": 18, "dids": {"F190": "01", "0xF190": "02"}}]})",
       "config: $.ecus[0].dids.0xF190: the DID is given twice"},
      {R"({"ecus": [{"address": 18, "dids": {"G190": "01"}}]})", "config: $.ecus[0].dids.G190: the DID must be"},
      {R"({"ecus": [{"address": 18, "obd": {"rpm": -1}}]})", "config: $.ecus[0].obd.rpm: must be from"},
      {R"({"ecus": [{"address": 18, "obd": {"voltage": "12"}}]})", "config: $.ecus[0].obd.voltage: must be a number"},
      {R"({"ecus": [{"address": 18, "obd": {"pids": {"0x100": "00"}}}]})", "config: $.ecus[0].obd.pids.0x100"},
      {R"({"ecus": [{"address": 18, "faults": {"pending": true}}]})", "config: $.ecus[0].faults.pending"},
      {R"({"ecus": [{"address": 18, "faults": {"slient": true}}]})",
       "config: $.ecus[0].faults: unknown member \"slient\""},
      {R"({"ecus": [{"address": 18, "faults": {"negative": 256}}]})",
       "config: $.ecus[0].faults.negative: must be at most 255"},
      {R"({"terminal15": "maybe"})", "config: $.terminal15: must be \"on\", \"off\" or a status byte"},
      {R"({"aliveCheck": 1})", "config: $.aliveCheck: must be true or false"},
      {R"({"connectionFaults": {"hsfz": {"kind": "explode"}}})",
       "config: $.connectionFaults.hsfz.kind: must be none, hangup, close, garbage, stall or silent"},
      {R"({"connectionFaults": {"hsfz": {"after": 1}}})", "config: $.connectionFaults.hsfz: needs \"kind\""},
      {R"({"connectionFaults": {"udp": {"kind": "close"}}})", "config: $.connectionFaults: unknown member \"udp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto g = enetsim::parseConfig(c.config, enetsim::Vehicle{});
    // ASSERT leaves the whole test, so a configuration wrongly accepted here also hides the cases
    // after it; going on would ask a successful result for its error.
    ASSERT_FALSE(g.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // That is why some expected messages stop early, such as "must be from" without the range.
    EXPECT_EQ(g.error().message().rfind(c.message, 0), 0u) << g.error().message();
  }
}

TEST(EnetSimConfigTest, CommandLineReadsTheConfigFileAndItsOverrides) {
  const std::string path = ::testing::TempDir() + "enetsim_config.json";
  {
    // The stream has to be closed by the end of this block, or the parser could read a file whose
    // text is still in the buffer.
    std::ofstream out(path);
    out << R"({"terminal15": "off", "ecus": [{"address": "0x12", "dids": {"F190": "01"}}]})";
  }
  // The arguments are views, so path must stay alive and unchanged as long as args is in use.
  std::vector<std::string_view> args = {"-config", path, "-activation-response", "0x04", "-tcp", "hsfz,kl15"};
  auto line = enetsim::parseCommandLine(args);
  ASSERT_TRUE(line.options) << line.error;
  EXPECT_EQ(line.options->gateway.terminal15, 0x00);
  EXPECT_EQ(line.options->gateway.activationResponse, 0x04);
  EXPECT_EQ(line.options->gateway.ecus.size(), 1u);
  // The -tcp list names the services to run and turns the others off: doip is not in it.
  EXPECT_TRUE(line.options->hsfzDiag);
  EXPECT_FALSE(line.options->doipDiag);
  EXPECT_TRUE(line.options->terminal15);

  // The file still says "off", so 0x04 shows that the flag wins over the file. Both parses read
  // the file, which is why it is removed only after this one.
  args.insert(args.end(), {"-terminal15", "on"});
  line = enetsim::parseCommandLine(args);
  ASSERT_TRUE(line.options) << line.error;
  EXPECT_EQ(line.options->gateway.terminal15, 0x04);
  std::remove(path.c_str());

  struct Bad {
    std::vector<std::string_view> args;
    const char* message;
  };
  // One unknown name spoils the whole -tcp list, although hsfz alone would be accepted, and 70000
  // is above the highest port, 65535. In the last case -config ends the line with no value after
  // it.
  for (const Bad& b : {Bad{{"-config", "/nonexistent/enetsim.json"}, "config: cannot read /nonexistent/enetsim.json"},
                       Bad{{"-tcp", "hsfz,udp"}, "invalid value \"hsfz,udp\" for -tcp"},
                       Bad{{"-terminal15", "maybe"}, "invalid value \"maybe\" for -terminal15"},
                       Bad{{"-kl15-port", "70000"}, "invalid value \"70000\" for -kl15-port"},
                       Bad{{"-config"}, "flag needs an argument: -config"}}) {
    auto bad = enetsim::parseCommandLine(b.args);
    EXPECT_FALSE(bad.options);
    EXPECT_EQ(bad.error, b.message);
  }
  auto none = enetsim::parseCommandLine(std::vector<std::string_view>{"-tcp", "none"});
  ASSERT_TRUE(none.options);
  // "none" is a valid value and not an error: parsing succeeds with the three services switched
  // off.
  EXPECT_FALSE(none.options->hsfzDiag || none.options->doipDiag || none.options->terminal15);
}

}  // namespace
}  // namespace enetsimtest
