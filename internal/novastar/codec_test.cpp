/*
 * Tests EncodeRequest against expected wire bytes and its length and code rules, then
 * DecodeResponse's field extraction and the order of its failures. Reply frames come from
 * ReplyFrame, so the decode tests rely on that helper writing a correct length and checksum. Each
 * failure case checks both the message text and that the error wraps the exported sentinel.
 */
#include "internal/novastar/codec.h"

#include <gtest/gtest.h>

#include "internal/novastar/test_util.h"

namespace pylar::novastar {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ReplyFrame;

// A fixed expected byte string pins the whole layout, checksum included, so changing field order
// or the checksum seed breaks this test.
TEST(EncodeRequest, ReadOfBrightnessMatchesTheWireBytes) {
  auto frame = EncodeRequest(Request{.Serial = 0x21,
                                     .DeviceType = kDeviceReceivingCard,
                                     .Port = 0,
                                     .Board = 0,
                                     .Code = kCodeRead,
                                     .Register = 0x02000001,
                                     .Length = 5});
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(*frame, Hex("55 AA 00 21 FE 00 01 00 00 00 00 00 01 00 00 02 05 00 7D 56"));
}

// Each multi-byte field has distinct high and low bytes, so a swapped byte order shows up.
TEST(EncodeRequest, MultiByteFieldsAreLittleEndian) {
  auto frame = EncodeRequest(Request{.Serial = 0x7F,
                                     .Destination = 0x09,
                                     .DeviceType = kDeviceReceivingCard,
                                     .Port = 3,
                                     .Board = 0x0102,
                                     .Code = kCodeRead,
                                     .Register = 0x0A100000,
                                     .Length = 0x0140});
  ASSERT_TRUE(frame);
  const Bytes head = Hex("55 AA 00 7F FE 09 01 03 02 01 00 00 00 00 10 0A 40 01");
  // A read with no payload is exactly the 20-byte overhead.
  ASSERT_EQ(frame->size(), 20u);
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 18), head);
  // The checksum is recomputed from the expected head rather than hard-coded.
  const std::uint16_t sum = Checksum(std::span<const std::uint8_t>(head).subspan(2));
  EXPECT_EQ((*frame)[18], sum & 0xFF);
  EXPECT_EQ((*frame)[19], sum >> 8);
}

TEST(EncodeRequest, WriteCarriesThePayloadLengthWhateverWasPassed) {
  // Zero, small and maximum Length values must all be replaced by the payload size of 1, so
  // offsets 16 and 17 read 01 00.
  for (std::uint16_t passed : {0, 1, 7, 0xFFFF}) {
    auto frame = EncodeRequest(Request{.Serial = 1,
                                       .DeviceType = kDeviceReceivingCard,
                                       .Code = kCodeWrite,
                                       .Register = 0x01000074,
                                       .Length = passed,
                                       .Payload = {0x04}});
    ASSERT_TRUE(frame);
    // 20 bytes of overhead plus one payload byte.
    ASSERT_EQ(frame->size(), 21u);
    EXPECT_EQ((*frame)[16], 1) << passed;
    EXPECT_EQ((*frame)[17], 0) << passed;
    EXPECT_EQ((*frame)[18], 0x04);
  }
}

// A read still carries a payload if given one, and its length field stays the caller's 300
// (0x012C) rather than the payload size 2.
TEST(EncodeRequest, ReadKeepsPassedLengthAndPayload) {
  auto frame = EncodeRequest(
      Request{.Code = kCodeRead, .Register = 1, .Length = 300, .Payload = {0xAB, 0xCD}});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 22u);
  EXPECT_EQ((*frame)[16], 300 & 0xFF);
  EXPECT_EQ((*frame)[17], 300 >> 8);
  EXPECT_EQ((*frame)[18], 0xAB);
}

TEST(EncodeRequest, Refusals) {
  // Code 2 is the first value above kCodeWrite.
  auto bad_code = EncodeRequest(Request{.Code = 2});
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(bad_code.error().Message(), "unsupported request code 0x02");
  // 0xAB checks that the message prints upper-case hex digits.
  EXPECT_EQ(EncodeRequest(Request{.Code = 0xAB}).error().Message(),
            "unsupported request code 0xAB");

  // 65536 bytes is one more than the 16-bit length field holds; 65535 is the largest accepted.
  auto too_big = EncodeRequest(Request{.Code = kCodeWrite, .Payload = Bytes(65536, 0)});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "write payload is too large");
  EXPECT_TRUE(EncodeRequest(Request{.Code = kCodeWrite, .Payload = Bytes(65535, 0)}));
}

