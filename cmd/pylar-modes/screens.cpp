/*
 * Builds each panel screen as one SVG string. open() writes the 640x1080 root and its background
 * rect, callers append text, badge and image elements at fixed coordinates, and close() ends the
 * document. Font sizes come from a fixed per-character advance: codePoints, charsThatFit and
 * fittedSize together shrink any text that would pass the right edge. truncateText and wrapText
 * shorten text only where a screen caps its rows or lines. Every string is decoded with
 * decodeRune, so counting, escaping and cutting agree that a stray byte is one U+FFFD.
 */
#include "cmd/pylar-modes/screens.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace pylar::modes {
namespace {

// Returned by decodeRune for each byte that does not start a valid sequence, and written by
// escapeXML in place of code points outside the XML character range.
constexpr char32_t kReplacement = 0xFFFD;
// Written as the font family of every text() and badge() element; the fixed advance used for width
// estimates assumes this monospaced face.
constexpr std::string_view kMono = "DejaVu Sans Mono,monospace";

// Decodes one code point at s[i] as Go's utf8.DecodeRune does: an invalid
// or cut-short sequence is U+FFFD for one byte.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The size starts at one so that every rejection below consumes exactly one byte, which keeps
  // each caller's loop advancing on any input.
  size = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the sequence length and the smallest code point that length may encode.
  // 0xC0, 0xC1, bytes from 0xF5 up and stray continuation bytes (0x80 to 0xBF) fall to the final
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // A sequence that would run past the end is rejected at its lead byte. A three-byte lead with
  // only one byte after it therefore yields two U+FFFD, one per byte, because the leftover
  // continuation byte is rejected on the next call.
  if (i + static_cast<std::size_t>(need) >= s.size()) return kReplacement;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Each following byte must have the form 10xxxxxx, and its low six bits are shifted in.
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = cp << 6 | (b & 0x3F);
  }
  // Rejects overlong forms, where the value is below the length's minimum (for example E0 80 80
  // decodes to 0, below 0x800). It also rejects values past U+10FFFF, which an F4 lead can reach,
  // and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  size = static_cast<std::size_t>(need) + 1;
  return cp;
}

// Encodes as UTF-8 in one to four bytes. Every caller passes values that came from decodeRune, so
// the input is always a scalar value or U+FFFD.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One entry per decodeRune step, so each invalid byte becomes its own U+FFFD entry.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) out.push_back(decodeRune(s, i, n));
  return out;
}

// unicode.IsSpace.
bool isSpace(char32_t c) {
  // The default branch covers the space separators U+2000 to U+200A.
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The XML 1.0 Char production. Other control characters, surrogates, U+FFFE and U+FFFF fall
// outside it and would make the document ill-formed.
bool inXMLRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Upper-cases ASCII letters only. All other bytes, including those inside multi-byte sequences,
// pass through unchanged, so the code-point count stays the same.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Text is laid out against the panel's right margin. DejaVu Sans Mono (bold
// as well) advances 0.602 em a character, so a width is a count of code
// points, the way escapeXML writes them; advances are in thousandths of a
// pixel and font sizes in hundredths, to stay in integer arithmetic.
constexpr int kRightEdge = 632;
// One character at size 22 advances 22 × 0.602 = 13.244 px.
constexpr std::int64_t kAdvanceMilliEm = 602;

// Counts exactly as escapeXML emits, one per decodeRune step, so a stray byte counts as one
// character.
std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n, ++count) decodeRune(s, i, n);
  return count;
}

// How many characters fit in `room` pixels at a font size.
std::size_t charsThatFit(int room, int size) {
  // Text that starts at or past the edge has no room and fits nothing.
  if (room <= 0 || size <= 0) return 0;
  // Floor of room / (0.602 × size). At x 40 and size 22 the room is 592 px, and 592000 / 13244
  // gives 44 characters.
  return static_cast<std::size_t>(std::int64_t{room} * 1000 / (kAdvanceMilliEm * size));
}

