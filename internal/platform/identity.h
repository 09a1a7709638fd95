// The device's platform identity and the file that keeps it.
//
// The identity file (JSON, indented by two spaces, one trailing newline):
//
//   {"installation_id": ..., "device_id": ..., "token": ..., "mqtt": {...}}
//
// installation_id is always written, device_id and token when not empty,
// mqtt when an MQTT identity exists (then all five of its members). The
// file holds the device token and the MQTT password: it has mode 0600, its
// directory is created with mode 0700, and neither it nor its values are
// ever logged or put into an error text.
//
// Writers (EnsureIdentity only) take a process-wide mutex and an advisory
// lock on the companion file "<path>.lock" (mode 0600, never deleted), and
// replace the file by a rename after synchronising it to disk, so that a
// power loss leaves the old or the new identity and never a torn one.
// Readers (ReadIdentity) take no lock and rely on the rename.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/platform/provision.h"

namespace pylar::platform {

// The limit start-up puts on EnsureIdentity: a platform that does not
// answer delays the agent's start by at most this much.
inline constexpr base::Duration kProvisionTimeout = std::chrono::seconds(3);

struct Identity {
  std::string InstallationID;
  std::string DeviceID;
  std::string Token;
  std::optional<MQTTIdentity> MQTT;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Judges whether the caller can use an identity (the MQTT transport: its
// device id in the topics); an error says why not.
using IdentityCheck = std::function<base::Status(const Identity&)>;

// Makes sure a complete identity exists and returns it.
//
// Under both locks: loads the file; a verified serial (when not empty) must
// equal a stored installation id; a missing installation id becomes the
// verified serial or a new random version-4 UUID and is saved before any
// request. A stored device id and token (plus an MQTT identity when
// mqtt_required) are returned without a request; otherwise the device is
// provisioned at provision_url with bootstrap_token (see provision.h) and
// the answer is saved.
//
// With `usable` set, a stored identity it refuses counts as incomplete
// (logged on `log` with the reason), and a provisioned one it refuses is a
// failed provisioning ("unusable provisioning response: ...") that is not
// saved: an answer the agent cannot start with must not stay in the file
// and stop every later start. `usable` puts no secret into its reasons.
//
// Temporary files of the identity ("<path>.tmp-*") left by a process that
// was killed before its rename are removed, under both locks, before the
// file is read.
//
// `client` none means the default ProvisionClient. ctx bounds the wait for
// the lock and the request. Errors carry the texts of the failing step;
// the bootstrap token and the device token never appear in them. A failure
// leaves the file as it was, except that a new installation id may already
// be stored.
base::Result<Identity> EnsureIdentity(const base::Context& ctx, const std::string& provision_url,
                                      const std::string& bootstrap_token,
                                      const std::string& identity_path,
                                      const std::string& verified_serial, bool mqtt_required,
                                      std::optional<ProvisionClient> client = std::nullopt,
                                      const IdentityCheck& usable = {},
                                      const base::Logger& log = {});

// Reads the identity file without any lock. A missing file, or one that
// holds only white space, gives an empty identity. Errors: "read platform
// identity: ...", "decode platform identity: ...".
base::Result<Identity> ReadIdentity(const std::string& identity_path);

// The identity file's content for `id`.
std::string EncodeIdentity(const Identity& id);

// Parses an identity file's content; unknown members are ignored. The error
// names the position or member that failed, never a value.
base::Result<Identity> DecodeIdentity(std::string_view text);

// A random version-4 UUID in lower-case hexadecimal groups of 8-4-4-4-12
// ("generate installation id: ..." when the random source fails).
base::Result<std::string> NewUUID();

}  // namespace pylar::platform
