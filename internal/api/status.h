// The documents of the read-only routes, built from one snapshot copy.
//
// Pure functions of their arguments: no clock is read here. Every age,
// health flag and alert is judged against the one instant passed in, as
// `now` on the wall clock and `mono_now` on the monotonic clock, so a
// document never mixes two instants and a test can pin both clocks.
#pragma once

#include <string>

#include "internal/base/time_format.h"
#include "internal/core/snapshot.h"

namespace pylar::api {

// The carrier board's remembered serial as its client reports it.
struct CarrierSerialState {
  std::string Serial;
  bool Known = false;
  std::string Error;
};

// The GET /status answer as text: indented by two spaces with the trailing
// newline, as every answer of the API. `carrier` is nullptr when no carrier
// source is set; the "carrier" object is then left out.
//
// Written straight into the text, without a document value in between: it
// is the one answer asked for many times a second.
std::string StatusText(const core::Snapshot& snap, base::Time now, core::MonoTime mono_now,
                       const CarrierSerialState* carrier);

}  // namespace pylar::api
