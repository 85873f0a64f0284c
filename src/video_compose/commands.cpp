// compose_episode and render_edl.
#include "lib/command.h"

namespace quorix {

void register_compose_commands(CommandRegistry&) {}

}  // namespace quorix
