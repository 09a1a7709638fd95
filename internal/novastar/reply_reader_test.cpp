/*
 * Tests ReadResponse against a ScriptedReader whose fake clock advances 100 ms on each empty read,
 * with a 250 ms deadline counted from the script's start. The cases cover noise before the header,
 * frames split across reads, later frames left unread, each time-out message, the payload bound,
 * and read errors passed through unchanged.
 */
#include "internal/novastar/reply_reader.h"

#include <gtest/gtest.h>

#include "internal/novastar/codec.h"
#include "internal/novastar/test_util.h"

namespace pylar::novastar {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::ReplyFrame;
using testing::ScriptedReader;
using Step = ScriptedReader::Step;

const Bytes kFrame = ReplyFrame(Response{.Serial = 0x21, .Register = 0x02000001,
                                         .Payload = {10, 20, 30, 40, 50}});
constexpr auto kDeadline = std::chrono::milliseconds(250);

base::Result<Bytes> readFrom(ScriptedReader& r) {
  return ReadResponse(r, r.Start() + kDeadline, r.Clock());
}

TEST(ReadResponse, FindsTheHeaderBehindNoise) {
  struct Case {
    const char* name;
    Bytes before;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"noise", Hex("01 02 03 55 FF")},
      {"AA AA 55 is a header", Hex("AA")},
      {"a broken header disarms", Hex("AA 00 55 AA 01")},
      {"request header is noise", Hex("55 AA 00")},
  };
  for (const auto& c : cases) {
    ScriptedReader r({Step{.bytes = Concat({c.before, kFrame})}});
    auto got = readFrom(r);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, kFrame) << c.name;
  }
}

TEST(ReadResponse, TakesOnlyOneFrameAndDoesNotSkipFrames) {
  const Bytes second = ReplyFrame(Response{.Serial = 0x22, .Payload = {}});
  // Both frames in one chunk: the first read takes the first frame only.
  ScriptedReader r({Step{.bytes = Concat({kFrame, second})}});
  auto first = readFrom(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kFrame);
  // The second frame is still in the reader, which is how the next call finds it.
  EXPECT_EQ(r.consumed(), kFrame.size());
  auto next = readFrom(r);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, second);
}

TEST(ReadResponse, AssemblesFramesSplitAcrossReads) {
  // The cuts fall inside the fixed fields and inside the payload, with an empty read between
  // pieces.
  ScriptedReader r({Step{.bytes = Bytes(kFrame.begin(), kFrame.begin() + 5)}, Step{},
                    Step{.bytes = Bytes(kFrame.begin() + 5, kFrame.begin() + 19)}, Step{},
                    Step{.bytes = Bytes(kFrame.begin() + 19, kFrame.end())}});
  auto got = readFrom(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kFrame);
}

TEST(ReadResponse, TimeOuts) {
  // AA 55 plus six of the sixteen bytes that readFull wants after the header bytes.
  Bytes header_and_six(kFrame.begin(), kFrame.begin() + 8);
  // The full 18-byte header plus 3 of the 7 payload-and-checksum bytes (5 payload, 2 checksum).
  Bytes header_and_three_more(kFrame.begin(), kFrame.begin() + 21);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {"silence", {}, "timed out awaiting NovaStar response header"},
      {"noise only", Hex("01 AA 02"), "timed out awaiting NovaStar response header"},
      {"half a header", Hex("AA"), "timed out awaiting NovaStar response header"},
      {"fixed fields", header_and_six, "timed out after 6 of 16 bytes"},
      {"payload and checksum", header_and_three_more, "timed out after 3 of 7 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedReader r({Step{.bytes = c.bytes}});
    auto got = readFrom(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
}

TEST(ReadResponse, LooksAtTheDeadlineBeforeEveryRead) {
  // Each empty read costs one read time-out (100 ms) on the fake clock;
  // with a 250 ms deadline the third such read is the last.
  ScriptedReader r({});
  auto got = readFrom(r);
  ASSERT_FALSE(got);
  // Checks run at 0, 100 and 200 ms and pass; the check at 300 ms is past 250 and stops the loop.
  EXPECT_EQ(r.reads(), 3);

  // A deadline already passed reads nothing at all.
  ScriptedReader late({Step{.bytes = kFrame}});
  auto none = ReadResponse(late, late.Start() - std::chrono::milliseconds(1), late.Clock());
  ASSERT_FALSE(none);
  EXPECT_EQ(late.reads(), 0);
}

TEST(ReadResponse, PayloadBoundIsCheckedBeforeReadingIt) {
  // The length bytes 01 10 read little-endian as 0x1001, which is 4097, one over kMaxReplyPayload.
  Bytes header = Hex("AA 55 00 21 00 FE 01 00 00 00 00 00 01 00 00 02 01 10");  // length 4097
  ScriptedReader r({Step{.bytes = Concat({header, Bytes(4099, 0)})}});
  auto got = readFrom(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "NovaStar response payload too large: 4097");
  // Only the header was consumed, so the oversized payload is never read.
  EXPECT_EQ(r.consumed(), header.size());

  // A payload of exactly kMaxReplyPayload bytes is still accepted.
  const Bytes biggest = ReplyFrame(Response{.Payload = Bytes(kMaxReplyPayload, 0x5A)});
  ScriptedReader ok({Step{.bytes = biggest}});
  auto max = readFrom(ok);
  ASSERT_TRUE(max) << max.error().Message();
  EXPECT_EQ(max->size(), kMaxReplyPayload + kFrameOverhead);
}

TEST(ReadResponse, ReadErrorsPassUnchanged) {
  const base::Error broken = base::Error::New("input/output error");
  // The cuts put the error before any byte, mid-scan, inside the fixed fields, and inside the
  // payload.
  const Bytes cuts[] = {{}, Hex("AA"), Bytes(kFrame.begin(), kFrame.begin() + 10),
                        Bytes(kFrame.begin(), kFrame.begin() + 19)};
  for (const auto& before : cuts) {
    ScriptedReader r({Step{.bytes = before}, Step{.err = broken}});
    auto got = readFrom(r);
    ASSERT_FALSE(got) << before.size();
    EXPECT_TRUE(got.error().Is(broken)) << before.size();
    EXPECT_EQ(got.error().Message(), "input/output error");
  }
}

}  // namespace
}  // namespace pylar::novastar
