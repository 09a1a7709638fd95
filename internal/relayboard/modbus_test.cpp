/*
 * Checks the Modbus RTU frame helpers: the CRC, the read-coils and write-coil request frames,
 * sizing a reply from its three-byte header, checking a whole reply, parsing the coil status into
 * four relays, the order of board addresses to try, and lowercase hex for error messages. Expected
 * frames are spelled out with Hex, and WithCrc appends the checksum so only the payload is written
 * by hand.
 */
#include "internal/relayboard/modbus.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/relayboard/test_board.h"

namespace pylar::relayboard {
namespace {

using testing::Hex;
using testing::WithCrc;

TEST(ModbusTest, CrcMatchesTheStandardCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16(Bytes(check.begin(), check.end())), 0x4B37);
  // An empty input leaves the CRC at its initial value.
  EXPECT_EQ(Crc16({}), 0xFFFF);
}

TEST(ModbusTest, RequestFrames) {
  EXPECT_EQ(ReadCoilsRequest(1), Hex("01 01 00 00 00 04 3D C9"));
  // On writes FF 00 in the value field, and relay 3 goes out as coil 00 02.
  EXPECT_EQ(WriteCoilRequest(1, 3, true), Hex("01 05 00 02 FF 00 2D FA"));
  // Off writes 0x00; relay 1 is coil 0; the CRC goes low byte first.
  const Bytes off = WriteCoilRequest(0x55, 1, false);
  EXPECT_EQ(Bytes(off.begin(), off.begin() + 6), Hex("55 05 00 00 00 00"));
  // The checksum covers the first six bytes (address, function, coil and value) and fills the last
  // two.
  const std::uint16_t crc = Crc16(std::span(off).first(6));
  EXPECT_EQ(off[6], crc & 0xFF);
  EXPECT_EQ(off[7], crc >> 8);
}

TEST(ModbusTest, ReplySizeFromTheHeader) {
  struct Case {
    std::string_view header;
    std::uint8_t want_address;
    std::size_t size;     // 0: fails
    std::string_view err;
  };
  // The header is address, function and byte count. A read reply is 3 header bytes, then count
  // data bytes, then 2 CRC bytes: "01 01 01" gives 3+1+2 = 6, and "ff 01 ff" gives 3+255+2 = 260.
  // A write echo is always 8. An exception is address, function, code and CRC, so 5.
  const Case cases[] = {
      {"01 01 01", 1, 6, ""},
      {"01 01 00", 1, 5, ""},
      {"ff 01 ff", 255, 260, ""},               // byte count up to 255
      {"01 05 00", 1, 8, ""},
      {"01 81 02", 1, 5, ""},                   // exception of read coils
      {"01 85 01", 1, 5, ""},                   // exception of write coil
      {"01 ff 00", 1, 5, ""},                   // bit 7 decides, whatever the rest
      {"07 01 01", 1, 0, "response address 7, want 1"},
      {"55 01 01", 255, 0, "response address 85, want 255"},
      {"01 03 02", 1, 0, "unexpected Modbus function 0x03"},
      {"01 0f 02", 1, 0, "unexpected Modbus function 0x0F"},
      {"01 00 00", 1, 0, "unexpected Modbus function 0x00"},
  };
  for (const Case& c : cases) {
    auto size = ReplySize(c.want_address, Hex(c.header));
    if (c.size != 0) {
      ASSERT_TRUE(size) << c.header << ": " << size.error().Message();
      EXPECT_EQ(*size, c.size) << c.header;
    } else {
      ASSERT_FALSE(size) << c.header;
      EXPECT_EQ(size.error().Message(), c.err) << c.header;
    }
  }
  // A header shorter than three bytes fails.
  EXPECT_FALSE(ReplySize(1, Hex("01 01")));
}

TEST(ModbusTest, CheckReplyLooksAtTheCrcBeforeTheException) {
  EXPECT_TRUE(CheckReply(WithCrc(Hex("01 01 01 05"))));
  EXPECT_TRUE(CheckReply(Hex("01 05 00 02 FF 00 2D FA")));

  auto exception = CheckReply(WithCrc(Hex("01 81 02")));
  ASSERT_FALSE(exception);
  EXPECT_EQ(exception.error().Message(), "Modbus exception code 0x02");

  Bytes bad = WithCrc(Hex("01 81 02"));
  // Flipping one CRC bit turns a valid exception frame into a CRC failure, so the exception code
  // is never reported for a corrupt frame.
  bad.back() ^= 0x01;
  auto crc = CheckReply(bad);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().Message(), "invalid response CRC: " + HexLower(bad));

  // Swapped CRC bytes (high byte first) are wrong.
  Bytes swapped = WithCrc(Hex("01 01 01 05"));
  std::swap(swapped[4], swapped[5]);
  EXPECT_FALSE(CheckReply(swapped));
  // One byte cannot even hold a CRC.
  EXPECT_FALSE(CheckReply(Hex("01")));
}

TEST(ModbusTest, ParseCoilsReply) {
  // Data byte 05 is 0101 in binary: bit 0 is relay 1, so relays 1 and 3 are on.
  auto relays = ParseCoilsReply(1, WithCrc(Hex("01 01 01 05")));
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{true, false, true, false}));
  // Bits above relay 4 mean nothing.
  relays = ParseCoilsReply(0x55, WithCrc(Hex("55 01 01 F8")));
  ASSERT_TRUE(relays);
  EXPECT_EQ(*relays, (std::array<bool, 4>{false, false, false, true}));

  // Each frame carries a valid CRC but not the shape of a four-coil status reply, and each gets
  // the same message with the whole frame.
  const Bytes wrong[] = {
      WithCrc(Hex("02 01 01 05")),     // another address
      WithCrc(Hex("01 01 02 05 00")),  // two data bytes
      WithCrc(Hex("01 01 00")),        // none
      Hex("01 05 00 02 FF 00 2D FA"),  // a write echo
  };
  for (const Bytes& reply : wrong) {
    auto r = ParseCoilsReply(1, reply);
    ASSERT_FALSE(r) << HexLower(reply);
    EXPECT_EQ(r.error().Message(), "unexpected status response " + HexLower(reply));
  }
}

TEST(ModbusTest, AddressCandidatesAndTheirOrder) {
  // The configured address comes first, then whichever of 0x55 and 0xFF it is not.
  EXPECT_EQ(AddressCandidates(1), (std::vector<std::uint8_t>{1, 0x55, 0xFF}));
  EXPECT_EQ(AddressCandidates(0x55), (std::vector<std::uint8_t>{0x55, 0xFF}));
  EXPECT_EQ(AddressCandidates(0xFF), (std::vector<std::uint8_t>{0xFF, 0x55}));

  const auto three = AddressCandidates(1);
  EXPECT_EQ(NextAddress(three, 1), 0x55);
  EXPECT_EQ(NextAddress(three, 0x55), 0xFF);
  EXPECT_EQ(NextAddress(three, 0xFF), 1);  // wraps
  // An address outside the list starts over at the first candidate.
  EXPECT_EQ(NextAddress(three, 9), 1);     // not a candidate: the first
  const auto two = AddressCandidates(0xFF);
  EXPECT_EQ(NextAddress(two, 0xFF), 0x55);
  EXPECT_EQ(NextAddress(two, 0x55), 0xFF);
}

TEST(ModbusTest, HexLower) {
  EXPECT_EQ(HexLower(Hex("01 AB FF 00")), "01abff00");
  EXPECT_EQ(HexLower({}), "");
}

}  // namespace
}  // namespace pylar::relayboard
