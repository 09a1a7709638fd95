#include "cmd/pylar-agent/startup_factory.h"

#include <memory>

#include "cmd/pylar-agent/aging_relays.h"

namespace pylar::agent {

void startAgingRelays(application& app, const config::Config& cfg) {
  const auto& rb = cfg.RelayBoard;
  if (!rb.Enabled || !rb.Aging.Enabled || !app.relayClient) return;
  const auto& aging = rb.Aging;
  base::Logger log = app.log.Component("aging-relays");
  // The pattern drives the sending-power relay with the aging coil sense;
  // the manufacturing test drives the same relay with the other key.
  if (aging.CutLEDPower && aging.CoilOnCutsPower != rb.CoilOnCutsSendingPower) {
    log.Warn("relay_board.coil_on_cuts_sending_power and relay_board.aging.coil_on_cuts_power disagree "
             "about the LED power relay; the aging pattern follows relay_board.aging.coil_on_cuts_power",
             {{"relay", rb.SendingPowerRelay},
              {"coil_on_cuts_sending_power", rb.CoilOnCutsSendingPower},
              {"aging_coil_on_cuts_power", aging.CoilOnCutsPower}});
  }
  agingRelayController::Options o;
  o.client = relayBoardSetter(app.relayClient);
  o.pcRelay = static_cast<int>(aging.PCRelay);
  o.routerRelay = static_cast<int>(aging.RouterRelay);
  o.cycleRelay = static_cast<int>(aging.CycleRelay);
  o.ledPowerRelay = static_cast<int>(rb.SendingPowerRelay);
  o.cutLEDPower = aging.CutLEDPower;
  o.coilOnCutsPower = aging.CoilOnCutsPower;
  o.cycleInterval = aging.CycleInterval.D();
  o.leaseTimeout = aging.LeaseTimeout.D();
  o.log = log;
  app.agingRelays = std::make_shared<agingRelayController>(std::move(o));
}

std::function<void(bool)> agingLeaseRenewal(const application& app) {
  if (!app.agingRelays) return {};
  return [controller = app.agingRelays](bool door_open) { controller->Renew(door_open); };
}

}  // namespace pylar::agent
