// The remote-configuration state file: the revision of the last accepted
// command, the configuration the platform wants (desired) and what was put
// into effect (applied).
//
// Its form is a JSON object indented by two spaces with a trailing newline:
//   {"config_revision": 3, "desired_config": {...}, "applied_config": {...}}
// The two configurations are written with their keys in ascending order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace pylar::remoteconfig {

// A configuration document; keys sort in ascending order.
using Config = nlohmann::json;

struct State {
  std::uint64_t Revision = 0;  // 0 = no command accepted yet
  Config Desired = Config::object();
  Config Applied = Config::object();

  friend bool operator==(const State&, const State&) = default;
};

// Reads a state file. Unknown keys are ignored. Errors: the text nests
// deeper than 64 levels (base::json::kTooDeep, found before parsing); it is
// not a JSON object or a member has the wrong type ("invalid JSON at byte
// 4", "member \"config_revision\" is string, not an unsigned integer"); a
// null or missing configuration gives IncompleteState().
base::Result<State> DecodeState(std::string_view text);

// "configuration state is incomplete".
const base::Error& IncompleteState();

// The state in its file form.
std::string EncodeState(const State& s);

// {"config_revision", "desired_config", "applied_config"} in that order: the
// state file's document and the result of an accepted command.
base::json::Value StateDocument(const State& s);

}  // namespace pylar::remoteconfig
