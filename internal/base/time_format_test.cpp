#include "internal/base/time_format.h"
