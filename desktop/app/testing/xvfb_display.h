#pragma once
// A private X server for tests that need a display: Xvfb on a free display
// number, reported through -displayfd, stopped when the object goes away.

#include <sys/types.h>

#include <memory>
#include <string>

namespace zarim::testing {

class XvfbDisplay {
 public:
  // nullptr when Xvfb cannot be started.
  static std::unique_ptr<XvfbDisplay> start(int width = 1600, int height = 1000);
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  ~XvfbDisplay();

  const std::string& name() const { return name_; }  // ":N"

 private:
  XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace zarim::testing
