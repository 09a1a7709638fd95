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
#include "internal/testutil/temp_dir.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = std::chrono::system_clock::now();

agentStatus Healthy() {
  const api::CarrierSerialState carrier{"12345678", true, ""};
  auto st = decodeAgentStatus(fakes::StatusOf(fakes::HealthySnapshot(kNow), kNow, &carrier));
  st->Ethernet = "192.168.10.20";
  st->PlayerHealthy = true;
  return *st;
}

// The board's rows: label → badges in order.
std::map<std::string, std::vector<badgeValue>> Rows(const std::string& svg) {
  static const std::regex row(
      "<rect x=\"8\" y=\"\\d+\" width=\"624\" height=\"36\" rx=\"3\" fill=\"#07131a\"/>"
      "<text x=\"20\"[^>]*>([^<]*)</text>((?:<rect [^>]*/><text [^>]*text-anchor=\"middle\">"
      "[^<]*</text>)*)");
  static const std::regex badge_re(
      "<rect [^>]*fill=\"(#[0-9a-f]+)\"/><text [^>]*text-anchor=\"middle\">([^<]*)</text>");
  static const std::map<std::string, std::string_view> colours = {
      {std::string(kGreen), kGreen}, {std::string(kRed), kRed},
      {std::string(kOrange), kOrange}, {std::string(kGrey), kGrey}};
  std::map<std::string, std::vector<badgeValue>> out;
  for (std::sregex_iterator it(svg.begin(), svg.end(), row), end; it != end; ++it) {
    const std::string badges = (*it)[2];
    auto& list = out[(*it)[1]];
    for (std::sregex_iterator b(badges.begin(), badges.end(), badge_re); b != end; ++b) {
      list.push_back({(*b)[2], colours.at((*b)[1])});
    }
  }
  return out;
}

const badgeValue kFailRed{"FAIL", kRed};

