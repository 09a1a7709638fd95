/*
 * Builds the batch envelope as one string. BatchHead writes everything up to the opening bracket
 * of the messages array. EncodeBatchOf appends already-encoded messages separated by commas and
 * closes the array and object, while EncodeBatch encodes each Message first. FormatRFC3339NanoUTC
 * supplies sent_at.
 */
#include "internal/platform/batch.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace pylar::platform {

std::string FormatRFC3339NanoUTC(base::Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;  // nanoseconds, never negative after floor
  const hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(since_midnight)};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    // Trailing zeros are dropped, so 500000000 ns becomes .5. Because ns is nonzero, at least one
    // digit stays.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string BatchHead(base::Time sent_at) {
  // Doubled braces are fmt's escape for a literal brace.
  std::string head = fmt::format("{{\"schema_version\":{},\"profile\":", kBatchSchemaVersion);
  base::json::AppendString(head, kBatchProfile);
  head += ",\"sent_at\":";
  base::json::AppendString(head, FormatRFC3339NanoUTC(sent_at));
  head += ",\"messages\":[";
  return head;
}

std::string EncodeBatchOf(const std::vector<std::string>& encoded, base::Time sent_at) {
  std::string out = BatchHead(sent_at);
  // The reserve covers the closing ]} and one comma per message, which is one byte more than
  // needed.
  std::size_t size = out.size() + 2;
  for (const auto& e : encoded) size += e.size() + 1;
  out.reserve(size);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) out += ',';
    out += encoded[i];
  }
  out += "]}";
  return out;
}

std::string EncodeBatch(const std::vector<Message>& messages, base::Time sent_at) {
  std::vector<std::string> encoded;
  encoded.reserve(messages.size());
  for (const auto& m : messages) encoded.push_back(EncodeMessage(m));
  return EncodeBatchOf(encoded, sent_at);
}

}  // namespace pylar::platform
