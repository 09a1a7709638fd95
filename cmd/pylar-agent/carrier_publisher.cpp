#include "cmd/pylar-agent/carrier_publisher.h"

#include "internal/base/ticker.h"

namespace pylar::agent {

core::CarrierState CarrierStateOf(const carrier::RememberedSerial& serial) {
  return core::CarrierState{
      .Serial = serial.Serial,
      .Valid = serial.Known && serial.Error.empty() && !serial.Serial.empty(),
      .Error = serial.Error,
  };
}

void CarrierSerialPublisher::Run(const base::Context& ctx) const {
  base::Ticker tick(Interval);
  do {
    // SerialState reads no bus; it is the outcome of the last EEPROM read.
    const core::CarrierState state = CarrierStateOf(Client->SerialState());
    Store->Update([&](core::Snapshot& s) { s.Carrier = state; });
  } while (base::WaitTick(ctx, {&tick}) != nullptr);
}

}  // namespace pylar::agent
