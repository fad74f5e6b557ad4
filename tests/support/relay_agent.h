// Agent processes in sessions on the development relay, for tests that drive
// both through the relay's test controls.
//
//   testsupport::DevRelay relay({"-test-controls"});
//   auto host = testsupport::startRelayAgent("HOST", relay.httpsOrigin(), relay);
//   std::string code = testsupport::createSession(*host);
//   auto waiting = host->waitForEvent(testsupport::isState("WAITING"), 15s);
#pragma once

#include <memory>
#include <string>

#include "support/dev_relay.h"
#include "support/process.h"

namespace testsupport {

// An agent in `role` on `origin`, the relay's https origin (its CA trusted)
// or its http one (with -allow-local-http); no proxy in the way.
std::unique_ptr<Child> startRelayAgent(const std::string& role, const std::string& origin, const DevRelay& relay);

// An agent in `role` whose home relay is `home` (a relay's plain-HTTP origin)
// with the relay catalog `catalog`; no proxy in the way. Fails the test when
// it does not start.
std::unique_ptr<Child> startCatalogAgent(const std::string& role, const std::string& home, const std::string& catalog);

// CREATE_SESSION (HOST, no code) or JOIN_SESSION with `code` (CLIENT): waits
// for its RESULT and gives the session code, or "" (and a test failure) when
// the command failed.
std::string startSession(Child& agent, const std::string& code = {});

}  // namespace testsupport
