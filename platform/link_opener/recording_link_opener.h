#pragma once
// A LinkOpener that records every target it is handed and opens nothing.

#include <mutex>
#include <string>
#include <vector>

#include "platform/link_opener/link_opener.h"

namespace zarim {

class RecordingLinkOpener : public LinkOpener {
 public:
  // When `fail` is set, every open is recorded and then reported as failed.
  explicit RecordingLinkOpener(bool fail = false) : fail_(fail) {}

  Status open(const std::string& target) override;

  // The targets handed over since the last call, in order; clears the record.
  std::vector<std::string> take_opened();

 private:
  const bool fail_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace zarim
