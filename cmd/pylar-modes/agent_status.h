// The parts of the agent's answers that the service reads, and their
// decoders. Keys are matched exactly as the agent writes them; unknown keys
// are ignored; a missing key or a null leaves the zero value; a value of the
// wrong JSON type is a decoding error.
//
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pylar::modes {

struct reading {
  double Value = 0;
  bool Valid = false;
};

struct agentStatus {
  struct relayBoardBlock {
    bool Healthy = false;
    std::array<bool, 4> Relays{};
  };
  struct cameraBlock {
    bool Enabled = false;
    bool Present = false;
    std::string Device;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::int64_t FrameRate = 0;
  };
  struct carrierBlock {
    std::string Serial;
    bool SerialValid = false;
    std::string Error;
  };
  struct relaysBlock {
    bool Heater = false;
    bool Power = false;
  };
  struct sensorsBlock {
    std::vector<reading> TemperatureC;
    std::vector<reading> HumidityPct;
    std::vector<reading> FanRPM;
    std::vector<reading> DoorOpen;
    std::vector<reading> Vibration;
    std::vector<reading> Smoke;
    std::vector<reading> Rain;
    std::optional<relaysBlock> Relays;
  };
  struct mc300Block {
    bool Healthy = false;
    sensorsBlock Sensors;
  };
  struct receivingCard {
    bool Healthy = false;
  };
  struct modulesBlock {
    std::int64_t Total = 0;
    std::int64_t Present = 0;
    bool Complete = false;
  };
  struct controller {
    bool Healthy = false;
    std::optional<std::uint16_t> AmbientLightLux;
    std::optional<std::int64_t> BrightnessGlobal;  // the "brightness" block's "global"
    std::vector<receivingCard> ReceivingCards;
    std::optional<modulesBlock> Modules;
  };
  struct systemBlock {
    bool Valid = false;
    std::optional<double> CPUTemperatureC;
  };
  struct diskBlock {
    bool Valid = false;
    std::optional<double> FreePercent;
  };

  relayBoardBlock RelayBoard;
  cameraBlock Camera;
  std::optional<carrierBlock> Carrier;
  mc300Block MC300;
  std::vector<controller> Controllers;  // "novastar" → "controllers"
  systemBlock System;                   // "host" → "system"
  diskBlock Disk;                       // "host" → "disk"

  // Filled locally, never decoded.
  std::string Ethernet;
  std::string WiFi;
  bool PlayerHealthy = false;
};

struct testRow {
  std::string Label;
  std::string State;
  std::string Detail;
};

struct testPhoto {
  std::string Path;
};

struct testStatus {
  std::string LocalRunID;  // "local_run_id": ties a result to the start we asked for
  bool Running = false;
  std::string Result;
  std::string Phase;
  std::string Prompt;
  std::string Error;
  std::vector<testRow> Rows;
  std::vector<testPhoto> Photos;

  // Filled locally: the cached copy of the newest photo.
  std::string PreviewPath;
  std::string PreviewURI;
};

base::Result<agentStatus> decodeAgentStatus(std::string_view body);
base::Result<testStatus> decodeTestStatus(std::string_view body);

// True when the status says the door is open: the MC300 is healthy and its
// first door reading exists, is valid and is not 0.
bool doorOpen(const agentStatus& st);

}  // namespace pylar::modes
