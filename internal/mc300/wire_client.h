// The MC300 wire client: Client and every optional role over a byte-stream
// Transport, one request and its reply per operation.
//
// Each operation is one exchange: encode the request, wrap it with the next
// request id, frame it, write it once, then read frames until the reply with
// the same id and the reply PID (request PID + 1) arrives or the exchange
// deadline passes. Bad frames, undecodable wrappers and replies to other
// requests are logged and skipped. There are no retries.
//
// Thread-safety: any number of threads may share one client. One lock is
// held for a whole exchange, so replies cannot reach the wrong caller. Close
// does not take that lock; it goes straight to the transport, which must
// cope with a Close during a Read or Write.
//
// Determinism: a fresh client numbers its requests from 1, so the same calls
// with the same arguments and options produce the same bytes (the replay
// transport compares them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/log_limit.h"
#include "internal/mc300/client.h"
#include "internal/mc300/transport.h"

namespace google::protobuf {
class MessageLite;
}

namespace pylar::mc300 {

struct Options {
  // The controller's bus address: sent in every wrapper and in the
  // auxiliary-sensor request.
  std::int32_t Address = 0;
  // Limit of one exchange, counted from the call; 0 means 2 s.
  base::Duration Timeout{0};
  // Where the link logs; none means DefaultLogger().
  std::optional<base::Logger> Logger{};
  // The monotonic clock that paces the bad-frame warnings; none means
  // std::chrono::steady_clock. For tests.
  std::function<std::chrono::steady_clock::time_point()> Now{};
};

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(2);

// A line full of garbage must not fill the log: of the warnings about bad
// frames and undecodable wrappers, each kind logs at most once per exchange
// and at most kFrameWarningBurst times per kFrameWarningPeriod; the line
// that passes counts in "dropped" the ones held back before it.
inline constexpr int kFrameWarningBurst = 3;
inline constexpr base::Duration kFrameWarningPeriod = std::chrono::minutes(1);

// The request counter after `counter`: one more, and 1 instead of 0 when it
// wraps around.
constexpr std::uint32_t NextRequestCounter(std::uint32_t counter) {
  return counter == UINT32_MAX ? 1 : counter + 1;
}
// The id sent for a counter value: its low 15 bits (0 once every 32768
// requests).
constexpr std::int32_t WireRequestID(std::uint32_t counter) {
  return static_cast<std::int32_t>(counter & 0x7FFF);
}

class WireClient final : public Client,
                         public AuxiliarySensorsReader,
                         public SmokeReader,
                         public BenchController,
                         public ReadOnlyDiagnosticCaller {
 public:
  // Use New.
  WireClient(std::shared_ptr<Transport> transport, Options options);

  // Closes the transport and returns its result; no exchange.
  base::Status Close() override;
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context& ctx) override;
  // ReadAt is the moment the reply was decoded; Smoke and Rain unfilled.
  base::Result<mc300::Status> Status(const base::Context& ctx) override;
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context& ctx) override;
  base::Result<mc300::UserParameters> UserParameters(const base::Context& ctx) override;

  base::Result<AuxiliarySensorReadings> AuxiliarySensors(const base::Context& ctx) override;
  base::Result<std::vector<Reading>> Smoke(const base::Context& ctx) override;

  // Checks channel (0..1) and percent (0..100) before anything is sent.
  base::Status SetFanDebugSpeed(const base::Context& ctx, std::int32_t channel,
                                std::int32_t percent) override;
  base::Status SetHeaterRelay(const base::Context& ctx, bool status, bool manual) override;
  base::Status SetPowerRelay(const base::Context& ctx, bool status, bool manual) override;

  // Sends only PIDs of the read-only allowlist; any other fails before
  // anything is written. On failure `*response` is left empty.
  base::Status DiagnosticRead(const base::Context& ctx, std::int32_t pid,
                              const google::protobuf::Message& request,
                              google::protobuf::Message* response) override;

  const Options& options() const { return opts_; }

 private:
  struct conn {
    std::mutex mu;  // held for a whole exchange
    std::shared_ptr<Transport> t;
    std::vector<std::uint8_t> buf;  // received, not yet decoded; guarded by mu
    std::uint32_t reqID = 0;        // guarded by mu
    std::int32_t addr = 0;
    base::Logger log;
    // The per-frame warnings, paced across exchanges.
    std::unique_ptr<base::RateLimitedLog> frameLog;
  };
  // The frame warnings one exchange has already written or held back.
  struct exchangeWarnings {
    bool badFrame = false;
    bool undecodable = false;
  };

  base::Status call(const base::Context& ctx, std::int32_t pid,
                    const google::protobuf::MessageLite& request,
                    google::protobuf::MessageLite* response);
  base::Status roundTrip(const base::Context& ctx, std::int32_t pid,
                         const google::protobuf::MessageLite& request,
                         google::protobuf::MessageLite* response);
  base::Result<std::vector<std::uint8_t>> readFrame(const base::Context& ctx,
                                                    exchangeWarnings& warned);
  // The first warning of its kind in an exchange goes to the paced log; the
  // rest only count.
  void warnOnce(bool& warned, std::string_view msg, std::initializer_list<base::LogAttr> attrs);

  Options opts_;
  conn conn_;
};

// The wire client over `transport` (which opens itself when first used),
// with Options' defaults applied. Never fails. The result also offers every
// optional role (As<BenchController> and the rest find it).
std::unique_ptr<Client> New(std::shared_ptr<Transport> transport, Options options = {});

}  // namespace pylar::mc300
