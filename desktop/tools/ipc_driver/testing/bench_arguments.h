#pragma once
// What the benchmarks that drive commands through the IPC driver share: their
// own flags taken out of argv before Google Benchmark reads it, and a driver
// input line for one command.

#include <cstring>
#include <string>
#include <utility>

#include "desktop/src/lib/json.h"

namespace zarim::bench {

// The value of --name=VALUE, removed from argv; empty when absent.
inline std::string flag_value(int& argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      std::string value = argv[i] + prefix.size();
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return value;
    }
  }
  return {};
}

// {"cmd": command, "args": {"request": request}} as one line.
inline std::string request_line(const char* command, Json request) {
  Json line = Json::object();
  line["cmd"] = command;
  line["args"] = Json{{"request", std::move(request)}};
  return json_dump(line);
}

}  // namespace zarim::bench
