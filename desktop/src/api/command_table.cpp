/*
 * Builds the table of application commands by letting each subsystem append its rows to one
 * vector, which then moves into the table. Rows keep the order of the calls below.
 */
#include "desktop/src/api/command_table.h"

#include "desktop/src/api/dispatcher.h"

namespace zarim {

const CommandTable& application_command_table() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Initialisation of a local static is thread-safe.
  static const CommandTable table = [] {
    std::vector<CommandRow> rows;
    append_core_commands(rows);
    append_search_commands(rows);
    append_external_link_commands(rows);
    append_update_commands(rows);
    append_vault_commands(rows);
    append_workspace_commands(rows);
    append_process_commands(rows);
    append_command_preset_commands(rows);
    append_managed_command_commands(rows);
    append_stop_command(rows);
    append_computer_task_commands(rows);
    append_computer_read_commands(rows);
    append_project_index_commands(rows);
    append_skill_package_commands(rows);
    append_git_commands(rows);
    append_receipt_commands(rows);
    append_support_audit_commands(rows);
    append_terminal_commands(rows);
    append_file_mutation_commands(rows);
    append_browser_tool_commands(rows);
    // Each subsystem appends the rows of the commands whose bodies it builds.
    return CommandTable(std::move(rows));
  }();
  return table;
}

}  // namespace zarim
