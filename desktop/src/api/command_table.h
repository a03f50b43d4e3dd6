#pragma once
// Row providers of the command table, one per subsystem.

#include <vector>

#include "desktop/src/api/dispatcher.h"

namespace zarim {

// get_client_platform.
void append_core_commands(std::vector<CommandRow>& rows);

}  // namespace zarim
