/*
 * Appends each target under a mutex and hands out the record by swapping in an empty one under the
 * same lock, so concurrent calls neither lose nor repeat a target.
 */
#include "platform/link_opener/recording_link_opener.h"

#include <utility>

namespace zarim {

Status RecordingLinkOpener::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
  if (fail_) return new_api_error("link_open_failed", "The recording opener was told to fail.");
  return ok_status();
}

std::vector<std::string> RecordingLinkOpener::take_opened() {
  std::lock_guard lock(mutex_);
  return std::exchange(opened_, {});
}

}  // namespace zarim
