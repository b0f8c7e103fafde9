// src/log/dump.h: the -d dump of one log file in readable form.
#pragma once

namespace audit::log {

// Prints the file ("-" for standard input); nothing when it cannot be opened.
void dump_log(const char* path);

}  // namespace audit::log
