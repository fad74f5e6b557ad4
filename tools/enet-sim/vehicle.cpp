/*
 * Builds the simulated car's identification answers as complete frames. Each answer is made afresh
 * from the given Vehicle: a helper lays out the text or payload, then an enet encoder frames it.
 * The malformed variants share those helpers and encoders, so they differ from the correct answers
 * only in content. Fault names are converted in both directions here too.
 */
#include "vehicle.h"

#include <cstdio>

#include "enet/doip.h"
#include "enet/vehicle_transport.h"

namespace enetsim {

namespace {

constexpr std::size_t VINBytes = 17;

std::string hsfzText(const Vehicle& v) {
  char diag[3];
  std::snprintf(diag, sizeof diag, "%02X", v.diagAddress);
  std::string text = "DIAGADR";
  text += diag;
  if (!v.mac.empty()) text += "BMWMAC" + v.mac;
  text += "BMWVIN" + v.vin;
  return text;
}

std::vector<std::uint8_t> announcementPayload(const Vehicle& v) {
  std::vector<std::uint8_t> p(v.vin.begin(), v.vin.end());
  // Pads a short VIN with '0' characters and cuts a long one, so the fields behind it keep their
  // offsets.
  p.resize(VINBytes, '0');
  p.push_back(static_cast<std::uint8_t>(v.logicalAddress >> 8));
  p.push_back(static_cast<std::uint8_t>(v.logicalAddress));
  // Appends exactly six bytes: missing ones become zero, extra ones are dropped.
  auto six = [&](const std::vector<std::uint8_t>& id) {
    for (std::size_t i = 0; i < 6; ++i) p.push_back(i < id.size() ? id[i] : 0);
  };
  six(v.eid);
  six(v.gid);
  p.push_back(v.furtherAction);
  if (v.syncStatus) p.push_back(*v.syncStatus);
  return p;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

std::optional<Fault> parseFault(std::string_view text) {
  // Spellings live only in faultName; a new Fault must also join this list, or its name will not
  // parse.
  for (Fault f : {Fault::None, Fault::Silent, Fault::Malformed, Fault::WrongPort, Fault::SecondVehicle,
                  Fault::Flood}) {
    if (faultName(f) == text) return f;
  }
  return std::nullopt;
}

std::string_view faultName(Fault fault) {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::Silent: return "silent";
    case Fault::Malformed: return "malformed";
    case Fault::WrongPort: return "wrong-port";
    case Fault::SecondVehicle: return "second-vehicle";
    case Fault::Flood: return "flood";
  }
  return "none";
}

std::vector<std::uint8_t> hsfzAnswer(const Vehicle& v) {
  return enet::EncodeHSFZFrame(enet::HSFZControlIdentification, bytes(hsfzText(v)));
}

std::vector<std::uint8_t> doipAnswer(const Vehicle& v) {
  return enet::EncodeDoIPFrame(v.doipVersion, enet::DoIPVehicleAnnouncement, announcementPayload(v));
}

std::vector<std::uint8_t> hsfzMalformed(const Vehicle& v) {
  return enet::EncodeHSFZFrame(enet::HSFZControlIdentification, bytes(hsfzText(v) + "\n"));
}

std::vector<std::uint8_t> doipMalformed(const Vehicle& v) {
  std::vector<std::uint8_t> payload = announcementPayload(v);
  // Cuts to 17 + 2 + 6 + 6 = 31 bytes, which also drops the sync status if set.
  payload.resize(VINBytes + 2 + 6 + 6);  // without the further-action byte
  return enet::EncodeDoIPFrame(v.doipVersion, enet::DoIPVehicleAnnouncement, payload);
}

}  // namespace enetsim
