// The simulated vehicle: what its gateway says about itself, and how it
// misbehaves when told to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace enetsim {

enum class Fault {
  None,           // answer once per request, correctly
  Silent,         // count requests, never answer
  Malformed,      // answer with a datagram that does not parse
  WrongPort,      // answer correctly, but from another port than the discovery port
  SecondVehicle,  // answer as this vehicle and as a second one with another VIN
  Flood,          // answer `floodCount` times per request
};

std::optional<Fault> parseFault(std::string_view text);
std::string_view faultName(Fault fault);

struct Vehicle {
  std::string vin = "WBA00000000000001";
  std::string mac = "001A2B3C4D5E";  // 12 hexadecimal digits; empty: the HSFZ answer has none
  std::uint8_t diagAddress = 0x10;   // the two digits after DIAGADR

  std::uint8_t doipVersion = 2;
  std::uint16_t logicalAddress = 0x1000;
  std::vector<std::uint8_t> eid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::vector<std::uint8_t> gid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::uint8_t furtherAction = 0x00;
  std::optional<std::uint8_t> syncStatus;  // absent: a 40-byte announcement
};

struct Behaviour {
  Fault fault = Fault::None;
  bool faultHSFZ = true;  // which services misbehave; the others answer correctly
  bool faultDoIP = true;
  int floodCount = 64;
  std::string secondVin = "WBA00000000000002";
};

// The HSFZ identification answer (a whole frame).
std::vector<std::uint8_t> hsfzAnswer(const Vehicle& v);
// The DoIP vehicle identification response (a whole datagram).
std::vector<std::uint8_t> doipAnswer(const Vehicle& v);
// Answers that no parser accepts: an HSFZ answer whose text ends in a line
// feed, and a DoIP announcement one byte short.
std::vector<std::uint8_t> hsfzMalformed(const Vehicle& v);
std::vector<std::uint8_t> doipMalformed(const Vehicle& v);

}  // namespace enetsim