TEST(DecodeResponse, ReturnsTheFieldsAndACopyOfThePayload) {
  // Non-zero values in nearly every field catch a field read from the wrong offset.
  const Response want{.Ack = 0x03,
                      .Serial = 0x42,
                      .Source = 0x01,
                      .Destination = 0xFE,
                      .DeviceType = 1,
                      .Port = 2,
                      .Board = 0x0304,
                      .Code = 0,
                      .Register = 0x03002F00,
                      .Payload = {1, 2, 3}};
  Bytes frame = ReplyFrame(want);
  auto got = DecodeResponse(frame);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
  // Offset 18 is the first payload byte of the input frame.
  frame[18] = 0x99;  // the result owns its payload
  EXPECT_EQ(got->Payload[0], 1);
}

TEST(DecodeResponse, FailuresInOrder) {
  // Five payload bytes make a 25-byte good frame.
  const Bytes good = ReplyFrame(Response{.Serial = 1, .Register = 2, .Payload = Bytes(5, 0x11)});
  Bytes bad_header = good;
  bad_header[0] = 0x55;
  bad_header[1] = 0xAA;
  // Too short and a bad header: the size is looked at first.
  Bytes short_bad_header(bad_header.begin(), bad_header.begin() + 19);
  Bytes length_says_5_has_24 = good;
  // Dropping the last byte leaves a declared length of 5 against 24 bytes, and the length check
  // runs before the checksum check.
  length_says_5_has_24.resize(24);
  Bytes bad_sum = good;
  // Flipping the lowest bit of the checksum's low byte changes the received value by exactly 1,
  // which the expected message reproduces with sum ^ 0x01.
  bad_sum[good.size() - 2] ^= 0x01;
  // A bad header wins over a wrong length.
  Bytes bad_header_and_length = bad_header;
  // One extra byte also makes the length wrong, yet the header error is the one reported.
  bad_header_and_length.push_back(0);

  struct Case {
    const char* name;
    Bytes frame;
    const base::Error& base;
    std::string message;
  };
  // Reads the received checksum little-endian from the good frame's last two bytes.
  const std::uint16_t sum = static_cast<std::uint16_t>(good[good.size() - 2] |
                                                       (good[good.size() - 1] << 8));
  const Case cases[] = {
      {"empty", {}, ErrFrameTruncated(), "NovaStar frame is truncated"},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), ErrFrameTruncated(),
       "NovaStar frame is truncated"},
      {"19 bytes, bad header", short_bad_header, ErrFrameTruncated(),
       "NovaStar frame is truncated"},
      {"header", bad_header, ErrInvalidHeader(), "invalid NovaStar frame header"},
      {"header before length", bad_header_and_length, ErrInvalidHeader(),
       "invalid NovaStar frame header"},
      {"length", length_says_5_has_24, ErrInvalidLength(),
       "invalid NovaStar frame length: declared 5 bytes, frame has 24"},
      {"checksum", bad_sum, ErrInvalidChecksum(),
       fmt::format("invalid NovaStar frame checksum: got 0x{:04X}, want 0x{:04X}", sum ^ 0x01,
                   sum)},
  };
  for (const auto& c : cases) {
    auto got = DecodeResponse(c.frame);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    // Is confirms that the formatted error still wraps the sentinel as its cause.
    EXPECT_TRUE(got.error().Is(c.base)) << c.name;
  }
}

TEST(DecodeResponse, ChecksumTextUsesFourUpperCaseDigits) {
  // Payload chosen so that the computed sum has small upper digits.
  Bytes frame = Hex("AA 55 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  auto got = DecodeResponse(frame);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid NovaStar frame checksum: got 0x0000, want 0x5555");
  // In a frame with no payload, offsets 18 and 19 are the checksum; read little-endian they give
  // 0x0CAB.
  frame[18] = 0xAB;
  frame[19] = 0x0C;
  frame[3] = 0xA6;  // sum 0x5555 + 0xA6 = 0x55FB
  EXPECT_EQ(DecodeResponse(frame).error().Message(),
            "invalid NovaStar frame checksum: got 0x0CAB, want 0x55FB");
}

TEST(Checksum, WrapsModulo65536) {
  // With empty input, the seed is returned unchanged.
  EXPECT_EQ(Checksum({}), 0x5555);
  // 0x5555 + 0xAC * 0xFF = 0x100A9.
  EXPECT_EQ(Checksum(Bytes(0xAC, 0xFF)), 0x00A9);
}

}  // namespace
}  // namespace pylar::novastar
