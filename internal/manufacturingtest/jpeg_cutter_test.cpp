/*
 * Checks the JPEG cutter through CutJpegStream, which feeds a whole string to a cutter in reads of
 * a chosen size, and once through JpegCutter directly. A table of stream shapes runs at several
 * read sizes so that markers fall across reads. Further tests cover junk with no marker at all,
 * the exact 4 MiB limit and its error, and a buffer that keeps its first size while frames stay
 * small.
 */
#include "internal/manufacturingtest/jpeg_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pylar::manufacturingtest {
namespace {

using namespace std::string_literals;

// A frame with a start and an end marker around `body`.
std::string Frame(std::string_view body) {
  // Adds four bytes to the body, so a body of kMaxFrame - 4 bytes gives a frame of exactly
  // kMaxFrame bytes.
  return std::string("\xFF\xD8", 2) + std::string(body) + std::string("\xFF\xD9", 2);
}

TEST(JpegCutterTest, CutsStreamsWhateverTheReadSize) {
  // FF 00 is not a marker pair the cutter searches for, so the frame goes on past it to the real
  // end marker.
  const std::string a = Frame("A\xFF\x00 body"s);  // a stuffed FF inside the frame
  // The inner FF D8 stays inside the frame: once a frame has started, only the end marker is
  // searched for.
  const std::string b = Frame(std::string("\xFF\xD8", 2) + "nested start");
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"back to back", a + b, {a, b}},
      {"junk before the first frame", "garbage\xFF\x00\xFF"s + a, {a}},
      {"junk between frames", a + "xx\xD9" + b, {a, b}},
      {"incomplete rest dropped", a + std::string("\xFF\xD8tail", 6), {a}},
      {"no start marker", "nothing \xFF\xD9 here", {}},
      // The end marker is looked for from the third byte, so FF D8 D9 is
      // not a frame by itself.
      {"end marker overlapping the start", std::string("\xFF\xD8\xD9", 3) + "x\xFF\xD9",
       {std::string("\xFF\xD8\xD9x\xFF\xD9", 6)}},
      {"smallest frame", std::string("\xFF\xD8\xFF\xD9", 4), {std::string("\xFF\xD8\xFF\xD9", 4)}},
      {"marker split over reads", "\xFF" + a.substr(0, 1) + a.substr(1), {a}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    // Steps of 1, 2, 3 and 7 split markers across reads; 4096 is larger than every stream in the
    // table, so it hands each stream over in a single read.
    for (std::size_t step : {1u, 2u, 3u, 7u, 4096u}) {
      CutStream got = CutJpegStream(c.stream, step);
      EXPECT_FALSE(got.err) << c.name << " step " << step;
      EXPECT_EQ(got.frames, c.want) << c.name << " step " << step;
    }
  }
}

TEST(JpegCutterTest, JunkWithoutMarkerDoesNotGrowTheBuffer) {
  // Twelve MiB with no FF byte: each Next keeps only the last byte, so Space can move that byte to
  // the front instead of growing the buffer.
  const std::string junk(3 * JpegCutter::kMaxFrame, 'x');
  CutStream got = CutJpegStream(junk + Frame("ok"), 64 * 1024);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.frames, std::vector<std::string>{Frame("ok")});
}

TEST(JpegCutterTest, FrameOfFourMebibytesFitsAndOneByteMoreFails) {
  const std::string fits = Frame(std::string(JpegCutter::kMaxFrame - 4, 'a'));
  CutStream ok = CutJpegStream(fits + Frame("next"), 64 * 1024);
  EXPECT_FALSE(ok.err);
  ASSERT_EQ(ok.frames.size(), 2u);
  EXPECT_EQ(ok.frames[0].size(), JpegCutter::kMaxFrame);

  const std::string first = Frame("first");
  // One byte over the limit: the unfinished frame fills all 4 MiB, so the next Space fails and the
  // cut stops, keeping only the frame before it.
  const std::string too_large = Frame(std::string(JpegCutter::kMaxFrame - 3, 'a'));
  CutStream bad = CutJpegStream(first + too_large + Frame("never"), 64 * 1024);
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err->Is(FrameTooLarge()));
  EXPECT_EQ(bad.err->Message(), "JPEG frame exceeds 4 MiB");
  EXPECT_EQ(bad.frames, std::vector<std::string>{first});
}

TEST(JpegCutterTest, BufferStartsSmallAndGrowsOnlyForLargeFrames) {
  JpegCutter cutter;
  EXPECT_EQ(cutter.Capacity(), JpegCutter::kInitialBuffer);
  const std::string small = Frame(std::string(1000, 's'));
  // 500 frames of 1004 bytes, about 490 KiB in all, pass through the 64 KiB buffer; Space moves
  // unread bytes to the front, so capacity stays at its first size.
  for (int i = 0; i < 500; ++i) {
    auto space = cutter.Space();
    ASSERT_TRUE(space);
    std::size_t n = std::min(space->size(), small.size());
    std::copy_n(small.data(), n, space->data());
    cutter.Commit(n);
    while (cutter.Next()) {
    }
  }
  EXPECT_EQ(cutter.Capacity(), JpegCutter::kInitialBuffer);
}

}  // namespace
}  // namespace pylar::manufacturingtest
