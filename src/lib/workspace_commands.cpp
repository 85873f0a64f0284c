// The workspace commands: stored works, the archive folder, the case-library and edit-project
// files, opening files, folders and links, and focusing the window.
#include "lib/command.h"

namespace quorix {

void register_workspace_commands(CommandRegistry&) {}

}  // namespace quorix
