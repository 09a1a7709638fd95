// Client of the cabinet's four-relay board (Modbus RTU on a USB serial
// line). It reads the four relay states and switches one relay at a time,
// checking every write by the board's echo and by a read of all relays.
//
// The board may answer on another address than the configured one: the
// client walks through the candidates (configured, 0x55, 0xFF) until one
// answers and then keeps using it. A failure that is the caller's context
// ending (cancelled, or past its deadline before the board had its time)
// is the caller's, not the address's: the address in use stays.
//
// Thread-safety: one lock per client, held for a whole Status, Set (the
// write and its read-back) or Address, so users sharing the client never
// interleave on the line. Nothing is logged here; failures are returned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/roles.h"
#include "internal/relayboard/config.h"
#include "internal/relayboard/exchanger.h"

namespace pylar::relayboard {

class Client final : public core::RelayBoardStatusClient, public core::RelayBoardAddressReporter {
 public:
  Client(const Config& cfg, std::unique_ptr<Exchanger> x);

  // Relays 1 to 4, true = coil energised. Fails with "relay board did not
  // respond (%s)" (one "address %d: %v" note per address tried, joined by
  // "; ") only after every candidate failed, or earlier when ctx ends.
  base::Result<std::array<bool, 4>> Status(const base::Context& ctx) override;

  // Switches one relay (1 to 4) and checks it. Errors: "relay must be
  // between 1 and 4" (no traffic), "write relay %d: %w", "write relay %d
  // returned %s, want echo %s", "verify relay %d: %w", "verify relay %d:
  // got on=%t, want %t".
  base::Status Set(const base::Context& ctx, int relay, bool on);

  // The address in use, without bus traffic. Waits while an operation is in
  // progress.
  std::uint8_t Address() override;

 private:
  // REQUIRES: mu_ held.
  base::Result<std::array<bool, 4>> readRelays(const base::Context& ctx);

  const std::vector<std::uint8_t> candidates_;
  const std::unique_ptr<Exchanger> x_;
  std::mutex mu_;
  std::uint8_t address_;  // guarded by mu_
};

// Checks that Port is non-empty, Address is not 0 and Timeout is positive
// ("invalid relay-board configuration"); opens nothing. The client talks
// over the serial line that cfg names.
base::Result<std::shared_ptr<Client>> New(const Config& cfg);
// The same over another exchanger.
base::Result<std::shared_ptr<Client>> New(const Config& cfg, std::unique_ptr<Exchanger> x);

}  // namespace pylar::relayboard
