/*
 * Builds the serial link to the MC300 controller from the agent configuration.
 * newMC300SerialTransport copies the port, USB selector, line settings and time-outs into a serial
 * transport. newMC300SerialClient wraps that transport in a client with the configured bus address
 * and per-read time-out. A transport error is returned unchanged, so no client is built without a
 * transport.
 */
#include "cmd/pylar-agent/mc300_link.h"

#include <algorithm>
#include <climits>

#include "internal/mc300/serial_transport.h"
#include "internal/mc300/wire_client.h"

namespace pylar::agent {
namespace {

// A baud rate beyond int must not wrap around into a plausible one.
int clampToInt(std::int64_t v) {
  // For example, a configured baud of 2^40 becomes INT_MAX, not a truncated small value.
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

base::Result<std::shared_ptr<mc300::Transport>> newMC300SerialTransport(
    const base::Logger& log, const config::MC300Config& cfg) {
  // Baud and data bits are clamped to int; the durations are converted with D(); the transport
  // logs under its own component name.
  auto t = mc300::NewSerialTransport({
      .Port = cfg.Port,
      .USBVID = cfg.USBVID,
      .USBPID = cfg.USBPID,
      .USBSerialNumber = cfg.USBSerialNumber,
      .BaudRate = clampToInt(cfg.Baud),
      .DataBits = clampToInt(cfg.DataBits),
      .Parity = cfg.Parity,
      .StopBits = cfg.StopBits,
      .ReadTimeout = cfg.ReadTimeout.D(),
      .ReconnectDelay = cfg.ReconnectDelay.D(),
      .Logger = log.Component("mc300-serial"),
  });
  // The error is passed on unchanged.
  if (!t) return base::Fail(t.error());
  return std::shared_ptr<mc300::Transport>(std::move(*t));
}

base::Result<std::shared_ptr<mc300::Client>> newMC300SerialClient(const base::Logger& log,
                                                                  const config::MC300Config& cfg) {
  auto t = newMC300SerialTransport(log, cfg);
  if (!t) return base::Fail(t.error());
  // The transport's ownership moves into the client; its reads use the configured address and
  // time-out.
  return std::shared_ptr<mc300::Client>(mc300::New(
      std::move(*t),
      {.Address = cfg.Address, .Timeout = cfg.Timeout.D(), .Logger = log.Component("mc300")}));
}

}  // namespace pylar::agent
