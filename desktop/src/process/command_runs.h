#pragma once
// The records of managed background runs and approved shell runs, as far as
// closing a workspace reads them. Removing a record from its registry releases
// its shared handles without waiting for the process.

#include <string>

namespace zarim {

struct ManagedCommandRun {
  std::string run_id;
  std::string workspace_id;
};

struct ShellCommandRun {
  std::string run_id;
  std::string workspace_id;
};

}  // namespace zarim
