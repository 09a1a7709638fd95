// The configuration the agent black-box tests of the factory modes share:
// a serial MC300, a relay board on address 1 and one NovaStar card, each on
// a pseudo-terminal of the test's fakes, with the manufacturing test's
// profile, state and commissioning files in the agent's directory.
// The relay board always answers, so its time-out is one a loaded machine
// never reaches; the NovaStar card may be silent, so its own stays short.
#pragma once

#include <string>

#include "cmd/pylar-agent/agent_harness.h"

namespace pylar::agent::testing {

struct FactoryPorts {
  std::string mc300;
  std::string relay_board;
  std::string novastar;
};

// `relay_yaml` adds keys of relay_board, `extra_yaml` top-level sections.
inline std::string FactoryConfig(const AgentHarness& agent, const FactoryPorts& ports,
                                 const std::string& relay_yaml = "", const std::string& extra_yaml = "") {
  return "api:\n  listen: 127.0.0.1:0\n"
         "host:\n  enabled: false\n"
         "mc300:\n  mode: serial\n  port: " + ports.mc300 +
         "\n  timeout: 2s\n  read_timeout: 20ms\n  reconnect_delay: 50ms\n"
         "poll:\n  status: 200ms\n"
         "relay_board:\n  enabled: true\n  port: " + ports.relay_board +
         "\n  address: 1\n  interval: 200ms\n  timeout: 2s\n  sending_power_relay: 1\n"
         "  coil_on_cuts_sending_power: true\n" + relay_yaml +
         "novastar:\n  enabled: true\n  timeout: 100ms\n  expected_controllers: 1\n  controllers:\n"
         "    - id: nova-1\n      model: mctrl300\n      port: " + ports.novastar + "\n"
         "manufacturing_test:\n  enabled: true\n  profile: " + agent.Join("profile.yaml") + "\n"
         "  state_dir: " + agent.Join("mt") + "\n  commissioning_status: " + agent.Join("commissioning.json") +
         "\n" + extra_yaml;
}

}  // namespace pylar::agent::testing