// The font-size attribute for `count` characters in `room` pixels: `size`
// itself when they fit, else the largest whole size at which they do, and
// for a text too long even at size 1 the largest size in hundredths, so
// that a text shrinks instead of being cut.
std::string fittedSize(std::size_t count, int room, int size) {
  if (count <= charsThatFit(room, size)) return std::to_string(size);
  const auto need = static_cast<std::int64_t>(count) * kAdvanceMilliEm;
  // Hundredths of a size, room × 100 / (count × 0.602), floored and at least 1. For example,
  // "AGENT UNAVAILABLE" has 17 characters in 592 px at size 62. Only 15 fit, so 59200000 / 10234
  // gives 5784 hundredths.
  const std::int64_t hundredths =
      std::max<std::int64_t>(1, std::int64_t{std::max(room, 0)} * 100'000 / need);
  // At 1 or above the hundredths are dropped, so 5784 is written as 57. Below 1, two decimals are
  // kept: 2000 characters in 622 px give 51 hundredths, written "0.51".
  if (hundredths >= 100) return std::to_string(hundredths / 100);
  return fmt::format("0.{:02}", hundredths);
}

// Every screen starts here with the fixed viewport and a full-panel background rect, and must end
// with close().
void open(std::string& b, std::string_view background) {
  b += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"1080\" "
       "viewBox=\"0 0 640 1080\"><rect width=\"640\" height=\"1080\" fill=\"";
  b += background;
  b += "\"/>";
}

void close(std::string& b) { b += "</svg>"; }

// The badges shared by every check that fails or simply passes.
const badgeValue kFail{"FAIL", kRed};
const badgeValue kOK{"OK", kGreen};

// A row of badges, laid out across the right part of the board.
void row(std::string& b, int y, std::string_view label, const std::vector<badgeValue>& badges) {
  // The row's dark strip spans x 8 to 632 and is 36 px high. The label is drawn at x 20 with its
  // baseline 27 px down.
  b += fmt::format("<rect x=\"8\" y=\"{}\" width=\"624\" height=\"36\" rx=\"3\" fill=\"#07131a\"/>",
                   y);
  text(b, 20, y + 27, 20, "#d0d0d0", label);
  // The badges share 324 px starting at x 296, with 8 px gaps. Two badges are 158 wide at x 296
  // and 462, three are 102 wide, and four are 75 wide. Integer division can leave a few pixels
  // unused at the right.
  const int k = static_cast<int>(badges.size());
  const int w = (324 - 8 * (k - 1)) / k;
  for (int i = 0; i < k; ++i) {
    badge(b, 296 + i * (w + 8), y, w, 36, badges[static_cast<std::size_t>(i)].Label,
          badges[static_cast<std::size_t>(i)].Colour);
  }
}

// An index past the end yields null, and each caller shows that as FAIL.
const reading* at(const std::vector<reading>& list, std::size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

std::string serialText(const agentStatus& st) {
  // A missing carrier block and a carrier with neither a valid serial nor an error both read
  // SERIAL NOT SET. Only a non-empty error makes it SERIAL FAIL.
  if (!st.Carrier) return "SERIAL NOT SET";
  if (st.Carrier->SerialValid) return "SN " + st.Carrier->Serial;
  return st.Carrier->Error.empty() ? "SERIAL NOT SET" : "SERIAL FAIL";
}

std::string clockText(base::Time now) {
  // Wall-clock time in the local time zone, formatted as HH:MM:SS.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

using controller = agentStatus::controller;

// The five NovaStar rows: one badge per controller, FAIL for a missing or
// unhealthy one.
template <class F>
std::vector<badgeValue> perController(const agentStatus& st, F f) {
  // Always yields exactly two badges, one per controller slot. A missing or unhealthy controller
  // gets FAIL without calling f, so f only ever sees healthy controllers.
  std::vector<badgeValue> out;
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= st.Controllers.size() || !st.Controllers[i].Healthy) {
      out.push_back(kFail);
    } else {
      out.push_back(f(st.Controllers[i]));
    }
  }
  return out;
}

}  // namespace

// Escapes the five markup characters, and writes tab, line feed and carriage return as character
// references. Raw line breaks therefore never reach the output. A code point outside the XML range
// becomes U+FFFD, and everything else is re-encoded unchanged.
std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    char32_t c = decodeRune(s, i, n);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    if (!inXMLRange(c)) c = kReplacement;
    appendRune(out, c);
  }
  return out;
}