TEST(ScreensTest, EscapeXML) {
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
  text(b, 10, 50, 34, "#ffd33d", "A&B");
  EXPECT_EQ(b,
            "<text x=\"10\" y=\"50\" fill=\"#ffd33d\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"34\" font-weight=\"700\">A&amp;B</text>");
  b.clear();
  badge(b, 296, 62, 158, 36, "OK", kGreen);
  EXPECT_EQ(b,
            "<rect x=\"296\" y=\"62\" width=\"158\" height=\"36\" rx=\"3\" fill=\"#238636\"/>"
            "<text x=\"375\" y=\"89\" fill=\"#ffffff\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"17\" font-weight=\"700\" text-anchor=\"middle\">OK</text>");
  EXPECT_EQ(renderField("#ff0000"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"1080\" "
            "viewBox=\"0 0 640 1080\"><rect width=\"640\" height=\"1080\" fill=\"#ff0000\"/></svg>");
  EXPECT_EQ(renderMessage("TESTING", "AGENT UNAVAILABLE", "HTTP 404 Not Found", "#ff4d4d"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"1080\" "
            "viewBox=\"0 0 640 1080\"><rect width=\"640\" height=\"1080\" fill=\"#080b10\"/>"
            "<text x=\"40\" y=\"100\" fill=\"#ff4d4d\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"40\" font-weight=\"700\">TESTING</text>"
            "<text x=\"40\" y=\"260\" fill=\"#ffffff\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"62\" font-weight=\"700\">AGENT UNAVAILABLE</text>"
            "<text x=\"40\" y=\"330\" fill=\"#8b949e\" font-family=\"DejaVu Sans Mono,monospace\" "
            "font-size=\"22\" font-weight=\"700\">HTTP 404 Not Found</text></svg>");
}

TEST(ScreensTest, AgingTwoCyclesBoardAndColours) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {1000000024, "#ffffff"}, {1000000010, "#0000ff"}, {1000000023, ""},
      {1000000005, "#ff0000"}, {1000000009, "#00ff00"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(agingCycleColour(secs), want) << secs;
}

TEST(ScreensTest, ValueFunctions) {
  using fakes::R;
  auto list = [](float v, bool valid = true) { return std::vector<reading>{{v, valid}}; };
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
  const std::string svg = renderAgingInfo(1, 200, 500, "", "OK", Healthy(), kNow);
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
  EXPECT_EQ(rows.at("AGENT / PLAYER / CAM"), (std::vector<badgeValue>{ok, ok, ok}));
  // Rows step 47 from 62; the last sits at 814.
  EXPECT_NE(svg.find("<rect x=\"8\" y=\"814\""), std::string::npos);
  EXPECT_EQ(svg.find("y=\"892\""), std::string::npos);  // no preview without a picture
}

TEST(ScreensTest, BoardOfAFailingCabinet) {
  agentStatus st = Healthy();
  st.Controllers.resize(1);
  st.Controllers[0].ReceivingCards[2].Healthy = false;
  st.Controllers[0].BrightnessGlobal = 255;
  st.Controllers[0].Modules->Complete = false;
  st.Carrier = agentStatus::carrierBlock{"", false, "eeprom read failed"};
  st.MC300.Healthy = false;
  st.MC300.Sensors.DoorOpen = {{1, true}};
  st.MC300.Sensors.FanRPM = {{150, true}};
  st.MC300.Sensors.Relays.reset();
  st.RelayBoard.Healthy = false;
  st.PlayerHealthy = false;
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
  EXPECT_EQ(Rows(renderAgingInfo(1, 200, 500, "", "OK", st, kNow)).at("AGENT / PLAYER / CAM")[2],
            kFailRed);
  st.Carrier.reset();
  EXPECT_NE(renderAgingInfo(1, 200, 500, "", "OK", st, kNow).find(">SERIAL NOT SET</text>"),
            std::string::npos);
}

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
  const std::string svg = renderTest(MakeTest(true, "RUNNING", 30));
  EXPECT_NE(svg.find("fill=\"#ffd33d\" font-family=\"DejaVu Sans Mono,monospace\" "
                     "font-size=\"34\" font-weight=\"700\">TEST RUNNING</text>"),
            std::string::npos);
  EXPECT_NE(svg.find(">CLOSE THE DOOR</text>"), std::string::npos);
  EXPECT_NE(svg.find(">ROW &amp; 23</text>"), std::string::npos);
  EXPECT_EQ(svg.find(">ROW &amp; 24</text>"), std::string::npos);
  EXPECT_NE(svg.find("<text x=\"188\" y=\"130\" fill=\"#8b949e\" font-family=\"DejaVu Sans "
                     "Mono,monospace\" font-size=\"18\" font-weight=\"700\">PENDING</text>"),
            std::string::npos);
  EXPECT_NE(svg.find(">" + std::string(37, 'd') + "...</text>"), std::string::npos);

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
  EXPECT_NE(f.find("<text x=\"10\" y=\"1048\" fill=\"#ff7b72\""), std::string::npos);
  EXPECT_NE(f.find(">" + std::string(75, 'e') + "...</text>"), std::string::npos);
  EXPECT_EQ(f.find("<image"), std::string::npos);  // the photo only while running
  failed.Running = true;
  EXPECT_NE(renderTest(failed).find("<image href=\"data:image/jpeg;base64,AAAA\" x=\"310\" "
                                    "y=\"895\" width=\"320\" height=\"180\" "
                                    "preserveAspectRatio=\"xMidYMid meet\"/>"),
            std::string::npos);
}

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
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = image.width;
  p.height = image.height;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return p;
}

