// The platform's port list through libserialport. libserialport is used for
// enumeration only: it cannot open pseudo-terminals, so ports are opened
// with termios elsewhere.
#include <fmt/format.h>
#include <libserialport.h>

#include "internal/serialselect/serialselect.h"

namespace pylar::serialselect {
namespace {

base::Error lastError(std::string_view what) {
  char* msg = sp_last_error_message();
  std::string text = msg != nullptr ? msg : "unknown error";
  if (msg != nullptr) sp_free_error_message(msg);
  return base::Errorf("{}: {}", what, text);
}

}  // namespace

base::Result<std::vector<PortDetails>> ListPorts() {
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) return base::Fail(lastError("list ports"));
  std::vector<PortDetails> out;
  for (sp_port** p = list; *p != nullptr; ++p) {
    PortDetails d;
    const char* name = sp_get_port_name(*p);
    d.Name = name != nullptr ? name : "";
    d.IsUSB = sp_get_port_transport(*p) == SP_TRANSPORT_USB;
    if (d.IsUSB) {
      int vid = 0, pid = 0;
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        d.VID = fmt::format("{:04x}", vid);
        d.PID = fmt::format("{:04x}", pid);
      }
      const char* serial = sp_get_port_usb_serial(*p);
      if (serial != nullptr) d.SerialNumber = serial;
    }
    out.push_back(std::move(d));
  }
  sp_free_port_list(list);
  return out;
}

}  // namespace pylar::serialselect
