/*
 * Checks the screen builders at two levels. Most tests compare exact SVG text, or pick elements
 * out of it with regular expressions. They cover escaping, truncation, attribute order, font
 * shrinking, message wrapping, the aging colour cycle, the value badges, boards built from a faked
 * healthy status and a degraded copy of it, and the test screen's row and error limits. The
 * rasteriser tests render screens through rsvgRasterizer, read the PNGs back with libpng's
 * simplified API, and scan pixels for drawing past the right edge, below the bottom margin or
 * under the photo. Expected sizes follow the 0.602 em advance.
 */
#include "cmd/pylar-modes/screens.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <png.h>

#include "cmd/pylar-modes/player.h"
#include "cmd/pylar-modes/test_status.h"
#include "internal/base/base64.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;

// Taken once at start-up and shared by every render, so all boards show the same clock.
const base::Time kNow = std::chrono::system_clock::now();

// Decodes a faked healthy snapshot whose carrier serial is valid and has no error, then sets an
// Ethernet address and a healthy player. Wi-Fi keeps whatever the fake gives, which the healthy
// board expects to be empty.
agentStatus Healthy() {
  const api::CarrierSerialState carrier{"12345678", true, ""};
  auto st = decodeAgentStatus(fakes::StatusOf(fakes::HealthySnapshot(kNow), kNow, &carrier));
  st->Ethernet = "192.168.10.20";
  st->PlayerHealthy = true;
  return *st;
}

// The board's rows: label → badges in order.
std::map<std::string, std::vector<badgeValue>> Rows(const std::string& svg) {
  // Matches a row's strip rect, whose exact attributes tell it apart from badge and preview rects.
  // It then matches the label text (group 1) and every directly following badge rect and centred
  // text (group 2).
  static const std::regex row(
      "<rect x=\"8\" y=\"\\d+\" width=\"624\" height=\"36\" rx=\"3\" fill=\"#07131a\"/>"
      "<text x=\"20\"[^>]*>([^<]*)</text>((?:<rect [^>]*/><text [^>]*text-anchor=\"middle\">"
      "[^<]*</text>)*)");
  static const std::regex badge_re(
      "<rect [^>]*fill=\"(#[0-9a-f]+)\"/><text [^>]*text-anchor=\"middle\">([^<]*)</text>");
  // Maps a colour back to the shared constant. An unknown colour makes at() throw, which fails the
  // test.
  static const std::map<std::string, std::string_view> colours = {
      {std::string(kGreen), kGreen}, {std::string(kRed), kRed},
      {std::string(kOrange), kOrange}, {std::string(kGrey), kGrey}};
  std::map<std::string, std::vector<badgeValue>> out;
  for (std::sregex_iterator it(svg.begin(), svg.end(), row), end; it != end; ++it) {
    const std::string badges = (*it)[2];
    // Labels key the map, so two rows with the same label would merge their badges. Badge text is
    // taken as written, so escaped text stays escaped.
    auto& list = out[(*it)[1]];
    for (std::sregex_iterator b(badges.begin(), badges.end(), badge_re); b != end; ++b) {
      list.push_back({(*b)[2], colours.at((*b)[1])});
    }
  }
  return out;
}

// The badge every value function returns for missing or invalid input.
const badgeValue kFailRed{"FAIL", kRed};

TEST(ScreensTest, EscapeXML) {
  // Covers the five markup characters, the three escaped controls, a valid two-byte sequence kept
  // unchanged, and three different routes to U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a & b", "a &amp; b"},
      {"<x>", "&lt;x&gt;"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},           // invalid UTF-8
      {"bell\x07", "bell\xef\xbf\xbd"},          // outside the XML range
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut short: one U+FFFD per byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeXML(in), want) << in;
}

TEST(ScreensTest, TruncateTextCountsCodePoints) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  };
  // Limits count code points. Five two-byte characters at n 4 keep one plus "...", while four fit
  // untouched. A limit of 3 cuts with no ellipsis.
  const Case cases[] = {
      {std::string(45, 'x'), 40, std::string(37, 'x') + "..."},
      {std::string(40, 'x'), 40, std::string(40, 'x')},
      {"abcdef", 3, "abc"},
      {"  padded  ", 6, "padded"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateText(c.in, c.n), c.want) << c.in;
}

