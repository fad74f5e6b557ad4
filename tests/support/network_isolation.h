// A network namespace of the test process's own.
//
// A CLIENT agent whose peer is connected scans for the vehicle: it broadcasts
// on every Ethernet-like interface it sees. Test programs that run such a
// CLIENT (as a process, or in-process) first move themselves into a fresh
// network namespace that holds nothing but a loopback interface, so the
// scan finds no interface and sends nothing; the relay, the agents and the
// test's own sockets all live on that loopback. Labs (lab.h) are made from
// here as usual: their namespaces are named and entered explicitly.
#pragma once

#include <string>

namespace testsupport {

// Moves the calling process into a new network namespace with its loopback
// up. Must be called before any thread starts (a namespace belongs to a
// thread; the threads started later inherit it). "" on success, else why not.
std::string isolateNetwork();

// True once isolateNetwork has succeeded in this process.
bool networkIsolated();

}  // namespace testsupport