std::string truncateText(std::string_view text, int n) {
  // Works on code points, so the limit never splits a multi-byte sequence.
  std::vector<char32_t> r = runes(text);
  std::size_t begin = 0;
  // Both ends are trimmed before counting, so "  padded  " fits a limit of 6 exactly.
  std::size_t end = r.size();
  while (begin < end && isSpace(r[begin])) ++begin;
  while (end > begin && isSpace(r[end - 1])) --end;
  const std::size_t count = end - begin;
  // A negative n acts as zero, which empties any text that is not blank.
  const std::size_t limit = n < 0 ? 0 : static_cast<std::size_t>(n);
  std::string out;
  if (count <= limit) {
    for (std::size_t i = begin; i < end; ++i) appendRune(out, r[i]);
    return out;
  }
  // Above 3, the ellipsis takes three of the n places: 45 characters at n 40 keep 37 and add
  // "...". At n 3 or less the text is cut to n with no ellipsis.
  const std::size_t keep = n > 3 ? limit - 3 : limit;
  for (std::size_t i = begin; i < begin + keep; ++i) appendRune(out, r[i]);
  if (n > 3) out += "...";
  return out;
}

void text(std::string& b, int x, int y, int size, std::string_view colour,
          std::string_view content) {
  // The size is fitted to the code-point count in the room between x and the right edge, so an
  // overlong text shrinks instead of running off the panel.
  b += fmt::format(
      "<text x=\"{}\" y=\"{}\" fill=\"{}\" font-family=\"{}\" font-size=\"{}\" "
      "font-weight=\"700\">",
      x, y, colour, kMono, fittedSize(codePoints(content), kRightEdge - x, size));
  b += escapeXML(content);
  b += "</text>";
}

void badge(std::string& b, int x, int y, int width, int height, std::string_view label,
           std::string_view colour) {
  // The label is centred on x + width/2, so only half of it lies right of the centre. The sizing
  // room is therefore twice the distance from the centre to the edge. A badge at 296 with width
  // 324 centres at 458, giving 348 px. That holds 34 characters at size 17, and a 35-character
  // label drops to size 16.
  b += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"3\" fill=\"{}\"/>"
      "<text x=\"{}\" y=\"{}\" fill=\"#ffffff\" font-family=\"{}\" font-size=\"{}\" "
      "font-weight=\"700\" text-anchor=\"middle\">{}</text>",
      x, y, width, height, colour, x + width / 2, y + 27, kMono,
      fittedSize(codePoints(label), 2 * (kRightEdge - (x + width / 2)), 17), label);
}

// Formatted to one decimal place; a missing or invalid reading shows FAIL.
badgeValue temperatureValue(const std::vector<reading>& list, std::size_t index) {
  const reading* r = at(list, index);
  if (r == nullptr || !r->Valid) return kFail;
  return {fmt::format("{:.1f}", r->Value), kGreen};
}

// Rounded to a whole number by the formatter, so 3.6 shows "4".
badgeValue readingValue(const std::vector<reading>& list, std::size_t index) {
  const reading* r = at(list, index);
  if (r == nullptr || !r->Valid) return kFail;
  return {fmt::format("{:.0f}", r->Value), kGreen};
}

badgeValue fanValue(const std::vector<reading>& list, std::size_t index, std::int64_t critical,
                    std::int64_t warning) {
  const reading* r = at(list, index);
  if (r == nullptr || !r->Valid) return kFail;
  std::string_view colour = kGreen;
  // Below critical is red, below warning is orange, otherwise green. With limits 200 and 500, a
  // reading of 150 is red, 499 is orange and 500 is green. With both limits at 0, a reading of 0
  // is green.
  if (r->Value < static_cast<double>(critical)) {
    colour = kRed;
  } else if (r->Value < static_cast<double>(warning)) {
    colour = kOrange;
  }
  return {fmt::format("{:.0f}", r->Value), colour};
}

