// Process entry of the desktop program.
#include "shell/run.h"

int main() { return quorix::shell::run(); }