// Renders every screen through the real rsvg-convert into the build's test
// output directory, for a look by eye, and checks size and background.
TEST(ScreensTest, RealRasteriserDrawsEveryScreen) {
  const char* build = std::getenv("PYLAR_BUILD_DIR");
  testutil::TempDir tmp;
  const std::string dir =
      build != nullptr ? std::string(build) + "/cmd/pylar-modes/screens" : tmp.path();
  std::filesystem::create_directories(dir);

  agentStatus failing = Healthy();
  failing.Controllers.resize(1);
  failing.Controllers[0].ReceivingCards[2].Healthy = false;
  failing.MC300.Healthy = false;
  failing.MC300.Sensors.FanRPM = {{150, true}, {450, true}};
  failing.MC300.Sensors.DoorOpen = {{1, true}};
  failing.RelayBoard.Healthy = false;
  failing.Carrier = agentStatus::carrierBlock{"", false, "eeprom read failed"};
  failing.System.CPUTemperatureC = 83.2;
  failing.Disk.FreePercent = 4.2;
  failing.PlayerHealthy = false;
  testStatus running = MakeTest(true, "RUNNING", 19);
  running.Prompt = "Open the door and press the test button";
  running.Rows[3].State = "ACTIVE";
  running.Rows[5].State = "FAIL";
  running.Rows[7].State = "SKIPPED";
  running.Rows[9].State = "OK";
  testStatus failed = MakeTest(false, "FAIL", 19);
  failed.Error = "fans: fan 2 reached 310 rpm, below the profile's minimum of 800 rpm at full drive";
  struct Screen {
    std::string name, svg;
    std::array<int, 3> background;
  };
  const std::vector<Screen> screens = {
      {"aging-1-healthy", renderAgingInfo(1, 200, 500, "", "OK", Healthy(), kNow), {0, 0, 0}},
      {"aging-1-failing", renderAgingInfo(1, 200, 500, "", "FAIL", failing, kNow), {0, 0, 0}},
      {"aging-2-white", renderField("#ffffff"), {255, 255, 255}},
      {"aging-2-red", renderField("#ff0000"), {255, 0, 0}},
      {"aging-2-green", renderField("#00ff00"), {0, 255, 0}},
      {"aging-2-blue", renderField("#0000ff"), {0, 0, 255}},
      {"aging-3", renderField("#ffffff"), {255, 255, 255}},
      {"test-running", renderTest(running), {8, 11, 16}},
      {"test-pass", renderTest(MakeTest(false, "PASS", 19)), {8, 11, 16}},
      {"test-pass-overrides", renderTest(MakeTest(false, "PASS_WITH_OVERRIDES", 19)), {8, 11, 16}},
      {"test-fail", renderTest(failed), {8, 11, 16}},
      {"test-aborted", renderTest(MakeTest(false, "ABORTED", 19)), {8, 11, 16}},
      {"message-agent-unavailable",
       renderMessage("AGING MODE 1/3 INFO", "AGENT UNAVAILABLE",
                     "agent status returned 503 Service Unavailable", "#ff4d4d"),
       {8, 11, 16}},
      {"message-invalid-status",
       renderMessage("AGING MODE 2/3 INFO", "INVALID STATUS", "parse error at line 1",
                     "#ff4d4d"),
       {8, 11, 16}},
      {"message-testing",
       renderMessage("TESTING", "AGENT UNAVAILABLE", "HTTP 404 Not Found", "#ff4d4d"),
       {8, 11, 16}},
  };
  const rasterizer rsvg = rsvgRasterizer(10s);
  for (const Screen& s : screens) {
    const std::string svg = dir + "/" + s.name + ".svg";
    const std::string png = dir + "/" + s.name + ".png";
    std::ofstream(svg) << s.svg;
    auto done = rsvg(svg, png);
    ASSERT_TRUE(done.has_value()) << s.name << ": " << done.error().Message();
    ASSERT_TRUE(*done) << "rsvg-convert is not on the search path";
    auto pic = ReadPNG(png);
    ASSERT_TRUE(pic.has_value()) << s.name;
    EXPECT_EQ(pic->width, 640u) << s.name;
    EXPECT_EQ(pic->height, 1080u) << s.name;
    EXPECT_EQ(pic->At(2, 1078), s.background) << s.name;
  }
}

TEST(ScreensTest, RasteriserFailureIsAnExitStatus) {
  testutil::TempDir tmp;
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
  std::ofstream(script) << "#!/bin/sh\nexec /bin/sleep 30\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", tmp.path().c_str(), 1);
  auto hung = rsvgRasterizer(200ms)(tmp.Join("a.svg"), tmp.Join("a.png"));
  std::filesystem::remove(script);
  auto missing = rsvgRasterizer(200ms)(tmp.Join("a.svg"), tmp.Join("a.png"));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Message(), "signal: killed");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace pylar::modes
