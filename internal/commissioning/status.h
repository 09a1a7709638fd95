// The status file of the commissioning service, which prepares a new
// cabinet's host name, mesh link and platform registration. The agent only
// reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time_format.h"

namespace pylar::commissioning {

struct ComponentState {
  std::string State;
  std::optional<std::string> Detail;
};

struct Status {
  std::int64_t SchemaVersion = 0;
  base::Time UpdatedAt{};
  std::optional<std::string> Serial;
  std::string DesiredHostname;
  ComponentState Hostname;
  ComponentState Mesh;
  ComponentState Platform;
  bool ReadyForTest = false;
  bool Complete = false;
  std::optional<std::string> LastError;
};

// Decodes one JSON object into `into`. Members the text leaves out keep
// what `into` held, so a series of reads accumulates; unknown members are
// ignored. On an error `into` may be partly updated.
base::Status Decode(std::string_view text, Status& into);

// Reads the file at `path` (a regular file of at most 1 MiB) and decodes
// it into `into`.
base::Status ReadFile(const std::string& path, Status& into);

}  // namespace pylar::commissioning
