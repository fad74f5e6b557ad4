// The network-namespace lab for tests: a namespace for the agent side with
// veth ends named like Ethernet adapters, a namespace for the simulated
// gateway, and the means to run code in them.
//
// Code runs in a namespace on a dedicated thread that has entered it with
// setns(): a network namespace belongs to a thread, so every socket (and the
// netlink socket behind the interface list) that this thread opens lives in
// the lab, while the rest of the test process stays where it is. This lets a
// test call Scan and LocalTCPDialer directly and inspect their results, under
// the sanitizers, without a helper program and a result format between them.
// A thread that cannot enter its namespace never runs the code, so nothing a
// test sends can reach the machine's own interfaces.
//
//   testsupport::Lab lab(paths, {{"en7", {"169.254.3.4/16"}, "gw7", {"169.254.1.1/16"}}});
//   ASSERT_TRUE(lab.up()) << lab.error();
//   auto sim = lab.startSimulator({"-vin", "WBA00000000000001"});
//   lab.inAgent([&] { ...run a scan on an io_context on this thread... });
//
// The lab is torn down by the destructor (also when the test fails); labs
// left behind by a test process that died are removed by the next one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct LabLink {
  std::string agentInterface;               // en7: never a name the agent refuses
  std::vector<std::string> agentAddresses;  // "169.254.3.4/16"
  std::string gatewayInterface;             // gw7
  std::vector<std::string> gatewayAddresses;
};

struct LabPaths {
  std::string script;     // tools/lab/lab.sh
  std::string simulator;  // the enet-sim executable
};

// Why network namespaces cannot be created here (not root, no `ip`, no
// namespace support), or nullopt when they can. Tried once per process.
std::optional<std::string> labUnavailable();

// A thread inside a lab namespace; joined by the destructor.
class NamespaceThread {
 public:
  NamespaceThread(const std::string& ns, std::function<void()> fn);
  ~NamespaceThread();
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;
  void join();

 private:
  std::thread thread_;
};

class Lab {
 public:
  Lab(LabPaths paths, std::vector<LabLink> links);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool up() const { return up_; }
  const std::string& error() const { return error_; }
  const std::string& agentNamespace() const { return agent_; }
  const std::string& gatewayNamespace() const { return gateway_; }

  // Runs `fn` on a thread inside the namespace and waits for it.
  void inAgent(const std::function<void()>& fn);
  void inGateway(const std::function<void()>& fn);
  // The same without waiting.
  std::unique_ptr<NamespaceThread> startInAgent(std::function<void()> fn);
  std::unique_ptr<NamespaceThread> startInGateway(std::function<void()> fn);

  // Runs `ip -n <agent namespace> args...`; the error text, empty on success.
  std::string agentIp(const std::vector<std::string>& args);

  // `program` with `args` as a process in the agent namespace (ip netns exec),
  // for programs that must never run in the machine's own namespace (enet-scan).
  std::unique_ptr<Child> startInAgentNamespace(const std::string& program, const std::vector<std::string>& args);

  // enet-sim in the gateway namespace with `args`, once it has printed its
  // ready line; nullptr (and a test failure) when it does not get ready.
  std::unique_ptr<Child> startSimulator(const std::vector<std::string>& args);

 private:
  LabPaths paths_;
  std::string name_;
  std::string agent_;
  std::string gateway_;
  bool up_ = false;
  std::string error_;
};

// A car configuration file for the simulator's -config, written into the
// test's temporary folder; its path.
std::string carConfig(const std::string& name, const std::string& json);

// The "ip" program, or empty when there is none.
const std::string& ipProgram();

// Runs a program to its end; its exit status 0 gives "", anything else the
// status and its stderr.
std::string runProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace testsupport
