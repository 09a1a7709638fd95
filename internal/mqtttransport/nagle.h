// TCP_NODELAY for the sockets of other MQTT clients of the process.
#pragma once

namespace pylar::mqtttransport {

// For MQTT clients that leave Nagle's algorithm on and do not hand out
// their socket (the Paho peers of the tests and benchmarks): a publication
// written right after the acknowledgement of an incoming message then
// waits for the broker's delayed ACK (about 40 ms on Linux). This switches
// the algorithm off on every TCP socket of the process connected to `port`
// (harmless for any other such socket). The client itself asks its library
// for TCP_NODELAY.
void DisableNagleTowards(int port);

}  // namespace pylar::mqtttransport
