/*
 * Tests that pin down the mock's behaviour: exact readings for fixed seeds, the order of random
 * draws within a Status call, clamping, the effect of each control operation, the read gate
 * (FailNext before closed), and that concurrent calls advance the walk one after another.
 * FixedMock fixes both the seed and the clock, so two mocks built the same way return Status
 * records that compare equal as a whole, ReadAt included. Several tests run a modified mock beside
 * an untouched reference; equal readings there show that a condition consumed exactly the draws a
 * normal call would.
 */
#include "internal/mc300/mock.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

namespace pylar::mc300 {
namespace {

using std::chrono::system_clock;

// The fixed instant returned by FixedMock's clock; FirstStatusShape checks that ReadAt carries it.
const TimePoint kNow = system_clock::time_point(std::chrono::seconds(1'700'000'000));

// The seed goes to NewMock and the clock always returns kNow, so equal seeds give equal Status
// records, timestamps included.
std::unique_ptr<Mock> FixedMock(std::int64_t seed = 1) {
  return NewMock({.seed = seed, .now = [] { return kNow; }});
}

// A failed read records a non-fatal failure and yields a default Status, so the test carries on.
// The streamed message is evaluated only on failure, which is the only time error() may be called.
Status MustStatus(Mock& m) {
  auto s = m.Status(base::Context::Background());
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or(Status{});
}

// Drops the Valid flags, so whole lists of values can be compared at once.
std::vector<float> Values(const std::vector<Reading>& list) {
  std::vector<float> out;
  for (const Reading& r : list) out.push_back(r.Value);
  return out;
}

// True for an empty list.
bool AllValid(const std::vector<Reading>& list) {
  for (const Reading& r : list) {
    if (!r.Valid) return false;
  }
  return true;
}

TEST(MockRandomTest, SplitMix64Sequence) {
  // First output of SplitMix64 seeded with 1, and its 53-bit fraction.
  MockRandom r(1);
  EXPECT_EQ(r.Next(), 0x910a2dec89025cc1ULL);
  // A second generator with the same seed, so Uniform starts from the first output and not the one
  // Next already used.
  MockRandom u(1);
  EXPECT_DOUBLE_EQ(u.Uniform(), 0.5665615751722809);
  EXPECT_DOUBLE_EQ(u.Uniform(), 0.7457817572627011);
}

TEST(MockRandomTest, UniformStaysBelowOne) {
  MockRandom r(12345);
  // ASSERT stops at the first value outside [0, 1) instead of reporting up to 100000 failures.
  for (int i = 0; i < 100'000; ++i) {
    double u = r.Uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// Values worked out separately from the walk's rules for seed 1: per call,
// six temperature draws, one humidity draw, then two fan draws.
TEST(MockTest, FirstStatusesForSeedOne) {
  struct Want {
    std::vector<float> temps;
    float humidity;
    std::vector<float> fans;
  };
  // One row per call on the same mock, each continuing from the last. Humidity is a fraction, so
  // 0.4556… is 45.56 percent.
  const Want want[] = {
      {{22.5f, 23.2f, 24.9f, 22.9f, 26.2f, 23.5f}, 0.45566025376319885f, {1851, 1911}},
      {{22.6f, 23.1f, 25.0f, 22.9f, 26.2f, 23.5f}, 0.45066574215888977f, {1856, 1933}},
      {{22.7f, 23.3f, 24.8f, 22.7f, 26.2f, 23.3f}, 0.44746944308280945f, {1832, 1921}},
  };
  auto m = FixedMock();
  for (std::size_t call = 0; call < std::size(want); ++call) {
    Status s = MustStatus(*m);
    EXPECT_EQ(Values(s.Temperature), want[call].temps) << "call " << call;
    EXPECT_EQ(Values(s.Humidity), std::vector<float>{want[call].humidity}) << "call " << call;
    EXPECT_EQ(Values(s.FanSpeed), want[call].fans) << "call " << call;
  }
}

// The same rules applied to the generator's own draws for another seed.
TEST(MockTest, DrawOrderFollowsGenerator) {
  // The mock's start temperatures and nominal fan speeds, restated here.
  constexpr std::array<double, 6> kStart = {22.5, 23.1, 24.8, 22.9, 26.2, 23.4};
  constexpr std::array<double, 2> kNominal = {1850, 1920};
  MockRandom g(42);
  // Nine draws, in the order Status uses them: indices 0 to 5 for temperatures, 6 for humidity, 7
  // and 8 for the fans.
  std::array<double, 9> u{};
  for (double& x : u) x = g.Uniform();

  std::vector<float> temps;
  for (std::size_t i = 0; i < 6; ++i) {
    // The step (u - 0.5) * 0.3 lies in [-0.15, 0.15), and the result is rounded to tenths; for
    // example u = 0.9 on 22.5 gives 22.62, read as 22.6.
    temps.push_back(
        static_cast<float>(std::round((kStart[i] + (u[i] - 0.5) * 0.3) * 10) / 10));
  }
  // A percent walk from 45 with a step in [-0.75, 0.75), given as a fraction. For example u = 0.2
  // gives 44.55, then 0.4455. The division is done in float, so the value can be compared exactly.
  float humidity = static_cast<float>(45.0 + (u[6] - 0.5) * 1.5) / 100.0f;
  std::vector<float> fans;
  for (std::size_t i = 0; i < 2; ++i) {
    // Fans jitter by up to 20 rpm around nominal and are rounded to whole rpm; u = 0.75 on 1850
    // gives 1860.
    fans.push_back(static_cast<float>(std::round(kNominal[i] + (u[7 + i] - 0.5) * 40)));
  }

  // A fresh mock, so its first Status consumes the same nine draws as above.
  Status s = MustStatus(*FixedMock(42));
  EXPECT_EQ(Values(s.Temperature), temps);
  EXPECT_EQ(Values(s.Humidity), std::vector<float>{humidity});
  EXPECT_EQ(Values(s.FanSpeed), fans);
}

TEST(MockTest, FirstStatusShape) {
  Status s = MustStatus(*FixedMock());
  const std::array<float, 6> start = {22.5f, 23.1f, 24.8f, 22.9f, 26.2f, 23.4f};
  ASSERT_EQ(s.Temperature.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // 0.15 is the largest single step; the extra 1e-5 absorbs float rounding.
    EXPECT_NEAR(s.Temperature[i].Value, start[i], 0.15 + 1e-5) << i;
    // One decimal.
    double tenths = s.Temperature[i].Value * 10.0;
    EXPECT_NEAR(tenths, std::round(tenths), 1e-3) << i;
  }
  ASSERT_EQ(s.Humidity.size(), 1u);
  // 0.0075 is the largest humidity step of 0.75 percent, written as a fraction.
  EXPECT_NEAR(s.Humidity[0].Value, 0.45, 0.0075 + 1e-6);
  ASSERT_EQ(s.FanSpeed.size(), 2u);
  EXPECT_NEAR(s.FanSpeed[0].Value, 1850, 20);
  EXPECT_NEAR(s.FanSpeed[1].Value, 1920, 20);
  // Drive levels are constant. The second RelayDrive entry follows the power relay, as the
  // PowerRelay test shows.
  EXPECT_EQ(s.FanPWM, (std::vector<float>{0.35f, 0.35f}));
  EXPECT_EQ(s.RelayDrive, (std::vector<float>{0, 1}));
  EXPECT_EQ(s.LuminancePWM, std::vector<float>{0});
  // A closed door, intact glass and no vibration each read 0 and are valid.
  EXPECT_EQ(s.Door, (std::vector<Reading>{{0, true}, {0, true}}));
  EXPECT_EQ(s.Glass, (std::vector<Reading>{{0, true}, {0, true}}));
  EXPECT_EQ(s.Vibration, (std::vector<Reading>{{0, true}}));
  EXPECT_TRUE(AllValid(s.Temperature));
  EXPECT_TRUE(AllValid(s.Humidity));
  EXPECT_TRUE(AllValid(s.FanSpeed));
  // The mock leaves these lists empty and the optional readings unset.
  EXPECT_TRUE(s.Luminance.empty());
  EXPECT_TRUE(s.Brightness.empty());
  EXPECT_TRUE(s.ExternControl.empty());
  EXPECT_FALSE(s.Smoke.has_value());
  EXPECT_FALSE(s.Rain.has_value());
  EXPECT_EQ(s.ReadAt, kNow);
}

// Default options: seed 1 and the system clock, so ReadAt differs and is copied over before
// comparing.
TEST(MockTest, SameSeedSameReadings) {
  auto a = NewMock();
  auto b = NewMock();
  for (int i = 0; i < 20; ++i) {
    Status sa = MustStatus(*a);
    Status sb = MustStatus(*b);
    sb.ReadAt = sa.ReadAt;
    ASSERT_EQ(sa, sb) << "call " << i;
  }
}

TEST(MockTest, SeedOptionAndRandomizeAgree) {
  auto seeded = FixedMock(7);
  auto randomized = FixedMock();
  randomized->Randomize(7);
  EXPECT_EQ(MustStatus(*seeded), MustStatus(*randomized));
  // Different seeds must give different first readings.
  EXPECT_NE(MustStatus(*FixedMock(7)), MustStatus(*FixedMock(8)));
}

TEST(MockTest, RandomizeRestartsTheGenerator) {
  auto m = FixedMock();
  MustStatus(*m);
  MustStatus(*m);
  // Randomize restarts only the generator. The two earlier calls moved the walk, so temperatures
  // and humidity are put back by hand. Fan readings depend only on their draws, so they need no
  // reset.
  m->Randomize(1);
  // Put the walk back at its start; only the generator is left to differ.
  const std::array<double, 6> start = {22.5, 23.1, 24.8, 22.9, 26.2, 23.4};
  for (int i = 0; i < 6; ++i) m->SetTemperature(i, start[static_cast<std::size_t>(i)]);
  // SetHumidity takes percent, so 45.0 is the start value of 0.45.
  m->SetHumidity(45.0);
  EXPECT_EQ(MustStatus(*m), MustStatus(*FixedMock()));
}

TEST(MockTest, HumidityIsClamped) {
  auto m = FixedMock();
  // 250 percent steps to within 0.75 of 250, then is clamped to 100, which reads as 1.0. Below,
  // -40 clamps to 0.
  m->SetHumidity(250);
  EXPECT_EQ(MustStatus(*m).Humidity[0].Value, 1.0f);
  m->SetHumidity(-40);
  EXPECT_EQ(MustStatus(*m).Humidity[0].Value, 0.0f);
  // 2000 steps that start at the lower bound must stay within [0, 1].
  for (int i = 0; i < 2000; ++i) {
    float h = MustStatus(*m).Humidity[0].Value;
    ASSERT_GE(h, 0.0f);
    ASSERT_LE(h, 1.0f);
  }
}

TEST(MockTest, SetTemperatureContinuesTheWalk) {
  auto m = FixedMock();
  m->SetTemperature(2, 80.0);
  m->SetTemperature(6, 99.0);   // ignored
  m->SetTemperature(-1, 99.0);  // ignored
  Status s = MustStatus(*m);
  // Seed 1 draws 0.9710027535867962 for channel 2: +0.1413.
  EXPECT_EQ(s.Temperature[2].Value, 80.1f);
  // Channel 0 is unaffected and matches the first seed-1 row.
  EXPECT_EQ(s.Temperature[0].Value, 22.5f);
}

// A seized fan reads (0, valid) but still consumes its draw, so fan 1 and the temperatures stay in
// step with the normal mock, and its PWM drive is unchanged.
TEST(MockTest, SeizedFanReadsZeroAndStillDraws) {
  auto seized = FixedMock();
  auto normal = FixedMock();
  seized->SetFanSeized(0, true);
  for (int i = 0; i < 3; ++i) {
    Status s = MustStatus(*seized);
    Status n = MustStatus(*normal);
    EXPECT_EQ(s.FanSpeed[0], (Reading{0, true}));
    EXPECT_EQ(s.FanSpeed[1], n.FanSpeed[1]) << "call " << i;
    EXPECT_EQ(s.FanPWM, n.FanPWM);
    EXPECT_EQ(s.Temperature, n.Temperature);
  }
  seized->SetFanSeized(0, false);
  // Once released, fan 0 matches again, because the draws never got out of step.
  EXPECT_EQ(MustStatus(*seized).FanSpeed, MustStatus(*normal).FanSpeed);
}

// An invalid channel reads (0, not valid) while its walk goes on. After the channels are made
// valid again, whole records match the reference.
TEST(MockTest, InvalidChannelKeepsWalking) {
  auto m = FixedMock();
  auto reference = FixedMock();
  m->SetChannelInvalid("temperature", 1, true);
  m->SetChannelInvalid("fan_speed", 1, true);
  Status s = MustStatus(*m);
  Status r = MustStatus(*reference);
  EXPECT_EQ(s.Temperature[1], (Reading{0, false}));
  EXPECT_EQ(s.Temperature[0], r.Temperature[0]);
  EXPECT_EQ(s.FanSpeed[1], (Reading{0, false}));
  EXPECT_EQ(s.FanPWM, r.FanPWM);  // drive levels are never invalid

  m->SetChannelInvalid("temperature", 1, false);
  m->SetChannelInvalid("fan_speed", 1, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MustStatus(*m), MustStatus(*reference)) << i;
}

// Invalidity hides a forced state: door 0 is open and vibration is on, yet the invalid readings
// give an unknown Indication and no vibration.
TEST(MockTest, InvalidChannelsOfEveryKind) {
  auto m = FixedMock();
  m->SetDoor(0, true);
  m->SetVibrating(true);
  m->SetChannelInvalid("humidity", 0, true);
  m->SetChannelInvalid("door", 0, true);
  m->SetChannelInvalid("glass", 1, true);
  m->SetChannelInvalid("vibration", 0, true);
  Status s = MustStatus(*m);
  EXPECT_EQ(s.Humidity[0], (Reading{0, false}));
  EXPECT_EQ(s.Door[0], (Reading{0, false}));
  EXPECT_EQ(s.DoorOpen(0), Indication{});
  EXPECT_EQ(s.Glass, (std::vector<Reading>{{0, true}, {0, false}}));
  EXPECT_FALSE(s.AnyVibration());
}

// Each of these lists has two entries, so indices 2 and -1 change nothing.
TEST(MockTest, DoorsGlassAndVibration) {
  auto m = FixedMock();
  m->SetDoor(2, true);
  m->SetDoor(-1, true);
  m->SetGlassBroken(2, true);
  Status untouched = MustStatus(*m);
  EXPECT_EQ(untouched.Door, (std::vector<Reading>{{0, true}, {0, true}}));
  EXPECT_EQ(untouched.Glass, (std::vector<Reading>{{0, true}, {0, true}}));

  m->SetDoor(1, true);
  m->SetGlassBroken(0, true);
  m->SetVibrating(true);
  Status s = MustStatus(*m);
  EXPECT_EQ(s.Door, (std::vector<Reading>{{0, true}, {1, true}}));
  // The Indication reports both the state and that it is known.
  EXPECT_EQ(s.DoorOpen(1), (Indication{.On = true, .Known = true}));
  EXPECT_EQ(s.GlassBroken(0), (Indication{.On = true, .Known = true}));
  EXPECT_TRUE(s.AnyVibration());

  m->SetDoor(1, false);
  m->SetVibrating(false);
  Status back = MustStatus(*m);
  EXPECT_EQ(back.DoorOpen(1), (Indication{.On = false, .Known = true}));
  EXPECT_FALSE(back.AnyVibration());
}

// Relay0Closed follows SetPowerRelay. Relay1Closed stays false because no control operation
// changes the heater relay.
TEST(MockTest, PowerRelay) {
  auto m = FixedMock();
  auto params = m->UserParameters(base::Context::Background());
  ASSERT_TRUE(params.has_value());
  EXPECT_TRUE(params->Relay0Closed);
  EXPECT_FALSE(params->Relay1Closed);

  m->SetPowerRelay(false);
  EXPECT_EQ(MustStatus(*m).RelayDrive, (std::vector<float>{0, 0}));
  params = m->UserParameters(base::Context::Background());
  ASSERT_TRUE(params.has_value());
  EXPECT_FALSE(params->Relay0Closed);
  EXPECT_FALSE(params->Relay1Closed);
}

TEST(MockTest, FixedRecords) {
  auto m = FixedMock();
  const base::Context ctx = base::Context::Background();

  auto info = m->SystemInfo(ctx);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (SystemInfo{.DeviceName = "MC300-MOCK",
                               .DeviceID = std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF},
                               .Version = 13,
                               .CompiledDate = "Jan  1 2025",
                               .CompiledTime = "00:00:00"}));

  auto params = m->UserParameters(ctx);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, (UserParameters{.FanStartTemperature = 40,
                                     .FanMaxSpeedTemperature = 55,
                                     .HeaterHumidityMax = 85,
                                     .HeaterTemperatureMin = 5,
                                     .BreakerHumidityMax = 95,
                                     .BreakerTemperatureMax = 65,
                                     .Relay0Closed = true,
                                     .Relay1Closed = false}));

  auto power = m->PowerSupply(ctx);
  ASSERT_TRUE(power.has_value());
  // 72 hours is 72 × 3600 = 259200 seconds.
  EXPECT_EQ(power->WorkedDuration, std::chrono::seconds(259'200));
  EXPECT_EQ(*power, (PowerSupply{.WorkedDuration = std::chrono::hours(72),
                                 .PowerConsumption = 12450.0f,
                                 .MainVoltage = 12.1f,
                                 .MainCurrent = 3.4f,
                                 .MainPower = 41.1f,
                                 .SubVoltage = 5.02f,
                                 .SubCurrent = 0.8f,
                                 .SubPower = 4.0f}));
}

// A returned Status is the caller's own value; later controls and reads leave it unchanged.
TEST(MockTest, RecordsBelongToTheCaller) {
  auto m = FixedMock();
  Status first = MustStatus(*m);
  Status copy = first;
  m->SetDoor(0, true);
  m->SetTemperature(0, 50);
  MustStatus(*m);
  EXPECT_EQ(first, copy);
}

// Every kind of read consumes FailNext and resets it to empty, so the following read succeeds.
TEST(MockTest, FailNextFailsOnceForEveryRead) {
  const base::Context ctx = base::Context::Background();
  const base::Error boom = base::Error::New("boom");
  auto m = FixedMock();

  m->FailNext = boom;
  auto p = m->PowerSupply(ctx);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(boom));
  EXPECT_TRUE(m->PowerSupply(ctx).has_value());

  m->FailNext = boom;
  EXPECT_FALSE(m->SystemInfo(ctx).has_value());
  EXPECT_TRUE(m->SystemInfo(ctx).has_value());

  m->FailNext = boom;
  EXPECT_FALSE(m->UserParameters(ctx).has_value());
  EXPECT_TRUE(m->UserParameters(ctx).has_value());

  m->FailNext = boom;
  auto s = m->Status(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "boom");
  EXPECT_FALSE(m->FailNext.has_value());
  EXPECT_TRUE(m->Status(ctx).has_value());
}

// The failed read consumed no draw, so the next Status equals the reference's first.
TEST(MockTest, FailedStatusDrawsNothing) {
  auto failed = FixedMock();
  auto reference = FixedMock();
  failed->FailNext = base::Error::New("boom");
  ASSERT_FALSE(failed->Status(base::Context::Background()).has_value());
  EXPECT_EQ(MustStatus(*failed), MustStatus(*reference));
}

TEST(MockTest, ClosedMockFailsEveryRead) {
  const base::Context ctx = base::Context::Background();
  auto m = FixedMock();
  // Close succeeds even when repeated.
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_TRUE(m->Close().has_value());

  auto check = [](const base::Error& e) {
    EXPECT_EQ(e.Message(), "context canceled");
    EXPECT_TRUE(e.Is(base::Canceled()));
  };
  auto p = m->PowerSupply(ctx);
  ASSERT_FALSE(p.has_value());
  check(p.error());
  auto s = m->Status(ctx);
  ASSERT_FALSE(s.has_value());
  check(s.error());
  auto i = m->SystemInfo(ctx);
  ASSERT_FALSE(i.has_value());
  check(i.error());
  auto u = m->UserParameters(ctx);
  ASSERT_FALSE(u.has_value());
  check(u.error());

  // A pending FailNext still comes first, once.
  const base::Error boom = base::Error::New("boom");
  // FailNext is checked before the closed state.
  m->FailNext = boom;
  auto first = m->Status(ctx);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(boom));
  auto second = m->Status(ctx);
  ASSERT_FALSE(second.has_value());
  check(second.error());
}

// Controls on a closed mock change state without error, but reads still fail.
TEST(MockTest, ClosedMockStillAcceptsControls) {
  auto m = FixedMock();
  ASSERT_TRUE(m->Close().has_value());
  m->SetDoor(0, true);
  m->SetPowerRelay(false);
  m->Randomize(3);
  EXPECT_FALSE(m->Status(base::Context::Background()).has_value());
}

// As yields nullptr for every role the mock does not implement.
TEST(MockTest, OffersNoOptionalRole) {
  auto m = FixedMock();
  Client& c = *m;
  EXPECT_EQ(As<AuxiliarySensorsReader>(c), nullptr);
  EXPECT_EQ(As<SmokeReader>(c), nullptr);
  EXPECT_EQ(As<ManufacturingController>(c), nullptr);
  EXPECT_EQ(As<BenchController>(c), nullptr);
  EXPECT_EQ(As<ReadOnlyDiagnosticCaller>(c), nullptr);
}

// Only Status draws, and each call holds the lock, so 4 × 200 = 800 calls in any interleaving must
// leave the walk where 800 sequential calls do.
TEST(MockTest, ConcurrentStatusCallsAdvanceTheWalkOneAfterAnother) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  auto shared = FixedMock();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(shared->Status(base::Context::Background()).has_value());
        // The final vibration state depends on which thread ran last, so only temperatures,
        // humidity and fan speeds are compared.
        shared->SetVibrating(t % 2 == 0);
        ASSERT_TRUE(shared->UserParameters(base::Context::Background()).has_value());
      }
    });
  }
  for (std::thread& th : threads) th.join();

  auto sequential = FixedMock();
  for (int i = 0; i < kThreads * kCalls; ++i) MustStatus(*sequential);
  Status a = MustStatus(*shared);
  Status b = MustStatus(*sequential);
  EXPECT_EQ(a.Temperature, b.Temperature);
  EXPECT_EQ(a.Humidity, b.Humidity);
  EXPECT_EQ(a.FanSpeed, b.FanSpeed);
}

}  // namespace
}  // namespace pylar::mc300
