#include "internal/mqtttransport/ledger.h"

namespace pylar::mqtttransport {

void Ledger::Connected() {
  ++connection_;
  // What the library holds it sends again by itself on this connection.
  std::erase_if(messages_, [](const auto& e) { return !e.second.pending; });
  std::erase_if(reports_, [](const auto& e) { return !e.second.pending; });
}

void Ledger::Took(Copy& c, int mid) {
  c.mid = mid;
  c.pending = true;
  c.connection = connection_;
}

// Only the acknowledgement of the latest copy: an earlier one says nothing
// of a copy still on its way.
void Ledger::Acked(Copy& c, int mid, Clock::time_point at) {
  if (c.mid != mid) return;
  c.pending = false;
  c.connection = connection_;
  c.acknowledged = at;
}

void Ledger::Taken(int mid, std::span<const std::uint64_t> seqs, const std::string& report) {
  for (auto seq : seqs) Took(messages_[seq], mid);
  if (!report.empty()) Took(reports_[report], mid);
}

void Ledger::Acknowledged(int mid, std::span<const std::uint64_t> seqs, const std::string& report,
                          Clock::time_point at) {
  for (auto seq : seqs) {
    if (auto it = messages_.find(seq); it != messages_.end()) Acked(it->second, mid, at);
  }
  if (report.empty()) return;
  if (auto it = reports_.find(report); it != reports_.end()) Acked(it->second, mid, at);
}

void Ledger::Persisted(std::uint64_t through) {
  messages_.erase(messages_.begin(), messages_.upper_bound(through));
}

void Ledger::Refused() { messages_.clear(); }

void Ledger::ForgetReport(const std::string& id) { reports_.erase(id); }

bool Ledger::Counts(const Copy& c, Clock::time_point now) const {
  return c.pending || (c.connection == connection_ && now - c.acknowledged < ack_timeout_);
}

bool Ledger::Carries(std::span<const std::uint64_t> seqs, Clock::time_point now) const {
  if (messages_.empty()) return false;
  for (auto seq : seqs) {
    if (auto it = messages_.find(seq); it != messages_.end() && Counts(it->second, now)) return true;
  }
  return false;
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
