/*
 * Implements the relay-board client over an Exchanger. Status and Set take the client's mutex, and
 * readRelays, called only with it held, walks the candidate addresses starting from address_.
 * address_ is the only changing state: it moves on after a failure that the caller's context did
 * not end, and stays where a read succeeds.
 */
#include "internal/relayboard/client.h"

#include <string>

#include <fmt/format.h>

namespace pylar::relayboard {

Client::Client(const Config& cfg, std::unique_ptr<Exchanger> x)
    : candidates_(AddressCandidates(cfg.Address)),
      x_(std::move(x)),
      address_(cfg.Address) {}

base::Result<std::array<bool, 4>> Client::Status(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return readRelays(ctx);
}

base::Result<std::array<bool, 4>> Client::readRelays(const base::Context& ctx) {
  std::string notes;
  // There is one attempt per candidate, each at the current address_, so a fully failed walk ends
  // where it began: candidates {0x55, 0xFF} starting at 0x55 try 0x55, then 0xFF, and leave 0x55.
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const std::uint8_t addr = address_;
    auto reply = x_->Exchange(ctx, ReadCoilsRequest(addr));
    auto relays = reply ? ParseCoilsReply(addr, *reply)
                        : base::Result<std::array<bool, 4>>(base::Fail(reply.error()));
    if (relays) return relays;
    if (!notes.empty()) notes += "; ";
    notes += fmt::format("address {}: {}", addr, relays.error());
    // Cut short by the caller: the address was not given its chance.
    if (!base::EndedBy(ctx, relays.error())) address_ = NextAddress(candidates_, addr);
    if (ctx.Done()) break;
  }
  return base::Fail(base::Errorf("relay board did not respond ({})", notes));
}

base::Status Client::Set(const base::Context& ctx, int relay, bool on) {
  if (relay < 1 || relay > 4) return base::Fail(base::Error::New("relay must be between 1 and 4"));
  std::lock_guard lock(mu_);
  const Bytes request = WriteCoilRequest(address_, relay, on);
  auto reply = x_->Exchange(ctx, request);
  if (!reply) {
    // The next candidate is only stored here; this call does not retry the write.
    if (!base::EndedBy(ctx, reply.error())) address_ = NextAddress(candidates_, address_);
    return base::Fail(base::Wrapf(reply.error(), "write relay {}", relay));
  }
  // A reply that arrives but is not the echo does not move the address, and no read-back is made.
  if (*reply != request) {
    return base::Fail(base::Errorf("write relay {} returned {}, want echo {}", relay,
                                   HexLower(*reply), HexLower(request)));
  }
  // The read-back holds the same lock as the write, and it may walk on if the write's address
  // stops answering.
  auto relays = readRelays(ctx);
  if (!relays) return base::Fail(base::Wrapf(relays.error(), "verify relay {}", relay));
  // Relay n is bit n-1 of the coil byte.
  const bool got = (*relays)[relay - 1];
  if (got != on) {
    return base::Fail(base::Errorf("verify relay {}: got on={}, want {}", relay, got, on));
  }
  return {};
}

std::uint8_t Client::Address() {
  std::lock_guard lock(mu_);
  return address_;
}

base::Result<std::shared_ptr<Client>> New(const Config& cfg) {
  return New(cfg, NewSerialExchanger(cfg));
}

base::Result<std::shared_ptr<Client>> New(const Config& cfg, std::unique_ptr<Exchanger> x) {
  // A null exchanger is refused too. Nothing is opened, so a Port such as "auto" passes here.
  if (cfg.Port.empty() || cfg.Address == 0 || cfg.Timeout <= base::Duration{0} || !x) {
    return base::Fail(base::Error::New("invalid relay-board configuration"));
  }
  return std::make_shared<Client>(cfg, std::move(x));
}

}  // namespace pylar::relayboard
