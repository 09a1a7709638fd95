/*
 * Adapts a serialline::Line to the Port interface by forwarding every call, and opens one at the
 * given baud and read time-out with non-standard speeds allowed.
 */
#include "internal/novastar/port.h"

#include <utility>

namespace pylar::novastar {
namespace {

class LinePort final : public Port {
 public:
  // Takes sole ownership of the line, so the Port inherits the Line's threading and shutdown
  // behaviour.
  explicit LinePort(std::unique_ptr<serialline::Line> line) : line_(std::move(line)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return line_->Read(buf); }
  WriteResult Write(std::span<const std::uint8_t> data) override { return line_->Write(data); }
  void Shutdown() override { line_->Shutdown(); }
  base::Status Close() override { return line_->Close(); }

 private:
  std::unique_ptr<serialline::Line> line_;
};

}  // namespace

// Returns serialline's own sentinel, so Is matches errors that come straight from the line.
const base::Error& ErrPortShutDown() { return serialline::ErrShutDown(); }

base::Result<std::unique_ptr<Port>> OpenPort(const std::string& name, int baud,
                                             base::Duration read_timeout) {
  auto line = serialline::Line::Open(name, {.BaudRate = baud},
                                     {.AnySpeed = true, .ReadTimeout = read_timeout});
  // The open error is passed on unchanged, without the device name.
  if (!line) return base::Fail(line.error());
  return std::unique_ptr<Port>(std::make_unique<LinePort>(std::move(*line)));
}

}  // namespace pylar::novastar