TEST(ScreensTest, DrawingPiecesKeepTheirAttributeOrder) {
  std::string b;
  // Pins the exact attribute order and escaping that the regular expressions in this file depend
  // on. Three characters at x 10 fit, so size 34 is kept.
  text(b, 10, 50, 34, "#ffd33d", "A&B");
  EXPECT_EQ(b,
            "<text x=\"10\" y=\"50\" fill=\"#ffd33d\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"34\" font-weight=\"700\">A&amp;B</text>");
  b.clear();
  // Width 158 centres the label at 296 + 79 = 375, with its baseline at 62 + 27 = 89.
  badge(b, 296, 62, 158, 36, "OK", kGreen);
  EXPECT_EQ(b,
            "<rect x=\"296\" y=\"62\" width=\"158\" height=\"36\" rx=\"3\" fill=\"#238636\"/>"
            "<text x=\"375\" y=\"89\" fill=\"#ffffff\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"17\" font-weight=\"700\" text-anchor=\"middle\">OK</text>");
  EXPECT_EQ(renderField("#ff0000"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"1080\" "
            "viewBox=\"0 0 640 1080\"><rect width=\"640\" height=\"1080\" fill=\"#ff0000\"/></svg>");
  // A detail that fits on one line is written whole at y 330.
  EXPECT_EQ(renderMessage("TESTING", "INVALID STATUS", "HTTP 404 Not Found", "#ff4d4d"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"1080\" "
            "viewBox=\"0 0 640 1080\"><rect width=\"640\" height=\"1080\" fill=\"#080b10\"/>"
            "<text x=\"40\" y=\"100\" fill=\"#ff4d4d\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"40\" font-weight=\"700\">TESTING</text>"
            "<text x=\"40\" y=\"260\" fill=\"#ffffff\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"62\" font-weight=\"700\">INVALID STATUS</text>"
            "<text x=\"40\" y=\"330\" fill=\"#8b949e\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"22\" font-weight=\"700\">HTTP 404 Not Found</text></svg>");
}

std::string FontSize(const std::string& element) {
  // The first font-size value in the string, or empty when there is none.
  static const std::regex size("font-size=\"([0-9.]+)\"");
  std::smatch m;
  return std::regex_search(element, m, size) ? m[1].str() : "";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A text that would run past x 632 (0.602 em a character) takes the largest
// size at which it fits; one that fits keeps its size.
TEST(ScreensTest, TextsShrinkToFitThePanel) {
  // Each expected size follows fittedSize. For example, 74 characters from x 10 at size 14 need
  // 624 px but only 622 are available. 62200000 / (74 × 602) gives 1396 hundredths, written as 13.
  struct Case {
    int x, size;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {40, 62, "INVALID STATUS", "62"},
      {40, 62, "AGENT UNAVAILABLE", "57"},   // 634 px at 62
      {10, 14, std::string(73, 'e'), "14"},  // 615 px
      {10, 14, std::string(74, 'e'), "13"},  // 624 px at 14
      {40, 22, Repeat("\xc3\xa9", 44), "22"},  // counted in characters, not bytes
      {40, 22, Repeat("\xc3\xa9", 45), "21"},
      {40, 22, Repeat("\xff", 45), "21"},       // each stray byte is drawn as one U+FFFD
      {10, 20, std::string(2000, 'x'), "0.51"},  // too long even at size 1: never cut
  };
  for (const Case& c : cases) {
    std::string b;
    text(b, c.x, 100, c.size, "#ffffff", c.content);
    EXPECT_EQ(FontSize(b), c.want) << c.content.size() << " bytes at x " << c.x;
  }
  // A badge's label is centred: half of it lies right of the centre.
  const std::pair<int, std::string> labels[] = {{34, "17"}, {35, "16"}};
  // The badge is 324 wide at x 296, so its centre is at 458 and the sizing room is 348 px.
  for (const auto& [length, want] : labels) {
    std::string b;
    badge(b, 296, 62, 324, 36, std::string(static_cast<std::size_t>(length), '8'), kGreen);
    // substr starts at the label's text element, so the size read is the label's.
    EXPECT_EQ(FontSize(b.substr(b.find("<text"))), want) << length;
  }
}

// The message detail's lines: y and text.
std::vector<std::pair<int, std::string>> DetailLines(const std::string& svg) {
  // Detail lines are told apart from the title and headline by x 40 together with the grey fill.
  static const std::regex line("<text x=\"40\" y=\"(\\d+)\" fill=\"#8b949e\"[^>]*>([^<]*)</text>");
  std::vector<std::pair<int, std::string>> out;
  for (std::sregex_iterator it(svg.begin(), svg.end(), line), end; it != end; ++it) {
    out.emplace_back(std::stoi((*it)[1]), (*it)[2]);
  }
  return out;
}

TEST(ScreensTest, MessageDetailWrapsAndEndsOnlyAtTheBottom) {
  using Lines = std::vector<std::pair<int, std::string>>;
  // At 44 characters a line, the first case is 45 characters long and breaks at its last space
  // before the 45th character.
  const auto lines = [](std::string_view detail) {
    return DetailLines(renderMessage("TESTING", "AGENT UNAVAILABLE", detail, "#ff4d4d"));
  };
  // 44 characters a line at size 22 from x 40.
  EXPECT_EQ(lines("agent status returned 503 Service Unavailable"),
            (Lines{{330, "agent status returned 503 Service"}, {360, "Unavailable"}}));
  // Exactly 44 characters fill one line. 100 unbroken characters are split mid-word into 44, 44
  // and 12.
  EXPECT_EQ(lines(std::string(44, 'w')), (Lines{{330, std::string(44, 'w')}}));
  EXPECT_EQ(lines(std::string(100, 'w')), (Lines{{330, std::string(44, 'w')},
                                                 {360, std::string(44, 'w')},
                                                 {390, std::string(12, 'w')}}));
  // Runs of spaces at each break are dropped on both sides, and the last line is escaped when
  // drawn.
  EXPECT_EQ(lines("a  " + std::string(42, 'b') + "  &c"),
            (Lines{{330, "a"}, {360, std::string(42, 'b')}, {390, "&amp;c"}}));
  EXPECT_EQ(lines(Repeat("\xc3\xa9", 50)),
            (Lines{{330, Repeat("\xc3\xa9", 44)}, {360, Repeat("\xc3\xa9", 6)}}));

  // Twenty-five lines reach the bottom; only a longer detail is cut, with "...".
  const Lines full = lines(std::string(25 * 44, 'z'));
  // 25 full lines exactly fill y 330 to 1050 with no ellipsis. One more character turns the 25th
  // line into 41 characters plus "...".
  ASSERT_EQ(full.size(), 25u);
  EXPECT_EQ(full.back(), (std::pair<int, std::string>{1050, std::string(44, 'z')}));
  const Lines over = lines(std::string(25 * 44 + 1, 'z'));
  ASSERT_EQ(over.size(), 25u);
  EXPECT_EQ(over.back(), (std::pair<int, std::string>{1050, std::string(41, 'z') + "..."}));
  EXPECT_EQ(lines(Repeat("word ", 400)).back().second, Repeat("word ", 8) + "w...");
}

TEST(ScreensTest, AgingTwoCyclesBoardAndColours) {
  // 1000000000 leaves 12 modulo 26, so these cases land on remainders 10, 22, 9, 17 and 21.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {1000000024, "#ffffff"}, {1000000010, "#0000ff"}, {1000000023, ""},
      {1000000005, "#ff0000"}, {1000000009, "#00ff00"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(agingCycleColour(secs), want) << secs;
}

TEST(ScreensTest, ValueFunctions) {
  using fakes::R;
  // A list with one reading; the case that reads index 1 goes past its end and fails.
  auto list = [](float v, bool valid = true) { return std::vector<reading>{{v, valid}}; };
  // The rounded labels show that colours come from unrounded values. 79.99 shows "80.0" but stays
  // orange, and 9.99 shows "10.0" but stays orange.
  const std::pair<badgeValue, badgeValue> cases[] = {
      {fanValue(list(150), 0, 200, 500), {"150", kRed}},
      {fanValue(list(499), 0, 200, 500), {"499", kOrange}},
      {fanValue(list(500), 0, 200, 500), {"500", kGreen}},
      {fanValue(list(0), 0, 0, 0), {"0", kGreen}},
      {fanValue(list(900, false), 0, 200, 500), kFailRed},
      {fanValue(list(900), 1, 200, 500), kFailRed},
      {temperatureValue(list(24.25f), 0), {"24.2", kGreen}},
      {readingValue(list(3.6f), 0), {"4", kGreen}},
      {cpuTemperatureValue(true, 70.0), {"70.0", kOrange}},
      {cpuTemperatureValue(true, 79.99), {"80.0", kOrange}},
      {cpuTemperatureValue(true, 80), {"80.0", kRed}},
      {cpuTemperatureValue(false, 50), kFailRed},
      {cpuTemperatureValue(true, std::nullopt), kFailRed},
      {diskFreeValue(true, 4.99), {"5.0", kRed}},
      {diskFreeValue(true, 9.99), {"10.0", kOrange}},
      {diskFreeValue(true, 10), {"10.0", kGreen}},
      {diskFreeValue(true, std::nullopt), kFailRed},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got.Label, want.Label);
    EXPECT_EQ(got.Colour, want.Colour) << got.Label;
  }
  EXPECT_EQ(networkValues("10.0.0.2", ""),
            (std::pair<badgeValue, badgeValue>{{"10.0.0.2", kGreen}, {"OFF", kGrey}}));
  EXPECT_EQ(networkValues("", ""), (std::pair<badgeValue, badgeValue>{kFailRed, kFailRed}));
}

TEST(ScreensTest, BoardOfAHealthyCabinet) {
  // Fan limits 200 and 500, no preview URI and an OK preview state. The parser must find all
  // seventeen rows.
  const std::string svg = renderAgingInfo(1, 200, 500, "", "OK", Healthy(), kNow);
  // Each screen is a single line; escapeXML writes any line break in content as a reference.
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_NE(svg.find("text-anchor=\"end\">SN 12345678</text>"), std::string::npos);
  const auto rows = Rows(svg);
  ASSERT_EQ(rows.size(), 17u);
  const badgeValue ok{"OK", kGreen};
  EXPECT_EQ(rows.at("SENDING"), (std::vector<badgeValue>{ok, ok}));
  EXPECT_EQ(rows.at("RECEIVING"), (std::vector<badgeValue>{{"6/6", kGreen}, {"6/6", kGreen}}));
  EXPECT_EQ(rows.at("MODULES"), (std::vector<badgeValue>{{"24/24", kGreen}, {"24/24", kGreen}}));
  EXPECT_EQ(rows.at("BRIGHTNESS %"), (std::vector<badgeValue>{{"50", kGreen}, {"50", kGreen}}));
  EXPECT_EQ(rows.at("LIGHT SENSOR"), (std::vector<badgeValue>{{"840", kGreen}, {"840", kGreen}}));
  EXPECT_EQ(rows.at("MC30"), (std::vector<badgeValue>{ok}));
  EXPECT_EQ(rows.at("TEMP FRONT"),
            (std::vector<badgeValue>{{"31.5", kGreen}, {"32.0", kGreen}, {"33.0", kGreen}}));
  EXPECT_EQ(rows.at("TEMP BACK"),
            (std::vector<badgeValue>{{"30.0", kGreen}, {"29.5", kGreen}, {"28.0", kGreen}}));
  EXPECT_EQ(rows.at("INT TEMP + HUM"), (std::vector<badgeValue>{{"24.2", kGreen}, {"45", kGreen}}));
  EXPECT_EQ(rows.at("RELAY HEAT + POWER"),
            (std::vector<badgeValue>{{"ON", kGreen}, {"OFF", kOrange}}));
  EXPECT_EQ(rows.at("DOOR"), (std::vector<badgeValue>{{"CLOSED", kGreen}}));
  EXPECT_EQ(rows.at("FANS"), (std::vector<badgeValue>{{"1200", kGreen}, {"1180", kGreen}}));
  EXPECT_EQ(rows.at("VIBR + SMOKE + RAIN"),
            (std::vector<badgeValue>{{"OFF", kGreen}, {"0", kGreen}, {"0", kGreen}}));
  EXPECT_EQ(rows.at("RELAY BOARD"), (std::vector<badgeValue>{{"OFF", kOrange},
                                                             {"ON", kGreen},
                                                             {"ON", kGreen},
                                                             {"ON", kGreen}}));
  EXPECT_EQ(rows.at("ETH / WIFI"),
            (std::vector<badgeValue>{{"192.168.10.20", kGreen}, {"OFF", kGrey}}));
  EXPECT_EQ(rows.at("CPU TEMP + DISK %"),
            (std::vector<badgeValue>{{"52.5", kGreen}, {"42.0", kGreen}}));
  // A green camera badge needs the fake camera to be enabled and present as well as the OK preview
  // state.
  EXPECT_EQ(rows.at("AGENT / PLAYER / CAM"), (std::vector<badgeValue>{ok, ok, ok}));
  // Rows step 47 from 62; the last sits at 814.
  EXPECT_NE(svg.find("<rect x=\"8\" y=\"814\""), std::string::npos);
  // With an empty preview URI nothing is placed at y 892.
  EXPECT_EQ(svg.find("y=\"892\""), std::string::npos);  // no preview without a picture
}

TEST(ScreensTest, BoardOfAFailingCabinet) {
  agentStatus st = Healthy();
  // With the second controller dropped, every second per-controller badge fails. One unhealthy
  // receiving card makes 5/6 red. An incomplete module block turns 24/24 red although the counts
  // match.
  st.Controllers.resize(1);
  st.Controllers[0].ReceivingCards[2].Healthy = false;
  // Raw brightness 255 reads as 100 percent.
  st.Controllers[0].BrightnessGlobal = 255;
  st.Controllers[0].Modules->Complete = false;
  // No valid serial but a non-empty error gives SERIAL FAIL.
  st.Carrier = agentStatus::carrierBlock{"", false, "eeprom read failed"};
  st.MC300.Healthy = false;
  // A door reading of 1 shows OPEN. The single fan reading of 150 is red, and the second fan, now
  // missing, fails.
  st.MC300.Sensors.DoorOpen = {{1, true}};
  st.MC300.Sensors.FanRPM = {{150, true}};
  st.MC300.Sensors.Relays.reset();
  st.RelayBoard.Healthy = false;
  st.PlayerHealthy = false;
  // With Ethernet cleared and Wi-Fi empty, both network badges fail.
  st.Ethernet.clear();
  st.Disk.FreePercent.reset();
  const std::string svg =
      renderAgingInfo(2, 200, 500, "data:image/jpeg;base64,AAAA", "WAIT", st, kNow);
  EXPECT_NE(svg.find(">SERIAL FAIL</text>"), std::string::npos);
  const auto rows = Rows(svg);
  EXPECT_EQ(rows.at("SENDING"), (std::vector<badgeValue>{{"OK", kGreen}, kFailRed}));
  EXPECT_EQ(rows.at("RECEIVING"), (std::vector<badgeValue>{{"5/6", kRed}, kFailRed}));
  EXPECT_EQ(rows.at("MODULES"), (std::vector<badgeValue>{{"24/24", kRed}, kFailRed}));
  EXPECT_EQ(rows.at("BRIGHTNESS %"), (std::vector<badgeValue>{{"100", kGreen}, kFailRed}));
  EXPECT_EQ(rows.at("MC30"), (std::vector<badgeValue>{kFailRed}));
  EXPECT_EQ(rows.at("RELAY HEAT + POWER"), (std::vector<badgeValue>{kFailRed, kFailRed}));
  EXPECT_EQ(rows.at("DOOR"), (std::vector<badgeValue>{{"OPEN", kOrange}}));
  EXPECT_EQ(rows.at("FANS"), (std::vector<badgeValue>{{"150", kRed}, kFailRed}));
  EXPECT_EQ(rows.at("RELAY BOARD"), (std::vector<badgeValue>(4, kFailRed)));
  EXPECT_EQ(rows.at("ETH / WIFI"), (std::vector<badgeValue>{kFailRed, kFailRed}));
  EXPECT_EQ(rows.at("CPU TEMP + DISK %"), (std::vector<badgeValue>{{"52.5", kGreen}, kFailRed}));
  EXPECT_EQ(rows.at("AGENT / PLAYER / CAM"),
            (std::vector<badgeValue>{{"OK", kGreen}, kFailRed, {"WAIT", kOrange}}));
  EXPECT_NE(svg.find("<rect x=\"158\" y=\"892\" width=\"324\" height=\"184\" fill=\"#30363d\"/>"
                     "<image href=\"data:image/jpeg;base64,AAAA\" x=\"160\" y=\"894\" "
                     "width=\"320\" height=\"180\" preserveAspectRatio=\"xMidYMid slice\"/>"),
            std::string::npos);

  // A camera that is not present fails whatever the preview says.
  st.Camera.Present = false;
  // The preview state is OK here, yet the camera badge fails.
  EXPECT_EQ(Rows(renderAgingInfo(1, 200, 500, "", "OK", st, kNow)).at("AGENT / PLAYER / CAM")[2],
            kFailRed);
  // Without any carrier block the serial text falls back to SERIAL NOT SET.
  st.Carrier.reset();
  EXPECT_NE(renderAgingInfo(1, 200, 500, "", "OK", st, kNow).find(">SERIAL NOT SET</text>"),
            std::string::npos);
}

// Each row's detail is 45 characters, drawn as 37 plus "...". Even-indexed rows have an empty
// state, shown as PENDING, and odd ones have PASS. The ampersand in each label checks escaping.
testStatus MakeTest(bool running, std::string result, int rows) {
  testStatus t;
  t.Running = running;
  t.Result = std::move(result);
  t.Prompt = "Close the door";
  for (int i = 0; i < rows; ++i) {
    t.Rows.push_back({"row & " + std::to_string(i + 1), i % 2 ? "PASS" : "",
                      std::string(45, 'd')});
  }
  return t;
}

TEST(ScreensTest, TestScreen) {
  // 30 rows and no photo: only rows 1 to 23 fit within the baseline limit of 1010.
  const std::string svg = renderTest(MakeTest(true, "RUNNING", 30));
  EXPECT_NE(svg.find("fill=\"#ffd33d\" font-family=\"DejaVu Sans Mono,monospace\" "
                     "font-size=\"34\" font-weight=\"700\">TEST RUNNING</text>"),
            std::string::npos);
  EXPECT_NE(svg.find(">CLOSE THE DOOR</text>"), std::string::npos);
  EXPECT_NE(svg.find(">ROW &amp; 23</text>"), std::string::npos);
  EXPECT_EQ(svg.find(">ROW &amp; 24</text>"), std::string::npos);
  // The first row's empty state is drawn as grey PENDING on its baseline at y 130.
  EXPECT_NE(svg.find("<text x=\"188\" y=\"130\" fill=\"#8b949e\" font-family=\"DejaVu Sans "
                     "Mono,monospace\" font-size=\"18\" font-weight=\"700\">PENDING</text>"),
            std::string::npos);
  EXPECT_NE(svg.find(">" + std::string(37, 'd') + "...</text>"), std::string::npos);

  // An empty result is drawn red, the same as an unknown one.
  const std::pair<std::string, std::string> titles[] = {
      {"PASS", "#56d364"}, {"PASS_WITH_OVERRIDES", "#f0b429"}, {"FAIL", "#ff4d4d"},
      {"", "#ff4d4d"}};
  for (const auto& [result, colour] : titles) {
    EXPECT_NE(renderTest(MakeTest(false, result, 1))
                  .find("<text x=\"10\" y=\"50\" fill=\"" + colour + "\""),
              std::string::npos)
        << result;
  }
  testStatus failed = MakeTest(false, "FAIL", 2);
  failed.Error = std::string(100, 'e');
  failed.PreviewURI = "data:image/jpeg;base64,AAAA";
  const std::string f = renderTest(failed);
  // 622 px at size 14 hold 73 characters, so the 100-character error shows 70 plus "...".
  EXPECT_NE(f.find("<text x=\"10\" y=\"1048\" fill=\"#ff7b72\""), std::string::npos);
  // The error line holds what fits before x 632 at size 14: 73 characters.
  EXPECT_NE(f.find(">" + std::string(70, 'e') + "...</text>"), std::string::npos);
  // A finished run shows no photo even though a preview URI is set.
  EXPECT_EQ(f.find("<image"), std::string::npos);  // the photo only while running
  EXPECT_NE(f.find(">ROW &amp; 2</text>"), std::string::npos);

  // While the photo is shown, rows end above it and the error line short of it.
  testStatus shown = MakeTest(true, "RUNNING", 30);
  // With the photo, row 19 sits at 850 and row 20 would pass the 885 limit. The error has 292 px,
  // which hold 34 characters, so it shows 31 plus "...".
  shown.Error = std::string(100, 'e');
  shown.PreviewURI = "data:image/jpeg;base64,AAAA";
  const std::string p = renderTest(shown);
  EXPECT_NE(p.find("<image href=\"data:image/jpeg;base64,AAAA\" x=\"310\" "
                   "y=\"895\" width=\"320\" height=\"180\" "
                   "preserveAspectRatio=\"xMidYMid meet\"/>"),
            std::string::npos);
  EXPECT_NE(p.find("<text x=\"10\" y=\"850\""), std::string::npos);
  EXPECT_NE(p.find(">ROW &amp; 19</text>"), std::string::npos);
  EXPECT_EQ(p.find(">ROW &amp; 20</text>"), std::string::npos);
  EXPECT_NE(p.find(">" + std::string(31, 'e') + "...</text>"), std::string::npos);
}

// A decoded RGBA image. At reads a pixel's red, green and blue and ignores alpha.
struct Picture {
  unsigned width = 0, height = 0;
  std::vector<png_byte> rgba;
  std::array<int, 3> At(unsigned x, unsigned y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

std::optional<Picture> ReadPNG(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Reads the header first. The format set afterwards makes the finishing read convert the file to
  // 8-bit RGBA. A row stride of 0 packs rows tightly, which matches At's indexing.
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = image.width;
  p.height = image.height;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return p;
}

// A stand-in camera still: a 320x180 gradient as a PNG data URI.
std::string PhotoURI() {
  // Red rises with x, green rises with y, and blue is fixed at 160. No pixel of the photo
  // therefore matches the black or dark backgrounds.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 320;
  image.height = 180;
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(320 * 180 * 3);
  for (std::size_t y = 0; y < 180; ++y) {
    for (std::size_t x = 0; x < 320; ++x) {
      png_byte* p = &pixels[(y * 320 + x) * 3];
      p[0] = static_cast<png_byte>(x * 255 / 319);
      p[1] = static_cast<png_byte>(y * 255 / 179);
      p[2] = 160;
    }
  }
  // The first write has no buffer and only reports the size needed. The second writes into a
  // buffer of that size, and the resize keeps only the bytes actually written.
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0) {
    return "";
  }
  std::string png(size, '\0');
  if (png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
    return "";
  }
  png.resize(size);
  return "data:image/png;base64," + base::Base64(png);
}

// The nineteen rows of a run, then more, with the longest texts they carry.
testStatus LongestTest(bool running, std::string result, int rows) {
  // The first 19 rows take these labels and later rows take numbered labels. States cycle every
  // six rows and include an empty one, shown as PENDING. The 47-character detail is cut to 40 on
  // screen.
  static const char* const kLabels[] = {
      "SERIAL", "HOSTNAME", "REMOTE", "RPI", "NETWORK", "PLATFORM", "SENDING",
      "RECEIVING", "MODULES", "MC30", "SENSORS", "RELAY BOARD", "CAM", "DOOR",
      "SCREEN POWER", "FANS", "VIBRATION", "LIGHT SENSOR", "WATCHDOG"};
  static const char* const kStates[] = {"PASS", "FAIL", "ACTIVE", "SKIPPED", "", "OK"};
  testStatus t;
  t.Running = running;
  t.Result = std::move(result);
  t.Prompt = "power screen off (relay board)";
  for (int i = 0; i < rows; ++i) {
    t.Rows.push_back({i < 19 ? kLabels[i] : "SCREEN POWER " + std::to_string(i + 1),
                      kStates[i % 6], "MC30 HEATER and relay board paths verified WWWW"});
  }
  return t;
}

// A non-background pixel in [x0, x1) × [y0, y1), if any.
std::optional<std::pair<unsigned, unsigned>> Stray(const Picture& pic, unsigned x0, unsigned y0,
                                                   unsigned x1, unsigned y1,
                                                   std::array<int, 3> background) {
  // Scans row by row within both the box and the picture. Returns the first pixel whose colour
  // differs from the background, or null when the box is clear.
  for (unsigned y = y0; y < y1 && y < pic.height; ++y) {
    for (unsigned x = x0; x < x1 && x < pic.width; ++x) {
      if (pic.At(x, y) != background) return std::pair{x, y};
    }
  }
  return std::nullopt;
}

// Renders every screen kind with its longest texts through the real
// rsvg-convert, into the build's test output directory for a look by eye,
// and checks the pixels: nothing right of x 632 or on the bottom rows, and
// with the photo taken out, nothing where it was drawn.
TEST(ScreensTest, RealRasteriserDrawsEveryScreen) {
  // When PYLAR_BUILD_DIR is set, files go under the build directory so they can be looked at
  // afterwards; otherwise they go into a temporary directory.
  const char* build = std::getenv("PYLAR_BUILD_DIR");
  testutil::TempDir tmp;
  const std::string dir =
      build != nullptr ? std::string(build) + "/cmd/pylar-modes/screens" : tmp.path();
  std::filesystem::create_directories(dir);
  const std::string photo = PhotoURI();
  ASSERT_FALSE(photo.empty());

  agentStatus longest = Healthy();
  // The longest dotted addresses and the largest counts and readings widen every badge label to
  // its limit.
  longest.Ethernet = "255.255.255.255";
  longest.WiFi = "255.255.255.254";
  for (auto& c : longest.Controllers) {
    c.AmbientLightLux = 65535;
    c.Modules = agentStatus::modulesBlock{999, 999, true};
  }
  auto& sensors = longest.MC300.Sensors;
  sensors.TemperatureC.assign(8, {-40.5, true});
  sensors.FanRPM.assign(2, {65535, true});
  sensors.Smoke = {{65535, true}};
  sensors.Rain = {{65535, true}};
  sensors.HumidityPct = {{100, true}};
  longest.System.CPUTemperatureC = 100.5;
  longest.Disk.FreePercent = 100;
  agentStatus failing = Healthy();
  failing.Controllers.resize(1);
  failing.Controllers[0].ReceivingCards[2].Healthy = false;
  failing.MC300.Healthy = false;
  // Against limits 200 and 500, 150 rpm is red and 450 is orange.
  failing.MC300.Sensors.FanRPM = {{150, true}, {450, true}};
  failing.MC300.Sensors.DoorOpen = {{1, true}};
  failing.RelayBoard.Healthy = false;
  failing.Carrier = agentStatus::carrierBlock{"", false, "eeprom read failed"};
  failing.System.CPUTemperatureC = 83.2;
  failing.Disk.FreePercent = 4.2;
  failing.PlayerHealthy = false;
  // Readings beyond anything a sensor gives still keep to the panel.
  failing.MC300.Sensors.Rain = {{1e15, true}};

  // Thirty rows with the photo and a 100-character error put the row limit and the shortened error
  // line side by side.
  testStatus running = LongestTest(true, "RUNNING", 30);
  running.Error = std::string(100, 'E');
  running.PreviewURI = photo;
  testStatus failed = LongestTest(false, "FAIL", 19);
  failed.Error =
      "fans: fan 2 reached 310 rpm, below the profile's minimum of 800 rpm at full drive";
  testStatus aborted = LongestTest(false, "ABORTED", 19);
  aborted.Error =
      "previous test was interrupted; safe outputs are being restored; restoration: relay "
      "board: write /dev/ttyUSB3: input/output error";
  // An unknown 39-character result is drawn in red. Only 30 characters fit at size 34 from x 10,
  // so the title shrinks.
  testStatus strange = LongestTest(false, "RESULT_FROM_A_NEWER_AGENT_THAN_THIS_ONE", 19);
  strange.Prompt = "a prompt from a newer agent that is longer than any this service knows of";

  const std::string curl_error =
      "GET http://127.0.0.1:8080/status: Couldn't connect to server: Failed to connect to "
      "127.0.0.1 port 8080 after 0 ms: Connection refused";
  const std::string json_error =
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
      "parsing value - invalid literal; last read: '<'";
  // Grows past 2000 bytes, far more than 25 lines hold, so the detail must end in "...".
  std::string endless;
  while (endless.size() < 2000) endless += "the agent answered with an error that goes on ";
  // Repeated two-byte sequences check that wrapping and sizing count code points, not bytes.
  std::string accents;
  while (accents.size() < 300) accents += "d\xc3\xa9j\xc3\xa0 \xd0\x96\xd0\xb4\xd1\x91\xd0\xbc ";

  // The photo's box, and the elements that draw it.
  struct Hole {
    // The photo's box, including the board's frame. These elements are erased to draw the same
    // screen without the photo.
    unsigned x0, y0, x1, y1;
    std::vector<std::string> elements;
  };
  const std::string board_frame =
      "<rect x=\"158\" y=\"892\" width=\"324\" height=\"184\" fill=\"#30363d\"/>";
  const Hole board_photo{158, 892, 482, 1076, {board_frame, "<image href=\"" + photo}};
  const Hole test_photo{310, 895, 630, 1075, {"<image href=\"" + photo}};
  struct Screen {
    std::string name, svg;
    std::array<int, 3> background;
    std::optional<Hole> hole;
  };
  // The RGB of the #080b10 background used by the test and message screens.
  const std::array<int, 3> black{0, 0, 0}, dark{8, 11, 16};
  const std::vector<Screen> screens = {
      {"aging-1-longest", renderAgingInfo(1, 200, 500, photo, "OK", longest, kNow), black,
       board_photo},
      {"aging-1-failing", renderAgingInfo(1, 200, 500, photo, "WAIT", failing, kNow), black,
       board_photo},
      {"aging-2-white", renderField("#ffffff"), {255, 255, 255}, {}},
      {"aging-2-red", renderField("#ff0000"), {255, 0, 0}, {}},
      {"aging-2-green", renderField("#00ff00"), {0, 255, 0}, {}},
      {"aging-2-blue", renderField("#0000ff"), {0, 0, 255}, {}},
      {"test-running-photo", renderTest(running), dark, test_photo},
      {"test-running", renderTest(LongestTest(true, "RUNNING", 30)), dark, {}},
      {"test-pass", renderTest(LongestTest(false, "PASS", 19)), dark, {}},
      {"test-pass-overrides", renderTest(LongestTest(false, "PASS_WITH_OVERRIDES", 19)), dark,
       {}},
      {"test-fail", renderTest(failed), dark, {}},
      {"test-aborted", renderTest(aborted), dark, {}},
      {"test-unknown-result", renderTest(strange), dark, {}},
      {"message-agent-unavailable",
       renderMessage("AGING MODE 3/3 INFO", "AGENT UNAVAILABLE", curl_error, "#ff4d4d"), dark,
       {}},
      {"message-invalid-status",
       renderMessage("AGING MODE 2/3 INFO", "INVALID STATUS", json_error, "#ff4d4d"), dark, {}},
      {"message-testing",
       renderMessage("TESTING", "AGENT UNAVAILABLE", "HTTP 404 Not Found", "#ff4d4d"), dark, {}},
      {"message-endless", renderMessage("TESTING", "AGENT UNAVAILABLE", endless, "#ff4d4d"),
       dark, {}},
      {"message-accents", renderMessage("TESTING", "AGENT UNAVAILABLE", accents, "#ff4d4d"),
       dark, {}},
  };
  const rasterizer rsvg = rsvgRasterizer(10s);
  // Writes the SVG and PNG under the screen's name. An error result fails the case, and so does a
  // false value, which means the tool was not found.
  auto draw = [&](const std::string& name, const std::string& svg) -> std::optional<Picture> {
    const std::string svg_path = dir + "/" + name + ".svg";
    const std::string png_path = dir + "/" + name + ".png";
    std::ofstream(svg_path) << svg;
    auto done = rsvg(svg_path, png_path);
    EXPECT_TRUE(done.has_value()) << name << ": " << done.error().Message();
    if (!done.has_value()) return std::nullopt;
    EXPECT_TRUE(*done) << "rsvg-convert is not on the search path";
    return *done ? ReadPNG(png_path) : std::nullopt;
  };
  for (const Screen& s : screens) {
    auto pic = draw(s.name, s.svg);
    ASSERT_TRUE(pic.has_value()) << s.name;
    EXPECT_EQ(pic->width, 640u) << s.name;
    EXPECT_EQ(pic->height, 1080u) << s.name;
    // A pixel near the bottom-left corner must be background, confirming the background covers the
    // whole panel.
    EXPECT_EQ(pic->At(2, 1078), s.background) << s.name;
    if (auto at = Stray(*pic, 632, 0, 640, 1080, s.background)) {
      ADD_FAILURE() << s.name << ": drawn right of x 632 at " << at->first << "," << at->second;
    }
    // The bottom four pixel rows, 1076 to 1079, must stay clear.
    if (auto at = Stray(*pic, 0, 1076, 640, 1080, s.background)) {
      ADD_FAILURE() << s.name << ": drawn below y 1076 at " << at->first << "," << at->second;
    }
    if (!s.hole) continue;
    const Hole& h = *s.hole;
    // Something must be drawn inside the box, showing that the photo reached the raster.
    EXPECT_TRUE(Stray(*pic, h.x0, h.y0, h.x1, h.y1, s.background).has_value())
        << s.name << ": no photo drawn";
    std::string bare = s.svg;
    for (const std::string& element : h.elements) {
      const std::size_t from = bare.find(element);
      ASSERT_NE(from, std::string::npos) << s.name << ": " << element.substr(0, 40);
      // Erases each element from its start through its closing "/>". The screen is then drawn
      // again, and nothing else may appear inside the box.
      bare.erase(from, bare.find("/>", from) + 2 - from);
    }
    auto under = draw(s.name + "-under-photo", bare);
    ASSERT_TRUE(under.has_value()) << s.name;
    if (auto at = Stray(*under, h.x0, h.y0, h.x1, h.y1, s.background)) {
      ADD_FAILURE() << s.name << ": drawn under the photo at " << at->first << "," << at->second;
    }
  }
}

TEST(ScreensTest, RasteriserFailureIsAnExitStatus) {
  testutil::TempDir tmp;
  // An unterminated root element makes rsvg-convert exit with status 1, and that status is
  // reported as the error message.
  std::ofstream(tmp.Join("bad.svg")) << "<svg";
  auto done = rsvgRasterizer(10s)(tmp.Join("bad.svg"), tmp.Join("bad.png"));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "exit status 1");
}

// A renderer that hangs is killed at the limit; one that is missing from
// the search path means the SVG is loaded as it is.
TEST(ScreensTest, RasteriserTimeLimitAndAbsence) {
  testutil::TempDir tmp;
  const std::string script = tmp.Join("rsvg-convert");
  // A script with the tool's name that only sleeps, placed alone on PATH so it is found instead of
  // the real tool.
  std::ofstream(script) << "#!/bin/sh\nexec /bin/sleep 30\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  // PATH is restored before any assertion runs, so a failing ASSERT cannot leave the process with
  // the temporary PATH.
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", tmp.path().c_str(), 1);
  // The 200 ms limit runs out long before the 30 s sleep ends, so the process is killed.
  auto hung = rsvgRasterizer(200ms)(tmp.Join("a.svg"), tmp.Join("a.png"));
  std::filesystem::remove(script);
  // With the script removed, the tool is not found. That gives a false value rather than an error.
  auto missing = rsvgRasterizer(200ms)(tmp.Join("a.svg"), tmp.Join("a.png"));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Message(), "signal: killed");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace pylar::modes
