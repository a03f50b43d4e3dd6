#include "desktop/src/api/command_table.h"
#include "desktop/src/api/command_frame.h"

namespace zarim {

namespace {
// The page is written for one platform's wire values; it always hears "macos".
void get_client_platform(Call& call) { call.resolver.resolve(Json("macos")); }
}  // namespace

void append_core_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"get_client_platform", CommandKind::kSync, &get_client_platform});
}

}  // namespace zarim
