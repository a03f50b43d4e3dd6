#pragma once
// The command dispatcher: exact-name matching over the command table, sync
// commands run on the delivering thread, async ones as detached tasks.

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/src/api/call.h"

namespace zarim {

enum class CommandKind { kSync, kAsync };

using CommandHandler = void (*)(Call& call);

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;
};

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandRow> rows);  // sorted and checked for duplicates
  const CommandRow* find(std::string_view name) const;  // exact bytes; no allocation
  std::span<const CommandRow> rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
};

// The application's table, built once from every subsystem's rows.
const CommandTable& application_command_table();

// True when the name is a command (the call is answered now or by the started
// task); false when it is not: the call is left unanswered for the shell.
bool dispatch_invoke(const CommandTable& table, Call& call);

// The shell's side of an invoke after its own checks: dispatch, or answer
// "Command <name> not found".
void handle_invoke(const CommandTable& table, Call call);

std::string command_not_found_text(std::string_view name);

}  // namespace zarim
