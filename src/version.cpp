#include "config/config.h"

const std::int64_t agent::kVersion = AGENT_VERSION;