badgeValue cpuTemperatureValue(bool valid, std::optional<double> value) {
  if (!valid || !value) return kFail;
  // The colour is chosen from the unrounded value while the label is rounded, so 79.99 shows
  // "80.0" but stays orange.
  std::string_view colour = *value >= 80 ? kRed : *value >= 70 ? kOrange : kGreen;
  return {fmt::format("{:.1f}", *value), colour};
}

badgeValue diskFreeValue(bool valid, std::optional<double> percent) {
  if (!valid || !percent) return kFail;
  // Less free space is worse. The unrounded value picks the colour, so 4.99 shows "5.0" in red and
  // 9.99 shows "10.0" in orange.
  std::string_view colour = *percent < 5 ? kRed : *percent < 10 ? kOrange : kGreen;
  return {fmt::format("{:.1f}", *percent), colour};
}

std::pair<badgeValue, badgeValue> networkValues(std::string_view ethernet, std::string_view wifi) {
  // Only when both addresses are empty do both badges fail. If either is set, an empty one shows
  // OFF in grey instead.
  if (ethernet.empty() && wifi.empty()) return {kFail, kFail};
  auto one = [](std::string_view addr) {
    return addr.empty() ? badgeValue{"OFF", kGrey} : badgeValue{std::string(addr), kGreen};
  };
  return {one(ethernet), one(wifi)};
}

// The document holds nothing but the background rect, so it fills the panel with one colour.
std::string renderField(std::string_view colour) {
  std::string b;
  open(b, colour);
  close(b);
  return b;
}

std::string_view agingCycleColour(std::int64_t unixSeconds) {
  // A 26-second cycle. Remainders 0 to 9 give the board (empty string), and 10 to 13, 14 to 17, 18
  // to 21 and 22 to 25 give the four colours in turn. The correction handles negative seconds,
  // whose remainder is negative. For example, 1000000024 leaves 10.
  std::int64_t r = unixSeconds % 26;
  if (r < 0) r += 26;
  if (r < 10) return "";
  if (r < 14) return "#ffffff";
  if (r < 18) return "#ff0000";
  if (r < 22) return "#00ff00";
  return "#0000ff";
}

