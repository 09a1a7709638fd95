// Mode transitions. Each changes the mode record under the write lock and
// then runs its side effects on the caller's task, with no lock held.
#include <memory>
#include <thread>
#include <unistd.h>

#include "cmd/pylar-modes/app.h"
#include "internal/base/atomic_file.h"
#include "internal/base/thread.h"

namespace pylar::modes {

app::app(std::string agent_, std::string runDir_, std::string socket_, std::string playlist_,
         std::string token_, base::LineLogger& log_)
    : agent(std::move(agent_)),
      runDir(std::move(runDir_)),
      socket(std::move(socket_)),
      playlist(std::move(playlist_)),
      token(std::move(token_)),
      client(agent, token, std::chrono::seconds(2)),
      log(log_),
      spawn([this](std::function<void()> f) {
        // A task the system refuses runs on the caller's instead: late, but
        // not lost, and no exception for the caller.
        auto task = std::make_shared<std::function<void()>>(std::move(f));
        auto t = base::StartThread([task] { (*task)(); });
        if (t) {
          t->detach();
          return;
        }
        log.Printf("start task: {}; running it here", t.error().Message());
        (*task)();
      }) {}

modeState app::currentMode() const {
  std::shared_lock lock(mu);
  return state;
}

void app::enterAging(int n) {
  bool newly = false;
  {
    std::unique_lock lock(mu);
    newly = state.Mode != kAging;
    state.Mode = kAging;
    state.Aging = n;
    if (newly) lastAgingPresenceRequest = clock();
  }
  if (doorRecording) doorRecording->stop("entering aging mode");
  claim();
  nudge();
  if (newly) spawn([this] { requestModulePresence(); });
}

base::Status app::enterTesting() {
  std::uint64_t visit = 0;
  {
    std::unique_lock lock(mu);
    state.Mode = kTesting;
    state.Aging = 0;
    visit = ++testingVisit;
    acceptedRunID.clear();
  }
  if (doorRecording) doorRecording->stop("entering manufacturing test");
  stopAgingCamera();
  renewAgingRelays(false);
  claim();
  nudge();
  auto answer = client.Do({.Method = "POST", .Path = "/manufacturing-test/start", .WithToken = true});
  if (!answer) return base::Fail(answer.error());
  if (!answer->Success()) {
    return base::Fail(
        base::Errorf("agent returned {}: {}", answer->StatusLine, quotedBody(answer->Body)));
  }
  // The accepted start names its run; a result of that run may end the
  // visit even when the loop never saw it running.
  if (auto started = decodeTestStatus(answer->Body); started && !started->LocalRunID.empty()) {
    std::unique_lock lock(mu);
    if (testingVisit == visit) acceptedRunID = started->LocalRunID;
  }
  return {};
}

void app::cancelTest() {
  (void)client.Do({.Method = "POST", .Path = "/manufacturing-test/cancel", .WithToken = true});
}

void app::enterNormal() {
  {
    std::unique_lock lock(mu);
    state.Mode = kNormal;
    state.Aging = 1;
  }
  stopAgingCamera();
  renewAgingRelays(false);
  {
    std::lock_guard render(renderMu);
    lastSVG.clear();
    screenPlayer.reset();
  }
  ::unlink((runDir + "/screen.claimed").c_str());
  (void)ipc(playerCommand({"set_property", "image-display-duration", "10"}));
  (void)ipc(playerCommand({"loadlist", playlist, "replace"}));
}

void app::claim() {
  // Through a fresh name and a rename, as every run-directory file.
  (void)base::WriteFileAtomic(runDir + "/screen.claimed", "", {.mode = 0644, .fresh_temp = true});
  const std::optional<playerSocketID> player = playerSocketIdentity(socket);
  if (!ipc(claimCommand())) return;
  std::lock_guard render(renderMu);
  playerReached();
  // The first screen goes to this player without the display time again.
  if (lastSVG.empty()) screenPlayer = player;
}

std::string app::claimCommand() {
  return playerCommand({"set_property", "image-display-duration", "inf"});
}

void app::requestModulePresence() {
  (void)client.Do({.Method = "POST", .Path = "/diagnostics/novastar/module-presence"});
}

void app::nudge() {
  {
    std::lock_guard lock(nudgeMu);
    nudged = true;
  }
  nudgeCv.notify_one();
}

}  // namespace pylar::modes
