// The PIDs the agent sends. A reply carries its request's PID + 1. The
// values are the controller's and are kept as constants: no PID is ever
// computed from a message's place in the schema.
#pragma once

#include <array>
#include <cstdint>

namespace pylar::mc300 {

// Request numbers are odd here (1162 aside), and a reply takes the next number; for example, a
// temperature request of 1 is answered with 2.
inline constexpr std::int32_t kPidGetTemperature = 1;
inline constexpr std::int32_t kPidGetHumidity = 3;
inline constexpr std::int32_t kPidGetLuminance = 5;
inline constexpr std::int32_t kPidGetSpeed = 7;
// This and the two relay setters below are writes, so they are absent from
// kReadOnlyDiagnosticPids: 31 constants, 28 listed.
inline constexpr std::int32_t kPidDebugSetFanSpeed = 19;
inline constexpr std::int32_t kPidGetUserParameter = 21;
inline constexpr std::int32_t kPidGetSensorStatus = 25;
inline constexpr std::int32_t kPidGetDateTime = 27;
inline constexpr std::int32_t kPidGetDriveAttribute = 31;
inline constexpr std::int32_t kPidGetDriveStatus = 35;
inline constexpr std::int32_t kPidGetSensorAttribute = 39;
inline constexpr std::int32_t kPidGetSensorNtcConfig = 43;
inline constexpr std::int32_t kPidGetSystemConfig = 47;
inline constexpr std::int32_t kPidGetAutoRunEntry = 51;
inline constexpr std::int32_t kPidGetControlCardStatus = 67;
inline constexpr std::int32_t kPidSetPowerRelayDriveStatus = 69;
inline constexpr std::int32_t kPidSetHeaterRelayDriveStatus = 71;
inline constexpr std::int32_t kPidGetFanAutoPwmControl = 77;
inline constexpr std::int32_t kPidGetSystemAddress = 79;
// The name is kept as it stands.
inline constexpr std::int32_t kPidGetMesterShare = 87;
inline constexpr std::int32_t kPidGetSlaveShare = 89;
inline constexpr std::int32_t kPidGetSlaveList = 91;
inline constexpr std::int32_t kPidGetExtendedAttributes = 93;
inline constexpr std::int32_t kPidGetLogStatusInfo = 97;
inline constexpr std::int32_t kPidGetLogItemData = 99;
inline constexpr std::int32_t kPidGetPowerSupply = 103;
inline constexpr std::int32_t kPidGetAndroidInfo = 105;
inline constexpr std::int32_t kPidGetBacklightConfig = 107;
// Large values such as 517, 1025 and 1162 are used exactly as written, like the rest.
inline constexpr std::int32_t kPidGetBacklightData = 517;
inline constexpr std::int32_t kPidGetSystemInfo = 1025;
inline constexpr std::int32_t kPidGetIapInfo = 1162;

// The read-only requests that DiagnosticRead may send; none of the writes.
inline constexpr std::array<std::int32_t, 28> kReadOnlyDiagnosticPids = {
    kPidGetTemperature,     kPidGetHumidity,           kPidGetLuminance,
    kPidGetSpeed,           kPidGetUserParameter,      kPidGetSensorStatus,
    kPidGetDateTime,        kPidGetDriveAttribute,     kPidGetDriveStatus,
    kPidGetSensorAttribute, kPidGetSensorNtcConfig,    kPidGetSystemConfig,
    kPidGetAutoRunEntry,    kPidGetControlCardStatus,  kPidGetFanAutoPwmControl,
    kPidGetSystemAddress,   kPidGetMesterShare,        kPidGetSlaveShare,
    kPidGetSlaveList,       kPidGetExtendedAttributes, kPidGetLogStatusInfo,
    kPidGetLogItemData,     kPidGetPowerSupply,        kPidGetAndroidInfo,
    kPidGetBacklightConfig, kPidGetBacklightData,      kPidGetSystemInfo,
    kPidGetIapInfo,
};

// A linear scan over 28 entries. Being constexpr, it can also check a PID at compile time, for
// example in a static_assert.
constexpr bool IsReadOnlyDiagnosticPid(std::int32_t pid) {
  for (std::int32_t p : kReadOnlyDiagnosticPids) {
    if (p == pid) return true;
  }
  // Any PID missing from the list is refused, including replies and write requests.
  return false;
}

}  // namespace pylar::mc300