std::string renderAgingInfo(int /*n*/, std::int64_t fanCritical, std::int64_t fanWarning,
                            std::string_view previewURI, std::string_view previewState,
                            const agentStatus& st, base::Time now) {
  std::string b;
  // Reserves space up front, because the board appends many elements plus the logo's data URI.
  b.reserve(16 * 1024);
  open(b, "#000000");
  b += "<image href=\"";
  b += logoDataURI();
  b += "\" x=\"14\" y=\"19\" width=\"124\" height=\"27\" preserveAspectRatio=\"xMinYMid meet\"/>";
  // The clock and serial are written directly rather than through text(), so they keep size 26
  // whatever their length.
  b += "<text x=\"320\" y=\"42\" fill=\"#d0d0d0\" font-family=\"DejaVu Sans Condensed,sans-serif\" "
       "font-size=\"26\" font-weight=\"700\" text-anchor=\"middle\">";
  b += clockText(now);
  b += "</text>";
  b += "<text x=\"622\" y=\"42\" fill=\"#d0d0d0\" font-family=\"DejaVu Sans Mono,monospace\" "
       "font-size=\"26\" font-weight=\"700\" text-anchor=\"end\">";
  // The serial comes from the status, so it is escaped before being inserted.
  b += escapeXML(serialText(st));
  b += "</text>";

  const auto& s = st.MC300.Sensors;
  // Rows are collected first and then drawn in this order, 47 px apart.
  std::vector<std::pair<std::string_view, std::vector<badgeValue>>> rows;
  rows.push_back({"SENDING", perController(st, [](const controller&) { return kOK; })});
  rows.push_back({"RECEIVING", perController(st, [](const controller& c) {
                    if (c.ReceivingCards.empty()) return kFail;
                    std::size_t healthy = 0;
                    for (const auto& card : c.ReceivingCards) healthy += card.Healthy ? 1 : 0;
                    return badgeValue{fmt::format("{}/{}", healthy, c.ReceivingCards.size()),
                                      healthy == c.ReceivingCards.size() ? kGreen : kRed};
                  })});
  rows.push_back({"MODULES", perController(st, [](const controller& c) {
                    if (!c.Modules) return kFail;
                    const auto& m = *c.Modules;
                    return badgeValue{fmt::format("{}/{}", m.Present, m.Total),
                                      m.Complete && m.Present == m.Total ? kGreen : kRed};
                  })});
  rows.push_back({"BRIGHTNESS %", perController(st, [](const controller& c) {
                    if (!c.BrightnessGlobal) return kFail;
                    // Converts raw brightness (0 to 255) to a percentage rounded to the nearest
                    // whole number. 255 gives (25500 + 127) / 255 = 100, and 128 gives 50.
                    return badgeValue{fmt::format("{}", (*c.BrightnessGlobal * 100 + 127) / 255),
                                      kGreen};
                  })});
  rows.push_back({"LIGHT SENSOR", perController(st, [](const controller& c) {
                    if (!c.AmbientLightLux) return kFail;
                    return badgeValue{fmt::format("{}", *c.AmbientLightLux), kGreen};
                  })});
  rows.push_back({"MC30", {st.MC300.Healthy ? kOK : kFail}});
  // Front and back take alternating sensor indices: 2, 4 and 6 at the front, 3, 5 and 7 at the
  // back. Index 0 is shown in the internal row.
  rows.push_back({"TEMP FRONT",
                  {temperatureValue(s.TemperatureC, 2), temperatureValue(s.TemperatureC, 4),
                   temperatureValue(s.TemperatureC, 6)}});
  rows.push_back({"TEMP BACK",
                  {temperatureValue(s.TemperatureC, 3), temperatureValue(s.TemperatureC, 5),
                   temperatureValue(s.TemperatureC, 7)}});
  {
    badgeValue humidity = kFail;
    if (const reading* h = at(s.HumidityPct, 0); h != nullptr && h->Valid) {
      humidity = {fmt::format("{:.0f}", h->Value), kGreen};
    }
    rows.push_back({"INT TEMP + HUM", {temperatureValue(s.TemperatureC, 0), humidity}});
  }
  // Without a relay block both badges fail. With one, a true flag shows ON in green and a false
  // flag shows OFF in orange.
  if (s.Relays) {
    auto onOff = [](bool on) { return on ? badgeValue{"ON", kGreen} : badgeValue{"OFF", kOrange}; };
    rows.push_back({"RELAY HEAT + POWER", {onOff(s.Relays->Heater), onOff(s.Relays->Power)}});
  } else {
    rows.push_back({"RELAY HEAT + POWER", {kFail, kFail}});
  }
  {
    badgeValue door = kFail;
    if (const reading* d = at(s.DoorOpen, 0); d != nullptr && d->Valid) {
      // Any non-zero door reading counts as OPEN.
      door = d->Value == 0 ? badgeValue{"CLOSED", kGreen} : badgeValue{"OPEN", kOrange};
    }
    rows.push_back({"DOOR", {door}});
  }
  rows.push_back({"FANS",
                  {fanValue(s.FanRPM, 0, fanCritical, fanWarning),
                   fanValue(s.FanRPM, 1, fanCritical, fanWarning)}});
  {
    badgeValue vibration = kFail;
    if (const reading* v = at(s.Vibration, 0); v != nullptr && v->Valid) {
      vibration = v->Value == 0 ? badgeValue{"OFF", kGreen} : badgeValue{"ON", kOrange};
    }
    rows.push_back(
        {"VIBR + SMOKE + RAIN", {vibration, readingValue(s.Smoke, 0), readingValue(s.Rain, 0)}});
  }
  {
    std::vector<badgeValue> relays;
    // One badge per reported relay, so the badge widths follow the relay count. An unhealthy board
    // turns every entry into FAIL.
    for (bool on : st.RelayBoard.Relays) {
      // An energised relay shows OFF: it cuts the output it switches.
      relays.push_back(!st.RelayBoard.Healthy ? kFail
                       : on                   ? badgeValue{"OFF", kOrange}
                                              : badgeValue{"ON", kGreen});
    }
    rows.push_back({"RELAY BOARD", relays});
  }
  {
    auto [eth, wifi] = networkValues(st.Ethernet, st.WiFi);
    rows.push_back({"ETH / WIFI", {eth, wifi}});
  }
  rows.push_back({"CPU TEMP + DISK %",
                  {cpuTemperatureValue(st.System.Valid, st.System.CPUTemperatureC),
                   diskFreeValue(st.Disk.Valid, st.Disk.FreePercent)}});
  {
    badgeValue cam = kFail;
    // The preview state is consulted only for a camera that is enabled and present; otherwise the
    // badge fails whatever the preview says. The agent badge is always OK.
    if (st.Camera.Enabled && st.Camera.Present) {
      cam = previewState == "OK"     ? kOK
            : previewState == "WAIT" ? badgeValue{"WAIT", kOrange}
                                     : kFail;
    }
    rows.push_back({"AGENT / PLAYER / CAM", {kOK, st.PlayerHealthy ? kOK : kFail, cam}});
  }

  // Seventeen rows from y 62 in 47 px steps put the last strip at 814. It ends at 850, clear of
  // the preview frame that starts at 892.
  int y = 62;
  for (const auto& [label, badges] : rows) {
    row(b, y, label, badges);
    y += 47;
  }
  if (!previewURI.empty()) {
    // A grey frame 2 px wider on each side surrounds a 320x180 image, which is cropped to fill its
    // box (slice).
    b += "<rect x=\"158\" y=\"892\" width=\"324\" height=\"184\" fill=\"#30363d\"/>";
    b += "<image href=\"";
    b += previewURI;
    b += "\" x=\"160\" y=\"894\" width=\"320\" height=\"180\" "
         "preserveAspectRatio=\"xMidYMid slice\"/>";
  }
  close(b);
  return b;
}

