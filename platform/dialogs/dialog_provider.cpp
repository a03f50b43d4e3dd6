#include "platform/dialogs/dialog_provider.h"

namespace zarim {

ApiError dialog_answer_lost_error() {
  // The answer travels over a one-shot channel from the main thread; its
  // closing without a value is reported in these words.
  return api_error_from_message("native_dialog_failed", "receiving on a closed channel");
}

}  // namespace zarim
