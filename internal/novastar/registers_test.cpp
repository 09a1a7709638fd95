/*
 * Tests the request builders and payload decoders against literal values: each request's device
 * type, port, board, code, register, length and payload; each decoder's byte offsets, sign and
 * valid bits, with edge bytes such as 0x00, 0x80 and 0xFF; and the exact size error each decoder
 * gives for an empty, one-short and one-long payload.
 */
#include "internal/novastar/registers.h"

#include <gtest/gtest.h>

#include "internal/novastar/test_util.h"

namespace pylar::novastar {
namespace {

using testing::Bytes;
using testing::Hex;

// Expected requests spell out numbers instead of the named constants, so a changed constant shows
// up here; device type 1 is what the receiving-card builders use and 0 the sending-card one, code
// 0 marks a read and 1 a write.
TEST(Registers, RequestsAddressTheRightRegisters) {
  struct Case {
    const char* name;
    Request got;
    Request want;
  };
  const Case cases[] = {
      {"brightness", BrightnessRequest(2, 7),
       {.DeviceType = 1, .Port = 2, .Board = 7, .Code = 0, .Register = 0x02000001, .Length = 5}},
      {"global brightness", SetGlobalBrightnessRequest(2, 7, 0x80),
       {.DeviceType = 1, .Port = 2, .Board = 7, .Code = 1, .Register = 0x02000001, .Length = 1,
        .Payload = {0x80}}},
      {"ambient light", AmbientLightRequest(),
       {.DeviceType = 0, .Port = 0, .Board = 0, .Code = 0, .Register = 0x0200000F, .Length = 2}},
      {"telemetry", ReceivingTelemetryRequest(1, 0x0203),
       {.DeviceType = 1, .Port = 1, .Board = 0x0203, .Code = 0, .Register = 0x0A000000,
        .Length = 66}},
      {"monitoring", ModuleMonitoringRequest(3, 4),
       {.DeviceType = 1, .Port = 3, .Board = 4, .Code = 0, .Register = 0x0A100000, .Length = 64}},
      {"flash trigger", ModuleFlashTriggerRequest(3, 4),
       {.DeviceType = 1, .Port = 3, .Board = 4, .Code = 1, .Register = 0x01000074, .Length = 1,
        .Payload = {0x04}}},
      {"flash page 0", ModuleFlashPageRequest(3, 4, 0),
       {.DeviceType = 1, .Port = 3, .Board = 4, .Code = 0, .Register = 0x03002000, .Length = 256}},
      {"flash page 15", ModuleFlashPageRequest(3, 4, 15),
       {.DeviceType = 1, .Port = 3, .Board = 4, .Code = 0, .Register = 0x03002F00, .Length = 256}},
      {"flash status", ModuleFlashStatusRequest(3, 4),
       {.DeviceType = 1, .Port = 3, .Board = 4, .Code = 0, .Register = 0x03003010, .Length = 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    // No builder sets Destination, so every request leaves it at 0.
    EXPECT_EQ(c.got.Destination, 0) << c.name;
  }
  // Page 7 lies between the two ends checked above: 0x03002000 plus 7 times 0x100.
  EXPECT_EQ(ModuleFlashPageRegister(7), 0x03002700u);
}

TEST(Registers, Brightness) {
  // VirtualRed is 0 in the payload, matching its default in the expected record, and ReadAt must
  // stay zero since decoders leave it for the client.
  auto b = DecodeBrightness(Hex("FF 10 20 30 00"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Brightness{.Global = 0xFF, .Red = 0x10, .Green = 0x20, .Blue = 0x30}));
}

TEST(Registers, AmbientLight) {
  struct Case {
    Bytes in;
    AmbientLight want;
  };
  // The second case differs from the first only in bit 7 of byte 1, which clears Valid and leaves
  // Raw and Lux as they were.
  const Case cases[] = {
      {Hex("10 85"), {.Lux = 2592, .Raw = 0x0510, .Valid = true}},
      {Hex("10 05"), {.Lux = 2592, .Raw = 0x0510, .Valid = false}},
      {Hex("00 00"), {}},
      // The largest 15-bit value still doubles within 16 bits.
      {Hex("FF FF"), {.Lux = 65534, .Raw = 0x7FFF, .Valid = true}},
  };
  for (const auto& c : cases) {
    auto got = DecodeAmbientLight(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.in[0] << " " << c.in[1];
  }
}

TEST(Registers, ReceivingTelemetry) {
  struct Case {
    std::uint8_t b0, b1, b3;
    float temp;
    bool temp_valid;
    float volts;
    bool volts_valid;
  };
  // Each row gives bytes 0, 1 and 3, then the expected values. In the last row 0x7F has bit 7
  // clear, so the temperature is not valid, though 0xFF still decodes as 127 made negative by bit
  // 0; byte 3 0xFF gives 12.7 V, valid.
  const Case cases[] = {
      {0x80, 0x2B, 0xB3, -21, true, 5.1f, true},
      {0x80, 0x2A, 0x33, 21, true, 5.1f, false},
      {0x00, 0x00, 0x00, 0, false, 0, false},
      {0x7F, 0xFF, 0xFF, -127, false, 12.7f, true},
  };
  for (const auto& c : cases) {
    // Every other byte is 0xEE, so a decoder reading any byte besides 0, 1 and 3 would change the
    // result.
    Bytes p(66, 0xEE);
    p[0] = c.b0;
    p[1] = c.b1;
    p[3] = c.b3;
    auto got = DecodeReceivingTelemetry(p, 2, 9);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Output, 2);
    EXPECT_EQ(got->Board, 9);
    EXPECT_FLOAT_EQ(got->TemperatureC, c.temp) << int(c.b1);
    EXPECT_EQ(got->TemperatureValid, c.temp_valid) << int(c.b0);
    EXPECT_FLOAT_EQ(got->VoltageV, c.volts) << int(c.b3);
    EXPECT_EQ(got->VoltageValid, c.volts_valid) << int(c.b3);
  }
}

TEST(Registers, ModuleMonitoring) {
  Bytes p(64, 0);
  p[0] = 0x5A;
  // Bytes 9..12 are the first voltages of modules 1..4, 13..16 the second.
  const std::uint8_t first[] = {0xB2, 0x32, 0x80, 0xFF};
  const std::uint8_t second[] = {0x31, 0xB1, 0xE4, 0x00};
  for (int m = 0; m < 4; ++m) {
    p[9 + m] = first[m];
    p[13 + m] = second[m];
  }
  p[8] = 0xFF;  // neighbours are not part of any module
  p[17] = 0xFF;
  auto got = DecodeModuleMonitoring(p, 1, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Output, 1);
  EXPECT_EQ(got->Board, 3);
  EXPECT_EQ(got->Marker, 0x5A);
  ASSERT_EQ(got->Modules.size(), 4u);
  const ModuleVoltage want[] = {
      {.Module = 1, .Voltage1V = 5.0f, .Voltage1Valid = true, .Voltage2V = 4.9f,
       .Voltage2Valid = false},
      {.Module = 2, .Voltage1V = 5.0f, .Voltage1Valid = false, .Voltage2V = 4.9f,
       .Voltage2Valid = true},
      {.Module = 3, .Voltage1V = 0.0f, .Voltage1Valid = true, .Voltage2V = 10.0f,
       .Voltage2Valid = true},
      {.Module = 4, .Voltage1V = 12.7f, .Voltage1Valid = true, .Voltage2V = 0.0f,
       .Voltage2Valid = false},
  };
  for (int m = 0; m < 4; ++m) {
    const auto& g = got->Modules[m];
    EXPECT_EQ(g.Module, want[m].Module);
    EXPECT_FLOAT_EQ(g.Voltage1V, want[m].Voltage1V) << m;
    EXPECT_EQ(g.Voltage1Valid, want[m].Voltage1Valid) << m;
    EXPECT_FLOAT_EQ(g.Voltage2V, want[m].Voltage2V) << m;
    EXPECT_EQ(g.Voltage2Valid, want[m].Voltage2Valid) << m;
  }
}

TEST(Registers, ModuleFlashStatus) {
  // Four groups of four bytes, one per module; the third starts with 00, so its trailing 05 does
  // not make it present, and the fourth keeps its AB CD EF in Raw.
  auto got = DecodeModuleFlashStatus(
      Hex("05 00 00 00  03 01 02 03  00 00 00 05  05 AB CD EF"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Modules.size(), 4u);
  const ModulePresenceState want[] = {ModulePresenceState::kPresent, ModulePresenceState::kAbsent,
                                      ModulePresenceState::kUnknown,
                                      ModulePresenceState::kPresent};
  const char* raw[] = {"05000000", "03010203", "00000005", "05abcdef"};
  for (int m = 0; m < 4; ++m) {
    EXPECT_EQ(got->Modules[m].Module, m + 1);
    EXPECT_EQ(got->Modules[m].State, want[m]) << m;
    EXPECT_EQ(got->Modules[m].RawHex(), raw[m]) << m;
  }
}

// Drops the decoded value so that decoders of different record types fit the one std::function
// signature in the table below.
template <class T>
base::Status statusOf(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

TEST(Registers, SizeErrors) {
  struct Case {
    const char* name;
    std::function<base::Status(std::span<const std::uint8_t>)> decode;
    std::size_t want;
    const char* format;
  };
  const Case cases[] = {
      {"brightness", [](auto p) { return statusOf(DecodeBrightness(p)); }, 5,
       "brightness response has {} bytes, want 5"},
      {"ambient", [](auto p) { return statusOf(DecodeAmbientLight(p)); }, 2,
       "ambient light response has {} bytes, want 2"},
      {"telemetry",
       [](auto p) { return statusOf(DecodeReceivingTelemetry(p, 0, 0)); }, 66,
       "receiving telemetry response has {} bytes, want 66"},
      {"monitoring",
       [](auto p) { return statusOf(DecodeModuleMonitoring(p, 0, 0)); }, 64,
       "module-monitoring response has {} bytes, want 64"},
      {"flash page", [](auto p) { return CheckModuleFlashPage(9, p); }, 256,
       "module flash page 9 returned {} bytes, want 256"},
      {"flash status", [](auto p) { return statusOf(DecodeModuleFlashStatus(p)); },
       16, "module flash status returned {} bytes, want 16"},
  };
  for (const auto& c : cases) {
    // The exact size must pass before wrong sizes are tried; zero bytes are enough, since none of
    // these decoders fails on content.
    EXPECT_TRUE(c.decode(Bytes(c.want, 0))) << c.name;
    // c.want - 1 never wraps because every wanted size is at least 2.
    for (std::size_t size : {std::size_t{0}, c.want - 1, c.want + 1}) {
      auto st = c.decode(Bytes(size, 0));
      ASSERT_FALSE(st) << c.name << " " << size;
      // fmt::runtime lets the format string come from the table; the message names the received
      // size first, then the wanted one.
      EXPECT_EQ(st.error().Message(), fmt::format(fmt::runtime(c.format), size)) << c.name;
    }
  }
}

}  // namespace
}  // namespace pylar::novastar
