#pragma once
// Row providers of the file mutation and workspace read commands.

#include <vector>

#include "desktop/src/api/dispatcher.h"

namespace zarim {

// write_workspace_file, apply_full_file_change, import_workspace_artifact.
void append_file_write_commands(std::vector<CommandRow>& rows);
// The four inspect/execute pairs: delete file, delete empty directory,
// create directory, move path.
void append_structural_mutation_commands(std::vector<CommandRow>& rows);
// read_workspace_file, read_workspace_artifact, read_workspace_image.
void append_workspace_read_commands(std::vector<CommandRow>& rows);

}  // namespace zarim
