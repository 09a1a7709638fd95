/*
 * Adapts device clients to the roles remote configuration uses. NovaStarCards wraps each non-null
 * client, under the same screen id, in a card that forwards brightness reads and writes unchanged;
 * FanControl returns an MC300 client's BenchController role, or null. Both results share ownership
 * of the client they came from.
 */
#include "internal/remoteconfig/devices.h"

#include "internal/novastar/client.h"

namespace pylar::remoteconfig {
namespace {

class NovaStarCard final : public BrightnessCard {
 public:
  explicit NovaStarCard(std::shared_ptr<novastar::Client> c) : client_(std::move(c)) {}
  base::Result<novastar::Brightness> ReadBrightness(base::Duration timeout) override {
    return client_->ReadBrightness(timeout);
  }
  base::Status SetGlobalBrightness(std::uint8_t level, base::Duration timeout) override {
    return client_->SetGlobalBrightness(level, timeout);
  }

 private:
  std::shared_ptr<novastar::Client> client_;
};

}  // namespace

std::map<std::string, std::shared_ptr<BrightnessCard>> NovaStarCards(
    const std::map<std::string, std::shared_ptr<novastar::Client>>& clients) {
  std::map<std::string, std::shared_ptr<BrightnessCard>> out;
  for (const auto& [id, client] : clients) {
    if (client) out[id] = std::make_shared<NovaStarCard>(client);
  }
  return out;
}

std::shared_ptr<mc300::BenchController> FanControl(const std::shared_ptr<mc300::Client>& client) {
  if (!client) return nullptr;
  auto* role = mc300::As<mc300::BenchController>(*client);
  if (role == nullptr) return nullptr;
  // Aliasing pointer: it owns the client while pointing at its role, so the role stays valid for
  // as long as any copy is held.
  return std::shared_ptr<mc300::BenchController>(client, role);
}

}  // namespace pylar::remoteconfig
