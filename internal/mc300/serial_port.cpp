#include "internal/mc300/serial_port.h"

#include <utility>

namespace pylar::mc300 {
namespace {

// The transport's view of a serialline::Line: its results as IoResult,
// and the line's end of file as this package's EndOfStream, which the wire
// client looks for.
class LinePort final : public SerialPort {
 public:
  explicit LinePort(std::unique_ptr<serialline::Line> line) : line_(std::move(line)) {}

  base::Status Close() override { return line_->Close(); }

  IoResult Read(std::span<std::uint8_t> buf) override {
    auto n = line_->Read(buf);
    if (n) return {.n = *n};
    if (n.error().Is(serialline::EndOfFile())) return {.err = EndOfStream()};
    return {.err = n.error()};
  }

  base::Status SetReadTimeout(base::Duration d) override { return line_->SetReadTimeout(d); }

  IoResult Write(std::span<const std::uint8_t> data) override {
    serialline::WriteResult w = line_->Write(data);
    return {.n = w.n, .err = std::move(w.err)};
  }

 private:
  std::unique_ptr<serialline::Line> line_;
};

}  // namespace

base::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name,
                                                         const SerialMode& mode) {
  // Any positive speed, as the configuration allows: controllers run at
  // speeds such as 250000 that termios has no constant for.
  auto line = serialline::Line::Open(name, mode, {.AnySpeed = true});
  if (!line) return base::Fail(line.error());
  return std::unique_ptr<SerialPort>(std::make_unique<LinePort>(std::move(*line)));
}

}  // namespace pylar::mc300
