// The simulator's configuration file (-config FILE.json): the ECUs, their
// DIDs, OBD-II values and faults, and the gateway's settings. Decoded
// strictly: unknown members, wrong types, out-of-range numbers, duplicate
// names and duplicate addresses are refused with a message naming the place.
// The format is described in README.md.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "gateway.h"
#include "vehicle.h"

namespace enetsim {

// Largest configuration file read.
inline constexpr std::size_t MaxConfigBytes = 1 << 20;

// The gateway described by `text`; members it leaves out keep the values of
// defaultGateway(vehicle) ("ecus", when present, replaces the default ECUs).
core::Result<Gateway> parseConfig(std::string_view text, const Vehicle& vehicle);
// The same for a file.
core::Result<Gateway> loadConfig(const std::string& path, const Vehicle& vehicle);

}  // namespace enetsim
