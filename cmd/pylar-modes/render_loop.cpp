#include "cmd/pylar-modes/render_loop.h"

#include "cmd/pylar-modes/screens.h"
#include "internal/base/ticker.h"

namespace pylar::modes {

using namespace std::chrono_literals;

void renderLoop::Run(const base::Context& ctx) {
  base::DoneHook done = ctx.OnDone([this] {
    { std::lock_guard lock(a_.nudgeMu); }
    a_.nudgeCv.notify_all();
  });
  base::Ticker ticker(250ms);
  while (true) {
    // In normal mode without door recording a tick has nothing to do, so
    // the loop sleeps until a mode change nudges it.
    const bool idle = a_.currentMode().Mode == kNormal &&
                      !(a_.doorRecording != nullptr && a_.doorRecording->enabled);
    {
      std::unique_lock lock(a_.nudgeMu);
      auto woken = [&] {
        return a_.nudged || ctx.Done() ||
               (!idle && ticker.Poll(base::Ticker::Clock::now()));
      };
      if (idle) {
        a_.nudgeCv.wait(lock, woken);
      } else {
        a_.nudgeCv.wait_until(lock, ticker.Next(), woken);
      }
      if (ctx.Done()) break;
      if (a_.nudged) {
        a_.nudged = false;
      } else if (!idle && ticker.Poll(base::Ticker::Clock::now())) {
        ticker.Take();
      } else {
        continue;
      }
    }
    tick();
  }
}

void renderLoop::tick() {
  const monoTime now = a_.clock();
  tickView view;
  bool presence = false;
  bool lease = false;
  {
    std::unique_lock lock(a_.mu);
    view = {a_.state, a_.testingVisit, a_.acceptedRunID};
    if (view.State.Mode == kAging &&
        (!a_.lastAgingPresenceRequest || now - *a_.lastAgingPresenceRequest >= 5s)) {
      a_.lastAgingPresenceRequest = now;
      presence = true;
    }
  }
  if (presence) a_.spawn([a = &a_] { a->requestModulePresence(); });
  if (view.State.Mode == kAging) {
    {
      std::unique_lock lock(a_.mu);
      if (!a_.lastAgingRelayLease || now - *a_.lastAgingRelayLease >= 1s) {
        a_.lastAgingRelayLease = now;
        lease = true;
      }
    }
    if (lease) a_.spawn([a = &a_] { a->refreshAgingRelayLease(); });
  }

  const std::string& mode = view.State.Mode;
  // A new testing visit starts without a pass stamp, also when no tick
  // ran in between.
  if (mode != kTesting || view.TestingVisit != passVisit_) passSince_.reset();
  passVisit_ = view.TestingVisit;
  if (mode == kNormal) {
    a_.monitorDoorRecording(now);
    return;
  }
  std::string svg;
  if (mode == kAging) {
    svg = a_.renderAging(view.State.Aging);
  } else {
    auto st = a_.fetchTest();
    if (!st) {
      svg = renderMessage("TESTING", "AGENT UNAVAILABLE", st.error().Message(), "#ff4d4d");
    } else {
      a_.stageTestPreview(*st);
      svg = renderTest(*st);
      if (st->Running) {
        passSince_.reset();
        sawRunningVisit_ = view.TestingVisit;
      } else if (st->Result == "PASS" || st->Result == "PASS_WITH_OVERRIDES") {
        // Only a run of this visit ends it: one seen running, or the one
        // whose start the agent accepted. An older run's PASS stays on
        // screen without sending the operator back.
        const bool ours =
            sawRunningVisit_ == view.TestingVisit ||
            (!view.AcceptedRunID.empty() && st->LocalRunID == view.AcceptedRunID);
        if (ours) {
          if (!passSince_) {
            passSince_ = now;
          } else if (now - *passSince_ > 5s) {
            passSince_.reset();
            a_.enterNormal();
            return;
          }
        }
      }
    }
  }
  a_.showSVG(svg, mode);
}

}  // namespace pylar::modes
