// A telemetry provider turns one connected vehicle into one Sample per call.
// The telemetry service calls it from a background task, one call at a time,
// under a deadline of one second.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"
#include "telemetry/types.h"

namespace telemetry {

// One reading: the sample, and an error when the provider failed as a whole.
struct Reading {
  telemetry::Sample Sample;
  core::Status Err;
};

class BMWTelemetryProvider {
 public:
  virtual ~BMWTelemetryProvider() = default;
  virtual boost::asio::awaitable<Reading> Read(std::shared_ptr<core::Scope> ctx,
                                               const enet::Identity& vehicle) = 0;
  // Forgets what was learned about the vehicle; called when the vehicle changes.
  virtual void Reset() {}
};

}  // namespace telemetry
