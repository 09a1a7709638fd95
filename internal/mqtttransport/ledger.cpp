/*
 * Records each copy in one of two maps, messages_ by sequence number and reports_ by operation id.
 * Took marks a copy pending, and Acked ends the pending state and sets its until. The query
 * methods read the maps back through Counts. Persisted and Answered pass every remaining copy
 * through Reset, so the doubling in Window starts again from the first copy.
 */
#include "internal/mqtttransport/ledger.h"

#include <algorithm>

namespace pylar::mqtttransport {

void Ledger::Connected() {
  // Copies the broker took on earlier connections stay for their count of
  // copies, and no longer count (Counts); what the library holds it sends
  // again by itself on this connection.
  ++connection_;
}

// Overwriting mid means Acked accepts only the latest publication's acknowledgement; copies grows
// with each taking until Reset clears it.
void Ledger::Took(Copy& c, int mid) {
  c.mid = mid;
  c.pending = true;
  c.connection = connection_;
  ++c.copies;
}

// Only the acknowledgement of the latest copy: an earlier one says nothing
// of a copy still on its way.
void Ledger::Acked(Copy& c, int mid, Clock::time_point at) {
  if (c.mid != mid || !c.pending) return;
  c.pending = false;
  c.connection = connection_;
  const base::Duration window = Window(c.copies);
  // Clamps rather than overflowing: when the window exceeds max() - at, until becomes max() and
  // the copy counts for as long as its connection stays current.
  c.until = window >= Clock::time_point::max() - at ? Clock::time_point::max() : at + window;
}

void Ledger::Reset(Copy& c, Clock::time_point at) const {
  c.copies = 0;
  // A pending copy keeps its until, which Counts ignores while pending. A copy the broker took
  // counts at most one ack_timeout_ past the answer: until t0+24s, answered at t0+10s with a 3 s
  // time-out, becomes t0+13s.
  if (!c.pending) c.until = std::min(c.until, at + ack_timeout_);
}

base::Duration Ledger::Window(int n) const {
  if (n <= 1) return ack_timeout_;
  const base::Duration cap = std::max(kMaxCopyWait, ack_timeout_);
  base::Duration d = ack_timeout_;
  // Doubles once per copy after the first, stopping at cap: with 3 s and n = 4, this gives 3, 6,
  // 12, 24 s. Testing d > cap / 2 before doubling keeps d * 2 from passing cap.
  for (int i = 1; i < n && d < cap; ++i) d = d > cap / 2 ? cap : d * 2;
  return base::Jitter(std::min(d, cap), random_);
}

void Ledger::Taken(int mid, std::span<const std::uint64_t> seqs, const std::string& report) {
  // operator[] creates a record for a sequence never taken before.
  for (auto seq : seqs) Took(messages_[seq], mid);
  if (!report.empty()) Took(reports_[report], mid);
}

void Ledger::Acknowledged(int mid, std::span<const std::uint64_t> seqs, const std::string& report,
                          Clock::time_point at) {
  for (auto seq : seqs) {
    // Sequences already erased by Persisted, Refused or ForgetBelow are ignored.
    if (auto it = messages_.find(seq); it != messages_.end()) Acked(it->second, mid, at);
  }
  if (report.empty()) return;
  if (auto it = reports_.find(report); it != reports_.end()) Acked(it->second, mid, at);
}

void Ledger::Persisted(std::uint64_t through, Clock::time_point at) {
  // upper_bound erases every sequence up to and including through: through = 2 drops 1 and 2 but
  // keeps 3.
  messages_.erase(messages_.begin(), messages_.upper_bound(through));
  Answered(at);
}

void Ledger::Answered(Clock::time_point at) {
  for (auto& [seq, c] : messages_) Reset(c, at);
  for (auto& [id, c] : reports_) Reset(c, at);
}

void Ledger::Refused() { messages_.clear(); }

void Ledger::ForgetReport(const std::string& id) { reports_.erase(id); }

void Ledger::ForgetBelow(std::uint64_t seq) {
  // lower_bound keeps seq itself: ForgetBelow(101) drops 1 to 100.
  messages_.erase(messages_.begin(), messages_.lower_bound(seq));
}

bool Ledger::Counts(const Copy& c, Clock::time_point now) const {
  return c.pending || (c.connection == connection_ && now < c.until);
}

bool Ledger::Carries(std::span<const std::uint64_t> seqs, Clock::time_point now) const {
  return CarriedUntil(seqs, now).has_value();
}

std::optional<Ledger::Clock::time_point> Ledger::CarriedUntil(std::span<const std::uint64_t> seqs,
                                                              Clock::time_point now) const {
  if (messages_.empty()) return std::nullopt;
  std::optional<Clock::time_point> until;
  for (auto seq : seqs) {
    auto it = messages_.find(seq);
    if (it == messages_.end() || !Counts(it->second, now)) continue;
    // A pending copy stands for max(). The latest end across the batch wins, so one counting
    // message holds the whole batch back.
    const auto end = it->second.pending ? Clock::time_point::max() : it->second.until;
    until = std::max(until.value_or(end), end);
  }
  return until;
}

bool Ledger::CarriesReport(const std::string& id, Clock::time_point now) const {
  auto it = reports_.find(id);
  return it != reports_.end() && Counts(it->second, now);
}

bool Ledger::ReportInFlight(const std::string& id) const {
  auto it = reports_.find(id);
  return it != reports_.end() && it->second.pending;
}

}  // namespace pylar::mqtttransport
