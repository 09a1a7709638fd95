#include "internal/screencapture/png_encode.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace pylar::screencapture {
namespace {

struct Sink {
  std::string* out;
  char message[256];
};

void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

void OnFlush(png_structp) {}

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Only trivially destructible locals live between setjmp and a possible
// longjmp; the caller owns the output string and the row buffer.
bool Encode(Sink& sink, int width, int height, std::uint8_t* buffer,
            const std::function<void(int, std::uint8_t*)>& row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(sink.message, sizeof sink.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message, sizeof sink.message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, OnWrite, OnFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // zlib keeps its default level; one "up" filter with zlib's default
  // strategy instead of libpng's per-row choice among all five filters
  // with Z_FILTERED: on 1080p signage screens it came out a little smaller
  // and took a quarter less time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    row(y, buffer);
    png_write_row(png, buffer);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> EncodePNG(int width, int height,
                                    const std::function<void(int y, std::uint8_t* rgb)>& row) {
  std::string out;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(width > 0 ? width : 0) * 3);
  Sink sink{&out, {}};
  if (!Encode(sink, width, height, buffer.data(), row)) {
    return base::Fail(base::Errorf("encode PNG: {}", sink.message));
  }
  return out;
}

}  // namespace pylar::screencapture
