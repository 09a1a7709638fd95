#include "internal/platform/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/base/atomic_file.h"
#include "internal/base/bounded_file.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"

namespace pylar::platform {
namespace {

using base::Errorf;
using base::Fail;
using Json = nlohmann::json;

constexpr auto kLockRetry = std::chrono::milliseconds(50);

base::Status RandomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(base::FromErrno(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

base::Result<std::string> StringField(const Json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(Errorf("member {} is not a string", base::Quote(name)));
  }
  return it->get<std::string>();
}

// The process-wide half of the writers' lock.
std::mutex& IdentityMutex() {
  static std::mutex mu;
  return mu;
}

// Both locks of the identity file, released in reverse order.
class IdentityLock {
 public:
  IdentityLock() = default;
  IdentityLock(std::unique_lock<std::mutex> mu, int fd) : mu_(std::move(mu)), fd_(fd) {}
  IdentityLock(IdentityLock&& o) noexcept : mu_(std::move(o.mu_)), fd_(std::exchange(o.fd_, -1)) {}
  IdentityLock& operator=(IdentityLock&&) = delete;
  ~IdentityLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  std::unique_lock<std::mutex> mu_;
  int fd_ = -1;
};

base::Result<IdentityLock> LockIdentityFile(const base::Context& ctx, const std::string& path) {
  std::unique_lock mu(IdentityMutex());
  if (auto made = base::MkdirAll(base::DirOf(path), 0700); !made) {
    return Fail(made.error().Wrap("create platform identity directory"));
  }
  const std::string lock_path = path + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(
        base::PathErrorFromErrno("open", lock_path, errno).Wrap("open platform identity lock"));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return IdentityLock(std::move(mu), fd);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(base::PathErrorFromErrno("flock", lock_path, err).Wrap("lock platform identity"));
    }
    if (!ctx.SleepFor(kLockRetry)) {
      ::close(fd);
      return Fail(ctx.Err().value_or(base::Canceled()));
    }
  }
}

base::Result<Identity> LoadIdentity(const std::string& path) {
  // A FIFO or a device in its place must not hold start-up.
  auto text = base::ReadBoundedFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return Identity{};
    return Fail(text.error().Wrap("read platform identity"));
  }
  if (base::TrimSpace(*text).empty()) return Identity{};
  auto id = DecodeIdentity(*text);
  if (!id) return Fail(id.error().Wrap("decode platform identity"));
  return id;
}

// The step that failed, in the words of the identity file.
base::Error SaveError(const base::Error& err) {
  const auto* pe = err.As<base::PathError>();
  if (pe == nullptr) return err.Wrap("write platform identity");
  const std::string& op = pe->Op();
  if (op == "open") return err.Wrap("create temporary platform identity");
  if (op == "chmod") return err.Wrap("secure temporary platform identity");
  if (op == "write") return err.Wrap("write platform identity");
  if (op == "sync") return err.Wrap("sync platform identity");
  if (op == "close") return err.Wrap("close platform identity");
  if (op == "rename") return err.Wrap("commit platform identity");
  return err.Wrap("write platform identity");
}

base::Status SaveIdentity(const std::string& path, const Identity& id, const base::Logger& log) {
  if (auto made = base::MkdirAll(base::DirOf(path), 0700); !made) {
    return Fail(made.error().Wrap("create platform identity directory"));
  }
  const std::string data = EncodeIdentity(id);
  unsigned char suffix[8];
  if (auto random = RandomBytes(suffix, sizeof suffix); !random) {
    return Fail(random.error().Wrap("create temporary platform identity"));
  }
  const std::string temp_suffix =
      fmt::format(".tmp-{:02x}", fmt::join(suffix, suffix + sizeof suffix, ""));
  // Synchronised before and after the rename: the file holds the device's
  // only credentials, and a torn or lost copy would strand the device.
  auto written = base::WriteFileAtomic(
      path, data, {.mode = 0600, .sync = true, .temp_suffix = temp_suffix, .log = &log});
  if (!written) return Fail(SaveError(written.error()));
  return {};
}

// Under the writers' lock no temporary file of ours is being written: any
// one there was left by a process killed before its rename, and holds the
// secrets of the identity it was to commit.
void RemoveLeftoverTemps(const std::string& path) {
  const std::string dir = base::DirOf(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // the read or write that follows reports it
  std::vector<std::string> left;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (e->d_type != DT_DIR && name.size() > prefix.size() && name.starts_with(prefix)) {
      left.emplace_back(name);
    }
  }
  ::closedir(d);
  // Best effort: one that stays is removed at the next call.
  for (const auto& name : left) (void)::unlink((dir + "/" + name).c_str());
}

