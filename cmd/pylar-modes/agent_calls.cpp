// The service's calls to the agent's loopback API.
#include <utility>

#include "internal/base/json.h"
#include "internal/base/quote.h"

#include "cmd/pylar-modes/app.h"

namespace pylar::modes {

// Any HTTP status comes back as an answer; only a failed exchange is an error.
base::Result<agentAnswer> app::getStatus() const { return client.Do({.Path = "/status"}); }

base::Result<agentStatus> app::readStatus() const {
  auto answer = getStatus();
  if (!answer) return base::Fail(answer.error());
  // Only 200 counts: a 503 fails with "agent status returned 503 Service Unavailable".
  if (!answer->OK()) return base::Fail(base::Errorf("agent status returned {}", answer->StatusLine));
  return decodeAgentStatus(answer->Body);
}

base::Result<testStatus> app::fetchTest() const {
  auto answer = client.Do({.Path = "/manufacturing-test"});
  if (!answer) return base::Fail(answer.error());
  // A non-200 answer fails with its status line, such as "HTTP 404 Not Found".
  if (!answer->OK()) return base::Fail(base::Errorf("HTTP {}", answer->StatusLine));
  return decodeTestStatus(answer->Body);
}

// The answer and any error are dropped; the caller learns nothing of the outcome.
void app::postLease(bool door) {
  (void)client.Do({.Method = "POST",
                   .Path = "/aging/relay-board",
                   .Body = door ? "{\"door_open\":true}" : "{\"door_open\":false}",
                   .ContentType = "application/json",
                   .WithToken = true});
}

void app::renewAgingRelays(bool door) { askLease({.doorOpen = door}); }

void app::refreshAgingRelayLease() {
  auto st = readStatus();
  // A status that cannot be read counts as a closed door.
  askLease({.doorOpen = st.has_value() && doorOpen(*st), .onlyWhileAging = true});
}

void app::askLease(leaseAsk ask) {
  {
    std::lock_guard lock(agingRelayRequestMu);
    // At most one send is in flight; an ask arriving meanwhile replaces any earlier waiting one,
    // so only the newest waiting ask is sent.
    if (leaseInFlight) {
      leaseNext = ask;
      return;
    }
    leaseInFlight = true;
  }
  sendLeases(ask);
}

void app::sendLeases(leaseAsk ask) {
  // The mode is read just before sending: a refresh that read the status
  // before the service left aging must not send "open" after the "closed"
  // that leaving sent.
  postLease(ask.doorOpen && (!ask.onlyWhileAging || currentMode().Mode == kAging));
  std::optional<leaseAsk> next;
  {
    std::lock_guard lock(agingRelayRequestMu);
    // Taking the waiting ask and clearing leaseInFlight under one lock means an ask cannot slip in
    // between the check and the flag and be left unsent.
    next = std::exchange(leaseNext, std::nullopt);
    if (!next) {
      leaseInFlight = false;
      return;
    }
  }
  // The next send runs through spawn, so this caller returns; sends keep chaining until nothing is
  // waiting.
  spawn([this, n = *next] { sendLeases(n); });
}

void app::submitSerial(const std::string& serial) {
  // A serial sent outside the testing mode is dropped without a log line.
  if (currentMode().Mode != kTesting) return;
  std::string body = "{\"serial\":";
  // AppendString writes serial as a quoted, escaped JSON string.
  base::json::AppendString(body, serial);
  body += "}";
  auto answer = client.Do({.Method = "POST",
                           .Path = "/manufacturing-test/serial",
                           .Body = body,
                           .ContentType = "application/json",
                           .WithToken = true});
  if (!answer) {
    log.Printf("serial {} rejected: {}", serial, answer.error().Message());
    return;
  }
  if (answer->Success()) {
    log.Printf("serial {} stored and verified", serial);
    return;
  }
  log.Printf("serial {} rejected: {} {}", serial, answer->StatusLine,
             base::TrimSpace(quotedBody(answer->Body)));
}

}  // namespace pylar::modes
