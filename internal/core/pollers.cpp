/*
 * Runs three pollers that each write one part of the shared snapshot: the relay board's coils and
 * answering address, the camera device's presence, and the host sample with the spool count. Each
 * Run hands a one-poll function to PollEvery, which calls it once and then on every tick until the
 * context ends. Each poll gathers its readings and builds any error text before Store::Update, so
 * the write lock covers only assignments and, for the host, its log calls.
 */
#include "internal/core/pollers.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/ticker.h"

namespace pylar::core {
namespace {

// Wall-clock time for the snapshot's time stamps; pollers that also need a steady reading take
// MonoNow next to it.
base::Time Now() { return std::chrono::system_clock::now(); }

// Polls once, then at every tick of a ticker of `interval` until ctx ends.
template <class F>
void PollEvery(const base::Context& ctx, base::Duration interval, F&& poll) {
  // The first poll runs before the ticker exists, so a poller fills its part at once instead of
  // after one Interval.
  poll();
  base::Ticker ticker(interval);
  while (base::WaitTick(ctx, {&ticker}) != nullptr) poll();
}

void PollRelayBoard(const RelayBoardPoller& p, const base::Context& ctx) {
  const base::Time now = Now();
  const MonoTime mono = MonoNow();
  base::Result<std::array<bool, 4>> coils = [&] {
    // Each read gets its own deadline of Timeout under ctx, released as soon as Status returns.
    auto [read_ctx, cancel] = base::WithTimeout(ctx, p.Timeout);
    auto result = p.Client->Status(read_ctx);
    cancel();
    return result;
  }();

  // The remembered address is read before Update, so no client lock is
  // ever taken while the store's write lock is held.
  std::optional<std::uint8_t> address;
  if (coils) {
    if (auto* reporter = dynamic_cast<RelayBoardAddressReporter*>(p.Client.get())) {
      address = reporter->Address();
    }
  }

  p.Store->Update([&](Snapshot& s) {
    RelayBoardState& r = s.RelayBoard;
    // A failed read leaves Relays, ReadAt and Address as they were, so the last good reading stays
    // in the snapshot.
    if (!coils) {
      r.RecordFailure(now, coils.error());
      return;
    }
    r.Relays = *coils;
    r.ReadAt = now;
    r.RecordSuccess(now, mono);
    if (address) r.Address = *address;
  });

  if (!coils) p.Log.Debug("relay board poll failed", {{"err", coils.error()}});
}

void CheckCamera(const CameraPoller& p) {
  struct stat st {};
  std::string error;
  // stat follows links, so a link whose target is gone counts as missing; the text reads "stat
  // <path>: <reason>".
  if (::stat(p.Device.c_str(), &st) != 0) {
    error = base::PathErrorFromErrno("stat", p.Device, errno).Message();
  }
  const base::Time now = Now();
  p.Store->Update([&](Snapshot& s) {
    s.Camera.LastChecked = now;
    // Present comes from the error text being empty, so any stat failure, not only a missing file,
    // marks the camera absent.
    s.Camera.Present = error.empty();
    s.Camera.LastError = std::move(error);
  });
}

// The sample's problems as "component: error", then the spool's failure,
// joined by "; "; empty when there is none.
std::string ProblemText(const host::Sample& sample, const std::optional<base::Error>& spool_err) {
  std::string text;
  // With a disk problem and a spool error the text becomes "disk: <error>; spool: <error>".
  auto add = [&text](std::string_view component, std::string_view error) {
    if (!text.empty()) text += "; ";
    text += component;
    text += ": ";
    text += error;
  };
  for (const auto& problem : sample.Problems()) add(problem.Component, problem.Error);
  if (spool_err) add("spool", spool_err->Message());
  return text;
}

void PollHost(const HostPoller& p, const base::Context& ctx) {
  // A context that has already ended skips collection, so no sample is stored.
  if (ctx.Done()) return;
  // Held as shared and const so that copies of the snapshot share the sample.
  auto sample = std::make_shared<const host::Sample>(p.Probe->Collect(
      ctx, host::Request{
               .DiskPath = p.DiskPath,
               .ProcessNames = p.ProcessNames,
               .AgentStartedAt = p.AgentStartedAt,
           }));

  std::int64_t pending = 0;
  std::optional<base::Error> spool_err;
  if (p.Spool == nullptr) {
    spool_err = base::Error::New("spool is not available");
  } else if (auto len = p.Spool->Len()) {
    pending = *len;
  } else {
    spool_err = len.error();
  }

  std::string problem = ProblemText(*sample, spool_err);
  const base::Time now = Now();
  const MonoTime mono = MonoNow();
  p.Store->Update([&](Snapshot& s) {
    HostState& h = s.Host;
    h.Sample = std::move(sample);
    h.SampleSteady = mono;
    h.Spool = SpoolState{
        .Pending = pending,
        .Max = p.SpoolMax,
        .Valid = !spool_err,
        .Error = spool_err ? spool_err->Message() : std::string(),
    };
    // Consecutive is read before RecordFailure or RecordSuccess changes it, so only the first
    // failure of a run warns and only the first success after one logs recovery.
    if (!problem.empty()) {
      if (h.Consecutive == 0) p.Log.Warn("host monitoring partially failed", {{"err", problem}});
      h.RecordFailure(now, std::move(problem));
      return;
    }
    if (h.Consecutive > 0) p.Log.Info("host monitoring recovered");
    h.RecordSuccess(now);
  });
}

}  // namespace

void RelayBoardPoller::Run(const base::Context& ctx) {
  PollEvery(ctx, Interval, [&] { PollRelayBoard(*this, ctx); });
}

void CameraPoller::Run(const base::Context& ctx) {
  PollEvery(ctx, Interval, [&] { CheckCamera(*this); });
}

void HostPoller::Run(const base::Context& ctx) {
  PollEvery(ctx, Interval, [&] { PollHost(*this, ctx); });
  // Written once PollEvery returns, also when ctx had already ended.
  Log.Info("host poller stopping");
}

}  // namespace pylar::core
