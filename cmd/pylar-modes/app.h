// The service state of pylar-modes: the mode, the screen output, the
// agent client and the collaborators the parts of the service share.
//
// Locks, in the order they may be taken:
//   - `mu` (reader/writer) guards `state`, the two aging stamps and the
//     testing-visit fields; never held while a file is written, the player
//     is called or the agent is asked.
//   - `renderMu` guards screen output (`lastSVG`, `generation`); held for a
//     whole showSVG, which reads the mode under `mu` inside it.
//   - `agingRelayRequestMu` guards the lease-renewal queue
//     (`leaseInFlight`, `leaseNext`); never held during a request.
//   - `cameraMu` guards the aging-camera fields, taken after `mu`.
// The preview-cache fields and the door-poll stamps belong to the
// render-loop task alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/pylar-modes/agent_client.h"
#include "cmd/pylar-modes/agent_status.h"
#include "cmd/pylar-modes/aging_camera.h"
#include "cmd/pylar-modes/door_recording.h"
#include "cmd/pylar-modes/player.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"

namespace pylar::modes {

inline constexpr std::string_view kNormal = "normal";
inline constexpr std::string_view kAging = "aging";
inline constexpr std::string_view kTesting = "testing";

struct modeState {
  std::string Mode{kNormal};
  int Aging = 1;
};

// What the render loop reads at the start of a tick.
struct tickView {
  modeState State;
  // Counts entries into testing, so that a result can be tied to the visit
  // in which its run was seen.
  std::uint64_t TestingVisit = 0;
  // The run id of the start that the agent accepted during this visit.
  std::string AcceptedRunID;
};

struct app {
  app(std::string agent, std::string runDir, std::string socket, std::string playlist,
      std::string token, base::LineLogger& log);

  mutable std::shared_mutex mu;
  std::mutex renderMu;
  modeState state;
  std::string agent;
  std::string runDir;
  std::string socket;
  std::string playlist;
  std::string token;
  agentClient client;
  std::string lastSVG;
  std::uint64_t generation = 0;
  // The player that was given the display time and `lastSVG`.
  std::optional<playerSocketID> screenPlayer;
  // The last command for a screen did not reach the player; said once.
  bool playerLost = false;
  std::string previewSource;
  base::Time previewModTime{};
  std::string previewPath;
  std::string previewURI;
  std::uint64_t previewGeneration = 0;
  std::optional<monoTime> lastAgingPresenceRequest;
  std::optional<monoTime> lastAgingRelayLease;
  std::mutex agingRelayRequestMu;
  // Lease renewals reach the agent one at a time. One asked for while
  // another is out replaces any that waits and follows it on a task of its
  // own, so a hanging agent holds at most one caller, never a queue of
  // them (each transition and each second of aging asks for one).
  struct leaseAsk {
    bool doorOpen = false;
    bool onlyWhileAging = false;  // open only if the mode is aging when it is sent
  };
  bool leaseInFlight = false;
  std::optional<leaseAsk> leaseNext;
  std::int64_t fanRPMCriticalBelow = 200;
  std::int64_t fanRPMWarningBelow = 500;
  std::mutex cameraMu;
  std::shared_ptr<agingCameraHandle> agingCamera;
  std::string agingCameraDevice;
  int agingCameraWidth = 0;
  int agingCameraHeight = 0;
  int agingCameraFrameRate = 0;
  monoTime agingCameraStartedAt{};
  std::string agingPreviewURI;
  std::optional<monoTime> agingPreviewAt;
  // Starts the aging camera's preview; empty: no aging camera.
  agingCameraStarter startAgingCamera;
  int agingFrameReaders = 0;  // frame-reader tasks still running
  std::unique_ptr<doorRecordingController> doorRecording;
  std::optional<monoTime> lastDoorRecordingPoll;
  std::optional<monoTime> lastDoorRecordingStatusErrorLog;

  std::uint64_t testingVisit = 0;
  std::string acceptedRunID;

  base::LineLogger& log;
  // The wall clock, for what is shown (the board's clock, its colour
  // cycle); tests replace it.
  std::function<base::Time()> now = [] { return std::chrono::system_clock::now(); };
  // The clock of every interval, deferral and time-out; tests replace it.
  std::function<monoTime()> clock = [] { return std::chrono::steady_clock::now(); };
  // Turns an SVG file into a PNG; empty when rsvg-convert is not used.
  rasterizer rasterize;
  // A request for a render tick now, so that a new mode's first screen does
  // not wait for the next period; the render loop waits on it.
  std::mutex nudgeMu;
  std::condition_variable nudgeCv;
  bool nudged = false;
  // Starts a short-lived task (module-presence requests, lease refreshes,
  // serial submissions); one the system refuses runs on the caller's task.
  // Tests may run them inline.
  std::function<void(std::function<void()>)> spawn;

  // --- mode (transitions.cpp) ---
  modeState currentMode() const;
  void enterAging(int n);
  base::Status enterTesting();
  void cancelTest();
  void enterNormal();
  void claim();
  // Images stay until replaced.
  static std::string claimCommand();
  void nudge();
  void requestModulePresence();

  // --- agent calls (agent_calls.cpp) ---
  base::Result<agentAnswer> getStatus() const;
  // GET /status decoded; a status other than 200 is "agent status returned %s".
  base::Result<agentStatus> readStatus() const;
  base::Result<testStatus> fetchTest() const;
  // Sends the renewal now, or, while another is out, leaves it to follow
  // that one and returns at once.
  void renewAgingRelays(bool doorOpen);
  void refreshAgingRelayLease();
  void submitSerial(const std::string& serial);

  // --- player (player.cpp) ---
  // Sends one command on a connection of its own and waits (briefly) for
  // the player's answer, so that commands arrive in the order sent.
  base::Status send(const std::string& command) const;
  bool ipc(const std::string& command) const;
  // Hands the screen to the player unless it equals the last one; a screen
  // drawn for `mode` is dropped when the mode has changed meanwhile.
  void showSVG(const std::string& svg, std::string_view mode);

  // --- screens that read the agent or the system (board.cpp) ---
  std::string renderAging(int n);
  void stageTestPreview(testStatus& st);

  // --- aging camera (aging_camera.cpp) ---
  void ensureAgingCamera(const agentStatus::cameraBlock& cam);
  std::pair<std::string, std::string> agingCameraPreview();
  void stopAgingCamera();
  base::Status requestCameraReset(const base::Context& ctx);

  // --- door recording (door_recording.cpp) ---
  void monitorDoorRecording(monoTime now);

 private:
  // Under renderMu: the loss of the player and its return, logged once.
  void playerReached();
  void playerUnreachable(const base::Error& why);
  void postLease(bool doorOpen);
  void askLease(leaseAsk ask);
  void sendLeases(leaseAsk ask);
};

}  // namespace pylar::modes
