#pragma once
// Scripted or recording shell services that later subsystems need in the
// driver (link opener, ...). Each subsystem adds its own here.

#include <string>
#include <vector>

#include "desktop/src/api/call.h"

namespace zarim {

void install_driver_services(AppHandle& app);

// The links handed to the recording link opener since the last call.
std::vector<std::string> take_opened_links(AppHandle& app);

}  // namespace zarim