std::string renderTest(const testStatus& st) {
  std::string title;
  std::string_view colour;
  if (st.Running) {
    title = "TEST RUNNING";
    colour = "#ffd33d";
  } else {
    title = st.Result;
    // Any other result, including an empty one, is drawn in red.
    colour = st.Result == "PASS"                  ? "#56d364"
             : st.Result == "PASS_WITH_OVERRIDES" ? "#f0b429"
                                                  : "#ff4d4d";
  }
  // The photo covers x 310 to 630 from y 895 down; while it is shown, rows
  // end above it and the error line ends short of it.
  const bool photo = st.Running && !st.PreviewURI.empty();
  constexpr int kPhotoLeft = 310;
  constexpr int kPhotoTop = 895;
  constexpr int kGap = 8;
  // A row's 40 px line reaches 10 px below its baseline.
  const int last_row_y = photo ? kPhotoTop - 10 : 1010;
  // Rows are 40 px apart from y 130. With limit 1010 there is room for 23 rows (baselines 130 to
  // 1010). With the photo the limit is 885, which allows 19 rows (130 to 850). Later rows are
  // skipped.
  std::string b;
  open(b, "#080b10");
  text(b, 10, 50, 34, colour, title);
  text(b, 10, 91, 19, "#ffffff", upper(st.Prompt));
  int y = 130;
  for (const testRow& r : st.Rows) {
    if (y > last_row_y) break;
    // An empty state is shown as PENDING in grey.
    const std::string state = r.State.empty() ? "PENDING" : r.State;
    const std::string_view state_colour = state == "PASS" || state == "OK" ? "#56d364"
                                          : state == "FAIL"                ? "#ff4d4d"
                                          : state == "ACTIVE"              ? "#ffd33d"
                                          : state == "SKIPPED"             ? "#c56a00"
                                                                           : "#8b949e";
    text(b, 10, y, 20, "#d8dee9", upper(r.Label));
    text(b, 188, y, 18, state_colour, state);
    // The detail is cut to 40 code points, ending in "..." when it is longer.
    text(b, 288, y, 13, "#8b949e", truncateText(r.Detail, 40));
    y += 40;
  }
  if (!st.Error.empty()) {
    // The error line ends at the right edge, or 8 px before the photo. 622 px hold 73 characters
    // at size 14, so a 100-character error becomes 70 plus "...". Beside the photo, 292 px hold
    // 34, giving 31 plus "...". The cap of 78 applies in either case.
    const int room = (photo ? kPhotoLeft - kGap : kRightEdge) - 10;
    const auto fit = static_cast<int>(std::min<std::size_t>(78, charsThatFit(room, 14)));
    text(b, 10, 1048, 14, "#ff7b72", truncateText(st.Error, fit));
  }
  // The photo is drawn only while running with a preview URI. It is scaled to fit whole (meet),
  // and its URI is escaped.
  if (photo) {
    b += "<image href=\"";
    b += escapeXML(st.PreviewURI);
    b += fmt::format("\" x=\"{}\" y=\"{}\" width=\"320\" height=\"180\" "
                     "preserveAspectRatio=\"xMidYMid meet\"/>",
                     kPhotoLeft, kPhotoTop);
  }
  close(b);
  return b;
}

