// The documents of the read-only routes, built from one snapshot copy.
//
// Pure functions of their arguments: every age, health flag and alert is
// judged against the one `now` passed in, so a document never mixes two
// instants.
#pragma once

#include <string>

#include "internal/base/json.h"
#include "internal/base/time_format.h"
#include "internal/core/snapshot.h"

namespace pylar::api {

// The carrier board's remembered serial as its client reports it.
struct CarrierSerialState {
  std::string Serial;
  bool Known = false;
  std::string Error;
};

// The GET /status document. `carrier` is nullptr when no carrier source is
// set; the "carrier" object is then left out.
base::json::Value StatusDocument(const core::Snapshot& snap, base::Time now,
                                 const CarrierSerialState* carrier);

}  // namespace pylar::api
