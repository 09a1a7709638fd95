// Agent status documents for the tests, written by the agent's own status
// writer from snapshots, so that the decoder meets what the agent writes.
#pragma once

#include <memory>
#include <string>

#include "internal/api/status.h"
#include "internal/core/snapshot.h"

namespace pylar::modes::fakes {

// Wraps a value as an MC300 reading; readings default to valid, so only a call that passes false
// yields an invalid one.
inline mc300::Reading R(float v, bool valid = true) { return {v, valid}; }

// A healthy cabinet: MC300 with its readings, two NovaStar controllers, a
// relay board, host figures and a camera.
inline core::Snapshot HealthySnapshot(base::Time now) {
  // Every read, collection and check time below is set to the given now.
  core::Snapshot s;
  s.PylarID = "cabinet-7";
  s.MC300.Mode = "mock";
  s.MC300.Present = true;
  auto st = std::make_shared<mc300::Status>();
  st->ReadAt = now;
  // Eight temperature channels, all marked valid, each with its own value.
  st->Temperature = {R(24.25f), R(20), R(31.5f), R(30), R(32), R(29.5f), R(33), R(28)};
  st->Humidity = {R(0.45f)};
  st->FanSpeed = {R(1200), R(1180)};
  st->Door = {R(0)};
  st->Vibration = {R(0)};
  st->Smoke = std::vector<mc300::Reading>{R(0)};
  st->Rain = std::vector<mc300::Reading>{R(0)};
  st->RelayDrive = std::vector<float>{1, 0};
  s.MC300.Status = st;
  // Success is recorded only after Status is attached, at the same now as its ReadAt.
  s.MC300.RecordSuccess(now);

  s.NovaStar.Enabled = true;
  // Matches the two controllers built below: 2 controllers with 6 cards of 4 modules each make 48
  // module entries in all.
  s.NovaStar.Expected = 2;
  std::vector<core::NovaStarControllerState> controllers;
  for (int i = 0; i < 2; ++i) {
    core::NovaStarControllerState c;
    c.ID = "ns" + std::to_string(i);
    c.Model = "MCTRL300";
    // Gives /dev/ttyUSB1 and /dev/ttyUSB2, so these ports stay apart from the relay board's
    // /dev/ttyUSB3.
    c.Port = "/dev/ttyUSB" + std::to_string(i + 1);
    c.Required = true;
    auto b = std::make_shared<novastar::Brightness>();
    b->Global = 128;
    b->ReadAt = now;
    c.Brightness = b;
    auto light = std::make_shared<novastar::AmbientLight>();
    light->Lux = 840;
    light->Raw = 420;
    light->Valid = true;
    c.AmbientLight = light;
    std::vector<core::NovaStarReceivingCardState> cards;
    for (int k = 0; k < 6; ++k) {
      core::NovaStarReceivingCardState card;
      card.Output = 0;
      // Every card sits on output 0, and boards are numbered 0 to 5 within it.
      card.Board = k;
      card.Healthy = true;
      card.ReadAt = now;
      std::vector<core::NovaStarModulePresenceState> modules;
      for (int m = 0; m < 4; ++m) {
        // Module index m, reported present, with the same raw text for every module.
        modules.push_back({static_cast<std::uint8_t>(m), novastar::ModulePresenceState::kPresent, "01000000"});
      }
      card.ModulePresence = core::SharedList<core::NovaStarModulePresenceState>(modules);
      card.ModulePresenceReadAt = now;
      cards.push_back(card);
    }
    c.ReceivingCards = core::SharedList<core::NovaStarReceivingCardState>(cards);
    c.RecordSuccess(now);
    controllers.push_back(c);
  }
  s.NovaStar.Controllers = core::SharedList<core::NovaStarControllerState>(controllers);

  s.Host.Enabled = true;
  auto sample = std::make_shared<host::Sample>();
  sample->CollectedAt = now;
  sample->System.Valid = true;
  sample->System.CPUTemperatureValid = true;
  sample->System.CPUTemperatureC = 52.5;
  sample->Disk.Valid = true;
  sample->Disk.Path = "/";
  // With 1000 total and 420 free bytes, the disk is 42% free and 580 bytes are used.
  sample->Disk.TotalBytes = 1000;
  sample->Disk.FreeBytes = 420;
  s.Host.Sample = sample;
  s.Host.RecordSuccess(now);

  s.RelayBoard.Enabled = true;
  s.RelayBoard.Port = "/dev/ttyUSB3";
  s.RelayBoard.Address = 1;
  // Relay 1 on, relays 2 to 4 off.
  s.RelayBoard.Relays = {true, false, false, false};
  s.RelayBoard.ReadAt = now;
  s.RelayBoard.RecordSuccess(now);

  s.Camera.Enabled = true;
  s.Camera.ID = "front";
  s.Camera.Device = "/dev/video0";
  s.Camera.Width = 1280;
  s.Camera.Height = 720;
  s.Camera.FrameRate = 25;
  s.Camera.Present = true;
  s.Camera.LastChecked = now;
  return s;
}

// Renders the snapshot with the agent's own status writer. The monotonic time is read live, so the
// caller fixes only now, and carrier stays null unless a test passes one.
inline std::string StatusOf(const core::Snapshot& s, base::Time now,
                            const api::CarrierSerialState* carrier = nullptr) {
  return api::StatusText(s, now, core::MonoNow(), carrier);
}

}  // namespace pylar::modes::fakes
