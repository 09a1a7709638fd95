/*
 * Checks the text forms of module presence and the defaults of the reading records: RawHex over
 * byte orders and extreme values, each state name along with an out-of-range value and the fmt
 * formatter, and that default-constructed records carry cleared valid flags, zero values and empty
 * module lists.
 */
#include "internal/novastar/readings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace pylar::novastar {
namespace {

TEST(ModulePresenceTest, RawHex) {
  struct Case {
    std::array<std::uint8_t, 4> raw;
    std::string_view want;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x05}, "00000005"},
      {{0xAB, 0xCD, 0xEF, 0x01}, "abcdef01"},
      {{0x05, 0x00, 0x00, 0x00}, "05000000"},  // first byte first
      {{0xFF, 0xFF, 0xFF, 0xFF}, "ffffffff"},
      {{0x00, 0x00, 0x00, 0x00}, "00000000"},
  };
  for (const Case& c : cases) {
    ModulePresence p{.Module = 1, .State = ModulePresenceState::kPresent, .Raw = c.raw};
    EXPECT_EQ(p.RawHex(), c.want);
  }
}

TEST(ModulePresenceTest, StateTexts) {
  EXPECT_EQ(ToString(ModulePresenceState::kPresent), "present");
  EXPECT_EQ(ToString(ModulePresenceState::kAbsent), "absent");
  EXPECT_EQ(ToString(ModulePresenceState::kUnknown), "unknown");
  // 200 lies outside the enum, so no case in ToString matches it and it reaches the trailing
  // return.
  EXPECT_EQ(ToString(static_cast<ModulePresenceState>(200)), "unknown");
  EXPECT_EQ(fmt::format("{}", ModulePresenceState::kAbsent), "absent");
}

TEST(ReadingRecordsTest, ZeroRecordsOfFailedReads) {
  AmbientLight light;
  EXPECT_FALSE(light.Valid);
  EXPECT_EQ(light.Lux, 0);
  EXPECT_EQ(light.Raw, 0);
  EXPECT_EQ(light.ReadAt, TimePoint{});

  ModulePresence presence;
  EXPECT_EQ(presence.State, ModulePresenceState::kUnknown);
  // All-zero Raw bytes still print as eight digits, since each byte is padded to two.
  EXPECT_EQ(presence.RawHex(), "00000000");

  EXPECT_TRUE(ModuleMonitoring{}.Modules.empty());
  EXPECT_TRUE(ModuleFlashPresence{}.Modules.empty());
  EXPECT_FALSE(ReceivingTelemetry{}.TemperatureValid);
  EXPECT_FALSE(ReceivingTelemetry{}.VoltageValid);
}

}  // namespace
}  // namespace pylar::novastar
