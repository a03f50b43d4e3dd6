#include "desktop/tools/ipc_driver/driver_services.h"

namespace zarim {

void install_driver_services(AppHandle& /*app*/) {}

}  // namespace zarim
