// The device roles remote configuration uses: the brightness of a NovaStar
// sending card and the MC300's fan control, with the adapters start-up uses
// to fill them from the device clients.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/mc300/client.h"
#include "internal/novastar/readings.h"

namespace pylar::novastar {
class Client;
}

namespace pylar::remoteconfig {

// The global brightness of one sending card. Implementations serialise
// their own exchanges; each call takes its own time limit.
class BrightnessCard {
 public:
  virtual ~BrightnessCard() = default;
  virtual base::Result<novastar::Brightness> ReadBrightness(base::Duration timeout) = 0;
  // `level` from 0 to 255.
  virtual base::Status SetGlobalBrightness(std::uint8_t level, base::Duration timeout) = 0;
};

// The NovaStar clients by screen id, as brightness cards sharing the clients.
std::map<std::string, std::shared_ptr<BrightnessCard>> NovaStarCards(
    const std::map<std::string, std::shared_ptr<novastar::Client>>& clients);

// The MC300 client in its fan-control role, sharing the client; null for a
// null client and for one without the role (the mock).
std::shared_ptr<mc300::BenchController> FanControl(const std::shared_ptr<mc300::Client>& client);

}  // namespace pylar::remoteconfig
