/*
 * Tests the frame codec against hand-worked byte sequences: encoding examples with their sums, the
 * 4096-byte limit, checksum wrap-around, error message formatting, and each Decode outcome with
 * the exact number of bytes it consumes. The later cases show resynchronisation after a corrupt
 * frame, that a second frame is left for the next call, and that Decode returns what Encode framed
 * for lengths around the one-byte boundary.
 */
#include "internal/mc300/frame.h"

#include <gtest/gtest.h>

#include "internal/mc300/test_util.h"

namespace pylar::mc300 {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(EncodeTest, WorkedExamples) {
  // First case: 08+43+18+01+22+00+28+01+30+00 sums to 0xDF over 10 bytes, hence LEN 00 0A and SUM
  // 00 DF.
  struct Case {
    const char* payload;
    const char* frame;
  } cases[] = {
      // Status request, request id 1, address 0.
      {"08 43 18 01 22 00 28 01 30 00", "D5 03 00 0A 08 43 18 01 22 00 28 01 30 00 00 DF"},
      // Fan channel 1 at 50 %, request id 2, address 1 (sum 0x0100).
      {"08 13 18 02 22 04 08 01 10 32 28 01 30 01",
       "D5 03 00 0E 08 13 18 02 22 04 08 01 10 32 28 01 30 01 01 00"},
      {"", "D5 03 00 00 00 00"},
  };
  for (const auto& c : cases) {
    auto got = Encode(Hex(c.payload));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Hex(c.frame)) << c.payload;
  }
}

TEST(EncodeTest, LengthLimit) {
  // 4096 bytes encode; one more fails with Len 4097.
  EXPECT_TRUE(Encode(Bytes(kMaxPayload, 0xFF)));
  auto got = Encode(Bytes(kMaxPayload + 1, 0));
  ASSERT_FALSE(got);
  const auto* le = got.error().As<LengthError>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Len, 4097);
  EXPECT_EQ(got.error().Message(), "mc300: implausible payload length 4097 (max 4096)");
}

TEST(ChecksumTest, SumsModulo65536) {
  EXPECT_EQ(Checksum(Hex("")), 0);
  // 257 × 255 = 65535 still fits; 4096 × 255 = 1044480 wraps to 61440.
  EXPECT_EQ(Checksum(Bytes(257, 0xFF)), static_cast<std::uint16_t>(257 * 255));
  EXPECT_EQ(Checksum(Bytes(4096, 0xFF)), static_cast<std::uint16_t>(4096 * 255 % 65536));
}

TEST(ChecksumErrorTest, PrintsFourHexDigits) {
  // Four lower-case hex digits with 0x, zero-padded: 4660 prints as 0x1234.
  EXPECT_EQ(ChecksumError(5, 4660).Message(),
            "mc300: checksum mismatch (frame says 0x0005, data sums to 0x1234)");
  EXPECT_EQ(ChecksumError(0xABCD, 0).Message(),
            "mc300: checksum mismatch (frame says 0xabcd, data sums to 0x0000)");
}

// For "sum cut" the marker is at 1 with LEN 1, so 8 bytes are needed and 7 are present:
// IncompleteFrame, consuming 1. "03 D5 00" has no D5 03 pair and no trailing D5, so all 3 go.
TEST(DecodeTest, FailureCases) {
  struct Case {
    const char* name;
    Bytes buf;
    const base::Error* sentinel;  // null: a typed error, checked below
    // Bytes Decode may drop, compared exactly for each case.
    std::size_t consumed;
  } cases[] = {
      {"empty", Hex(""), &NoFrameFound(), 0},
      {"lone marker half", Hex("D5"), &NoFrameFound(), 0},
      {"marker half at end", Hex("00 D5"), &NoFrameFound(), 1},
      {"no marker", Hex("01 02 03"), &NoFrameFound(), 3},
      {"03 alone is no marker", Hex("03 D5 00"), &NoFrameFound(), 3},
      {"header cut", Hex("00 D5 03 00"), &IncompleteFrame(), 1},
      {"payload cut", Hex("D5 03 00 05 01 02"), &IncompleteFrame(), 0},
      {"sum cut", Hex("AA D5 03 00 01 07 00"), &IncompleteFrame(), 1},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.buf);
    ASSERT_TRUE(d.err) << c.name;
    EXPECT_TRUE(d.err->Is(*c.sentinel)) << c.name << ": " << d.err->Message();
    EXPECT_EQ(d.consumed, c.consumed) << c.name;
    EXPECT_TRUE(d.payload.empty()) << c.name;
  }
}

