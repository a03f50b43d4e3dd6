#include "platform/dialogs/dialog_provider.h"

namespace zarim {

ApiError dialog_answer_lost_error() {
  return new_api_error("native_dialog_unavailable", "The native dialog closed without an answer.");
}

}  // namespace zarim
