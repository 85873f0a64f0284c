// diagnose_clip, diagnose_clips and probe_ffmpeg.
#include "lib/command.h"

namespace quorix {

void register_diagnosis_commands(CommandRegistry&) {}

}  // namespace quorix
