// The client of one NovaStar sending card (MCTRL300, MCTRL500, MCTRL600)
// over its USB serial line.
//
// The port is opened on first use, the device name looked up afresh through
// the selector at every open, and dropped after any failed exchange; the
// next operation opens it again. There is no reconnect delay and no
// closed-for-good state. Each operation takes its own time limit: after its
// request is written, an exchange lasts at most the timeout plus one port
// read time-out (100 ms).
//
// Thread-safety: every operation holds the client's lock for its whole
// run, opening and closing included; ReadModuleFlashPresence holds it
// across all seventeen exchanges. Close does not queue behind that: it
// shuts the open port down first, so the running operation fails with
// "serial port shut down" at its next read or write and releases the lock,
// and operations that start while a Close is pending fail the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/core/roles.h"
#include "internal/novastar/codec.h"
#include "internal/novastar/port.h"
#include "internal/novastar/readings.h"
#include "internal/serialselect/serialselect.h"

namespace pylar::novastar {

inline constexpr int kBaudMCTRL300 = 115200;
inline constexpr int kBaudMCTRL600 = 1048576;  // 2^20, not 1000000

// The client's seams to the platform, for tests.
struct ClientDeps {
  // The USB port list; empty means the platform's.
  serialselect::Enumerator enumerate{};
  // Empty means OpenPort.
  PortOpener open{};
  // The clock of exchange deadlines; empty means the steady clock.
  SteadyNow now{};
};

class Client final : public core::NovaStarPollingClient {
 public:
  // Use NewSelectedClient.
  Client(serialselect::Selector selector, int baud, std::uint8_t output, std::uint16_t board,
         ClientDeps deps);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Of the configured output and board.
  base::Result<Brightness> ReadBrightness(base::Duration timeout) override;
  // Writes the global brightness of the configured output and board.
  base::Status SetGlobalBrightness(std::uint8_t value, base::Duration timeout);
  // Of the sending card's own sensor.
  base::Result<AmbientLight> ReadAmbientLight(base::Duration timeout) override;
  base::Result<ReceivingTelemetry> ReadReceivingTelemetry(std::uint8_t output,
                                                          std::uint16_t board,
                                                          base::Duration timeout) override;
  base::Result<ModuleMonitoring> ReadModuleMonitoring(std::uint8_t output, std::uint16_t board,
                                                      base::Duration timeout) override;
  // Starts the receiving card's check of its modules' flash.
  base::Status TriggerModuleFlashPresence(std::uint8_t output, std::uint16_t board,
                                          base::Duration timeout) override;
  // The sixteen flash pages, then the status block: seventeen exchanges
  // under one hold of the lock, each with its own serial number and its
  // own deadline of `timeout`.
  base::Result<ModuleFlashPresence> ReadModuleFlashPresence(std::uint8_t output,
                                                            std::uint16_t board,
                                                            base::Duration timeout) override;
  // Closes the open port, if any, and returns the close result. The client
  // stays usable: a later operation opens the port again.
  base::Status Close() override;

  int baud() const { return baud_; }

 private:
  // Opens when needed, advances the serial number and runs one exchange;
  // a failed exchange drops the port. Requires mu_.
  base::Result<std::vector<std::uint8_t>> transactLocked(Request req, base::Duration timeout);
  base::Result<Port*> openLocked();
  base::Result<std::vector<std::uint8_t>> exchangeLocked(Port& port, const Request& req,
                                                         base::Duration timeout);
  void dropLocked();

  std::mutex mu_;  // held for a whole operation
  const serialselect::Selector selector_;
  const int baud_;
  const std::uint8_t output_;
  const std::uint16_t board_;
  const ClientDeps deps_;
  const SteadyNow steady_;
  std::uint8_t serial_ = 0x20;  // guarded by mu_; last serial number used

  // Guards conn_ against Close's shutdown from outside mu_. conn_ is
  // replaced only with mu_ held too, so a holder of mu_ may use it without
  // conn_mu_.
  std::mutex conn_mu_;
  std::unique_ptr<Port> conn_;
  int closing_ = 0;  // Close calls waiting for mu_
};

// A client for one sending card; nothing is opened yet. `model` is
// "mctrl300" or "mctrl500" (115200 baud) or "mctrl600" (1048576 baud),
// compared exactly; anything else fails with "unsupported NovaStar model
// %q". `output` and `board` address the receiving card whose brightness
// ReadBrightness and SetGlobalBrightness use.
base::Result<std::unique_ptr<Client>> NewSelectedClient(std::string port, std::string usb_vid,
                                                        std::string usb_pid,
                                                        std::string usb_serial, int usb_ordinal,
                                                        std::string_view model,
                                                        std::uint8_t output, std::uint16_t board,
                                                        ClientDeps deps = {});

}  // namespace pylar::novastar
