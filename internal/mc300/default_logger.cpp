/*
 * Builds one logger on first call, writing to descriptor 2 (standard error) with default options,
 * and returns it by value.
 */
#include "internal/mc300/default_logger.h"

#include <memory>

namespace pylar::mc300 {

base::Logger DefaultLogger() {
  static const base::Logger logger(std::make_shared<base::FdLogWriter>(2), base::LogOptions{});
  return logger;
}

}  // namespace pylar::mc300
