// Test-only IPC driver: builds the application state under $HOME with scripted
// shell services, reads one JSON line per request from standard input and
// prints one JSON line per reply, exactly as the page would receive it. Never
// installed, never linked into zarim-code. The line format is in the README.

#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "desktop/tools/ipc_driver/driver.h"

int main() {
  std::ios::sync_with_stdio(false);
  auto driver = zarim::IpcDriver::create();
  if (!driver) {
    std::cerr << "zarim-ipc-driver: set-up failed: " << driver.error().message << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto out = (*driver)->handle_line(line);
    if (out) std::cout << *out << "\n" << std::flush;
    if ((*driver)->restart_requested()) break;
  }
  auto restart = (*driver)->take_restart();
  driver->reset();  // the application's end
  if (restart) zarim::replace_process_with(*restart);
  return 0;
}