base::Result<Identity> EnsureIdentityLocked(const base::Context& ctx,
                                            const std::string& provision_url,
                                            const std::string& bootstrap_token,
                                            const std::string& path,
                                            const std::string& verified_serial, bool mqtt_required,
                                            const ProvisionClient& client,
                                            const IdentityCheck& usable, const base::Logger& log) {
  RemoveLeftoverTemps(path);
  auto loaded = LoadIdentity(path);
  if (!loaded) return Fail(loaded.error());
  Identity id = std::move(*loaded);

  if (!verified_serial.empty() && !id.InstallationID.empty() &&
      id.InstallationID != verified_serial) {
    return Fail(Errorf("stored installation_id {} does not match verified serial {}",
                       base::Quote(id.InstallationID), base::Quote(verified_serial)));
  }
  if (id.InstallationID.empty()) {
    if (!verified_serial.empty()) {
      id.InstallationID = verified_serial;
    } else {
      auto uuid = NewUUID();
      if (!uuid) return Fail(uuid.error());
      id.InstallationID = std::move(*uuid);
    }
    // Stored before any request, so it survives a failed provisioning.
    if (auto saved = SaveIdentity(path, id, log); !saved) return Fail(saved.error());
  }

  const bool complete = !id.DeviceID.empty() && !id.Token.empty() && (!mqtt_required || id.MQTT);
  if (complete) {
    auto ok = usable ? usable(id) : base::Status{};
    if (ok) return id;
    // Kept, so that a failed provisioning leaves the file as it was; the
    // next call asks again.
    log.Warn("stored platform identity is unusable; provisioning again", {{"err", ok.error()}});
  }

  auto answer = Provision(ctx, provision_url, bootstrap_token, id.InstallationID, id.MQTT, client);
  if (!answer) return Fail(answer.error());
  Identity provisioned{id.InstallationID, std::move(answer->DeviceID), std::move(answer->Token),
                       std::move(answer->MQTT)};
  if (usable) {
    if (auto ok = usable(provisioned); !ok) {
      return Fail(ok.error().Wrap("unusable provisioning response"));
    }
  }
  if (auto saved = SaveIdentity(path, provisioned, log); !saved) return Fail(saved.error());
  return provisioned;
}

}  // namespace

std::string EncodeIdentity(const Identity& id) {
  base::json::Value doc = base::json::Value::object();
  doc["installation_id"] = id.InstallationID;
  if (!id.DeviceID.empty()) doc["device_id"] = id.DeviceID;
  if (!id.Token.empty()) doc["token"] = id.Token;
  if (id.MQTT) {
    base::json::Value m = base::json::Value::object();
    m["broker_url"] = id.MQTT->BrokerURL;
    m["client_id"] = id.MQTT->ClientID;
    m["username"] = id.MQTT->Username;
    m["password"] = id.MQTT->Password;
    m["topic_root"] = id.MQTT->TopicRoot;
    doc["mqtt"] = std::move(m);
  }
  return base::json::Indented(doc);
}

base::Result<Identity> DecodeIdentity(std::string_view text) {
  if (base::json::NestsDeeperThan(text)) {
    return Fail(base::Error::New(std::string(base::json::kTooDeep)));
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's text quotes what it read, which may be the token.
    return Fail(Errorf("invalid JSON at byte {}", e.byte));
  } catch (const Json::exception&) {
    return Fail(base::Error::New(std::string(base::json::kNumberOutOfRange)));
  }
  if (doc.is_null()) return Identity{};
  if (!doc.is_object()) return Fail(base::Error::New("not a JSON object"));

  Identity id;
  const auto field = [](const Json& obj, std::string_view name, std::string& out,
                        std::string_view where) -> base::Status {
    auto v = StringField(obj, name);
    if (!v) return Fail(where.empty() ? v.error() : v.error().Wrap(where));
    out = std::move(*v);
    return {};
  };
  if (auto s = field(doc, "installation_id", id.InstallationID, ""); !s) return Fail(s.error());
  if (auto s = field(doc, "device_id", id.DeviceID, ""); !s) return Fail(s.error());
  if (auto s = field(doc, "token", id.Token, ""); !s) return Fail(s.error());
  if (auto it = doc.find("mqtt"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(base::Error::New("member \"mqtt\" is not an object"));
    MQTTIdentity m;
    for (auto [name, out] : {std::pair<std::string_view, std::string*>{"broker_url", &m.BrokerURL},
                             {"client_id", &m.ClientID},
                             {"username", &m.Username},
                             {"password", &m.Password},
                             {"topic_root", &m.TopicRoot}}) {
      if (auto s = field(*it, name, *out, "mqtt"); !s) return Fail(s.error());
    }
    id.MQTT = std::move(m);
  }
  return id;
}

base::Result<std::string> NewUUID() {
  unsigned char b[16];
  if (auto random = RandomBytes(b, sizeof b); !random) {
    return Fail(random.error().Wrap("generate installation id"));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}-{:02x}-{:02x}-{:02x}-{:02x}", fmt::join(b, b + 4, ""),
                     fmt::join(b + 4, b + 6, ""), fmt::join(b + 6, b + 8, ""),
                     fmt::join(b + 8, b + 10, ""), fmt::join(b + 10, b + 16, ""));
}

base::Result<Identity> ReadIdentity(const std::string& identity_path) {
  return LoadIdentity(identity_path);
}

base::Result<Identity> EnsureIdentity(const base::Context& ctx, const std::string& provision_url,
                                      const std::string& bootstrap_token,
                                      const std::string& identity_path,
                                      const std::string& verified_serial, bool mqtt_required,
                                      std::optional<ProvisionClient> client,
                                      const IdentityCheck& usable, const base::Logger& log) {
  auto lock = LockIdentityFile(ctx, identity_path);
  if (!lock) return Fail(lock.error());
  return EnsureIdentityLocked(ctx, provision_url, bootstrap_token, identity_path, verified_serial,
                              mqtt_required, client.value_or(ProvisionClient{}), usable, log);
}

}  // namespace pylar::platform
