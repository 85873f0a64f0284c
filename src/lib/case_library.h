// The case-library file and the edit-project files inside the archive folder. The backend
// stores and returns their text unchanged.
#pragma once

#include <filesystem>
#include <string>

#include "lib/command.h"

namespace quorix {

// The project-name rules in their order: done when the name (trimmed) is acceptable, else the
// first rule it breaks.
Outcome<void> check_edit_project_name(const std::string& trimmed_name);

CommandResult read_case_library(CommandContext& ctx, const std::string& root);
CommandResult write_case_library(CommandContext& ctx, const std::string& root,
                                 const std::string& content);

CommandResult save_edit_project(CommandContext& ctx, const std::string& root,
                                const std::string& name, const std::string& content);
CommandResult load_edit_project(CommandContext& ctx, const std::string& root,
                                const std::string& name);
CommandResult list_edit_projects(CommandContext& ctx, const std::string& root);
CommandResult delete_edit_project(CommandContext& ctx, const std::string& root,
                                  const std::string& name);

}  // namespace quorix
