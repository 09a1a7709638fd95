#include "internal/base/log.h"