namespace {

// Re-encodes the code points in [begin, end) as UTF-8.
std::string encode(const std::vector<char32_t>& r, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) appendRune(out, r[i]);
  return out;
}

// Breaks a text into lines of at most `width` characters, at white space
// where there is some within reach, else inside a word. When more than
// `most` lines would be needed, the last one shown ends with "...".
std::vector<std::string> wrapText(std::string_view text, std::size_t width, std::size_t most) {
  // A text that already fits is returned as it is, without trimming.
  if (codePoints(text) <= width) return {std::string(text)};
  const std::vector<char32_t> r = runes(text);
  std::vector<std::string> lines;
  std::size_t p = 0;
  // Each pass skips leading white space and then takes up to width code points, until most lines
  // exist or the text runs out.
  while (p < r.size() && lines.size() < most) {
    while (p < r.size() && isSpace(r[p])) ++p;
    if (p == r.size()) break;
    // On the last allowed line, a remainder longer than a line goes through truncateText. That
    // trims it and ends it with "..." within the width. For example, 400 repetitions of "word "
    // end with eight words, then "w", then "...".
    if (lines.size() + 1 == most && r.size() - p > width) {
      lines.push_back(truncateText(encode(r, p, r.size()), static_cast<int>(width)));
      break;
    }
    std::size_t end = std::min(r.size(), p + width);
    std::size_t next = end;
    if (end < r.size()) {
      // Searches back from the first character past the window, so white space exactly there
      // breaks at full width. If no white space follows the line's first character, the word is
      // split at width and the next line continues mid-word.
      std::size_t cut = end;
      while (cut > p && !isSpace(r[cut])) --cut;
      if (cut > p) end = next = cut;
    }
    while (end > p && isSpace(r[end - 1])) --end;
    // Trailing white space before the break has just been dropped. p resumes at the break, and the
    // next pass skips its white space.
    lines.push_back(encode(r, p, end));
    p = next;
  }
  return lines;
}

}  // namespace

std::string renderMessage(std::string_view title, std::string_view headline,
                          std::string_view detail, std::string_view colour) {
  // The detail's lines step 30 px from y 330, down to the last one whose
  // descenders (0.236 em) stay on the panel.
  constexpr int kDetailY = 330;
  constexpr int kLineStep = 30;
  // 22 × 0.236 = 5.192 floors to 5, so the last baseline may be at 1075. (1075 − 330) / 30 + 1
  // gives 25 lines, the last at y 1050.
  constexpr int kLastLineY = 1080 - 22 * 236 / 1000;
  constexpr std::size_t kMostLines = (kLastLineY - kDetailY) / kLineStep + 1;
  std::string b;
  open(b, "#080b10");
  text(b, 40, 100, 40, colour, title);
  text(b, 40, 260, 62, "#ffffff", headline);
  int y = kDetailY;
  // 592 px at size 22 hold 44 characters per line.
  for (const std::string& line : wrapText(detail, charsThatFit(kRightEdge - 40, 22), kMostLines)) {
    text(b, 40, y, 22, "#8b949e", line);
    y += kLineStep;
  }
  close(b);
  return b;
}

}  // namespace pylar::modes
