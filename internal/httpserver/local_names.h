// Which Host and Origin header values a loopback server accepts.
//
// Any page a browser on this machine shows can send requests to 127.0.0.1:
// a page of another site carries its own Origin, and a DNS-rebinding page
// (a name of the attacker's that resolves to 127.0.0.1) its own name as the
// Host. Only names of this machine pass: loopback addresses (127.0.0.0/8,
// ::1), "localhost", and the hosts the server listens on; each with or
// without a port, compared without case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pylar::httpserver {

class LocalNames {
 public:
  // `hosts`: names besides the loopback ones, IPv6 addresses without
  // brackets; empty entries are left out.
  explicit LocalNames(std::vector<std::string> hosts = {});

  // A Host header value: "host", "host:port", "[v6]" or "[v6]:port". An
  // empty value (no Host header, as HTTP/1.0 clients send) passes.
  bool Host(std::string_view value) const;
  // An Origin header value: "http://" or "https://" and a Host as above,
  // nothing more. "null" and every other form fail.
  bool Origin(std::string_view value) const;

 private:
  std::vector<std::string> hosts_;
};

}  // namespace pylar::httpserver
