#pragma once
// Scripted or recording shell services that later subsystems need in the
// driver (link opener, ...). Each subsystem adds its own here.

#include <memory>
#include <string>
#include <vector>

#include "desktop/src/api/call.h"
#include "desktop/src/updates/restart_request.h"

namespace zarim {

// `restart` is what restart_after_app_update asks for (see driver.h).
void install_driver_services(AppHandle& app, const std::shared_ptr<RestartRequest>& restart);

// The links handed to the recording link opener since the last call.
std::vector<std::string> take_opened_links(AppHandle& app);

}  // namespace zarim
