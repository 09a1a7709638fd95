// The seam under the relay-board client: one request frame out, one reply
// frame back. The serial exchanger carries it over the board's USB serial
// line; tests and other users may put their own implementation in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relayboard/config.h"
#include "internal/relayboard/modbus.h"

namespace pylar::relayboard {

class Exchanger {
 public:
  virtual ~Exchanger() = default;
  // Sends `request` and returns the whole reply, CRC included. The client
  // calls it under its own lock, so calls never overlap.
  virtual base::Result<Bytes> Exchange(const base::Context& ctx,
                                       std::span<const std::uint8_t> request) = 0;
};

// How long one read of the serial line waits for data.
inline constexpr base::Duration kSerialReadTimeout = std::chrono::milliseconds(50);
// The pause after the parser-clear sequence.
inline constexpr base::Duration kParserClearPause = std::chrono::milliseconds(25);

// The exchanger on the board's serial line. Each attempt looks the device
// name up afresh, opens the port, discards waiting input, writes the
// request, reads one reply within cfg.Timeout and closes the port again. A
// failed attempt is tried once more after the parser-clear sequence (four
// CR LF pairs, 25 ms, another discard); when that fails too the error is
// "normal attempt: %v; Diustou parser-clear retry: %w".
//
// Once ctx has ended nothing more is written and no retry is made; a wait
// on the line ends at once with the context's error. A deadline of ctx
// that ends the wait for a reply less than one read time-out (50 ms)
// before the reply's own time is up counts as that time-out ("timeout
// after reading %d/%d bytes"): the board had its chance. The exchange after
// one cut short while its reply was awaited first drops what arrives until
// the line has been quiet for 100 ms (at most until that reply's time
// would have been up), so a late answer is not taken for its own.
std::unique_ptr<Exchanger> NewSerialExchanger(const Config& cfg);

// The serial exchanger's seams, for tests.
struct SerialExchangerDeps {
  // Waits out the pause after the parser-clear sequence, or less when ctx
  // ends first; empty means ctx.SleepFor(kParserClearPause).
  std::function<void(const base::Context& ctx)> pause{};
};
std::unique_ptr<Exchanger> NewSerialExchanger(const Config& cfg, SerialExchangerDeps deps);

}  // namespace pylar::relayboard
