// The mapping from the controller's replies to the domain records. Pure
// functions; each builds a fresh record.
#pragma once

#include "internal/mc300/client.h"
#include "internal/mc300/types.h"
#include "proto/mc300/mc300.pb.h"

namespace pylar::mc300 {

// One Reading per value, in order. The controller's flag is a fault flag: a
// reading is valid only when the flag at its index is present and false.
// Temperature channel 1 is always invalid, and so is any other temperature
// of exactly -20.0. Drive lists the controller did not send stay unfilled;
// Smoke and Rain are left unfilled. No value is scaled.
mc300::Status StatusFromProto(const com::protobuf::gen::GetControlCardStatusResponse& resp,
                              TimePoint read_at);

mc300::SystemInfo SystemInfoFromProto(const com::protobuf::gen::GetSystemConfigResponse& resp);

// Absent fields read as the schema's defaults.
mc300::UserParameters UserParametersFromProto(
    const com::protobuf::gen::GetUserParameterResponse& resp);

// The working time is cut toward zero to whole seconds; `result` is not
// consulted.
mc300::PowerSupply PowerSupplyFromProto(const com::protobuf::gen::GetPowerSupplyResponse& resp);

// Smoke from `smog`, rain from `rain`, every reading valid.
AuxiliarySensorReadings AuxiliaryFromProto(const com::protobuf::gen::GetSlaveShareResponse& resp);

}  // namespace pylar::mc300
