// What the connections carried toward the platform: the latest copy of each
// uplink message (by sequence number) and of each result report (by
// operation id), so that a publication adds a copy only where the platform
// may be without one.
//
// A copy counts, and a publication of it again would be one too many,
// while the library holds it unacknowledged by the broker (it sends it
// again by itself at the next connection, so a dead connection gets no
// more), and for the acknowledgement time-out after the broker took it on
// the connection up (the platform's answer may be on its way). After that,
// or on another connection, it no longer counts: the platform did not
// answer, so it may have lost it, and the next try publishes it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "internal/base/duration.h"

namespace pylar::mqtttransport {

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ledger(base::Duration ack_timeout) : ack_timeout_(ack_timeout) {}

  // A connection is up: what the broker took on earlier ones no longer
  // counts.
  void Connected();

  // The library took publication `mid`, with these messages or the report
  // of `report` (empty: none).
  void Taken(int mid, std::span<const std::uint64_t> seqs, const std::string& report);
  // The broker acknowledged publication `mid` at `at`, on the connection up.
  void Acknowledged(int mid, std::span<const std::uint64_t> seqs, const std::string& report,
                    Clock::time_point at);

  // The platform holds every message through `through`.
  void Persisted(std::uint64_t through);
  // The platform refused what it was sent: every message may go again.
  void Refused();
  // The report of `id` needs no more copies, or is forgotten.
  void ForgetReport(const std::string& id);

  // Whether one of the messages has a copy that counts: the batch is then
  // not published, neither whole nor in part.
  bool Carries(std::span<const std::uint64_t> seqs, Clock::time_point now) const;
  bool CarriesReport(const std::string& id, Clock::time_point now) const;
  // Whether the library holds a copy of the report that the broker has
  // not acknowledged.
  bool ReportInFlight(const std::string& id) const;

 private:
  struct Copy {
    int mid = 0;
    bool pending = false;
    std::uint64_t connection = 0;  // the one that carried it to the broker
    Clock::time_point acknowledged{};
  };

  bool Counts(const Copy& c, Clock::time_point now) const;
  void Took(Copy& c, int mid);
  void Acked(Copy& c, int mid, Clock::time_point at);

  base::Duration ack_timeout_;
  // The connection up or last up, counted from 1.
  std::uint64_t connection_ = 0;
  std::map<std::uint64_t, Copy> messages_;
  std::map<std::string, Copy> reports_;
};

}  // namespace pylar::mqtttransport
