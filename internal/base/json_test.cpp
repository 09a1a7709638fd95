#include "internal/base/json.h"
