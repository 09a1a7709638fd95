#include "internal/base/flags.h"
