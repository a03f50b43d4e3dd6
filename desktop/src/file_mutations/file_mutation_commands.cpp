#include "desktop/src/file_mutations/file_mutation_commands.h"

#include "desktop/src/api/command_table.h"

namespace zarim {

void append_file_mutation_commands(std::vector<CommandRow>& rows) {
  append_file_write_commands(rows);
  append_structural_mutation_commands(rows);
  append_workspace_read_commands(rows);
}

}  // namespace zarim
