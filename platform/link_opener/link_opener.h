#pragma once
// The seam to the desktop's "open this link" service. The application uses
// XdgLinkOpener; tests and the IPC driver use RecordingLinkOpener.

#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Hands `target` to the user's default application and waits until the
  // opener itself has finished. The error says why for logs and tests; callers
  // answer with their own error.
  virtual Status open(const std::string& target) = 0;
};

// Runs `program target` without a shell (posix_spawn), standard input, output
// and error on /dev/null, the application's environment and working
// directory, and succeeds when it exits with status 0.
class XdgLinkOpener : public LinkOpener {
 public:
  explicit XdgLinkOpener(std::string program = "/usr/bin/xdg-open");
  Status open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace zarim
