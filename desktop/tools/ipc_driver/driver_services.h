#pragma once
// Scripted or recording shell services that later subsystems need in the
// driver (link opener, ...). Each subsystem adds its own here.

#include "desktop/src/api/call.h"

namespace zarim {

void install_driver_services(AppHandle& app);

}  // namespace zarim