TEST(DecodeTest, ImplausibleLengthConsumesThroughMarker) {
  // LEN 10 01 is 4097; consumed 3 is the garbage byte plus the marker.
  Decoded d = Decode(Hex("07 D5 03 10 01 AA BB"));
  ASSERT_TRUE(d.err);
  const auto* le = d.err->As<LengthError>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Len, 4097);
  EXPECT_EQ(d.consumed, 3u);
}

TEST(DecodeTest, MaximumLengthIsAccepted) {
  // Exactly kMaxPayload is accepted and the whole 4102-byte frame consumed.
  Bytes frame = testing::Frame(Bytes(kMaxPayload, 0x01));
  Decoded d = Decode(frame);
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.payload.size(), kMaxPayload);
  EXPECT_EQ(d.consumed, frame.size());
}

TEST(DecodeTest, EmptyPayload) {
  // A zero-length payload sums to 0, so the frame is six bytes and all six are consumed.
  Decoded d = Decode(Hex("D5 03 00 00 00 00"));
  ASSERT_FALSE(d.err);
  EXPECT_TRUE(d.payload.empty());
  EXPECT_EQ(d.consumed, 6u);
}

TEST(DecodeTest, BadSumThenGoodFrameInOneBuffer) {
  Bytes good = testing::Frame(Hex("08 44 18 01"));
  // The assertions below require the corrupted SUM to be one more than the payload's real sum.
  Bytes bad = testing::Corrupted(testing::Frame(Hex("08 44 18 01")));
  Bytes buf = testing::Concat({Hex("00 00"), bad, good});

  Decoded first = Decode(buf);
  ASSERT_TRUE(first.err);
  const auto* ce = first.err->As<ChecksumError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Got, Checksum(Hex("08 44 18 01")));
  EXPECT_EQ(ce->Want, static_cast<std::uint16_t>(ce->Got + 1));
  // Two garbage bytes and the marker; the bad frame's LEN, payload and SUM stay in the buffer.
  EXPECT_EQ(first.consumed, 2u + 2u);  // garbage and the marker

  std::span<const std::uint8_t> rest(buf);
  // Decode again from where the first call stopped, as a reader does after dropping consumed
  // bytes.
  rest = rest.subspan(first.consumed);
  // The rest of the bad frame holds no marker until the good frame starts.
  Decoded second = Decode(rest);
  ASSERT_FALSE(second.err) << second.err->Message();
  EXPECT_EQ(second.payload, Hex("08 44 18 01"));
  // Consumed covers the bad frame's leftover bytes, skipped as pre-marker garbage, plus the whole
  // good frame.
  EXPECT_EQ(second.consumed, rest.size());
}

TEST(DecodeTest, LeavesTheFollowingFrameForTheNextCall) {
  Bytes a = testing::Frame(Hex("01")), b = testing::Frame(Hex("02 03"));
  Bytes buf = testing::Concat({a, b});
  Decoded d = Decode(buf);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.payload, Hex("01"));
  // Only the first frame's bytes are consumed; the second stays for the next call.
  EXPECT_EQ(d.consumed, a.size());
}

TEST(DecodeTest, RoundTripsEncode) {
  for (std::size_t len : {0u, 1u, 255u, 256u, 4096u}) {
    Bytes payload(len);
    // The payload begins with D5, so Decode must trust LEN rather than rescan for markers inside a
    // frame; lengths 255 and 256 cross the low LEN byte's boundary.
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 0xD5);
    Decoded d = Decode(testing::Frame(payload));
    ASSERT_FALSE(d.err) << len;
    EXPECT_EQ(d.payload, payload) << len;
  }
}

}  // namespace
}  // namespace pylar::mc300
