// src/app/command_line.h: the program entry: options, catalogue, run mode
// and the parse of a report request; main() calls run_program.
#pragma once

#include "base/run_settings.h"

namespace audit::app {

// Runs the whole program on argv; returns the exit status.
[[nodiscard]] base::ExitStatus run_program(int argc, char** argv);

// Parses a report request (the positional words from `first` on) into the
// run settings, the catalogue and the key table. false when the request is
// incomplete: the run then ends with ExitStatus::nothing. The selector and
// skip words are cut in place; the domain and back words are kept unchanged.
[[nodiscard]] bool parse_report_request(int argc, char** argv, int first);

// The pieces of the selector in `s` decoded into s.report and s.monthly; the
// parse does it once, and a caller that sets the pieces by hand (a test)
// does it after them.
void decode_report(base::RunSettings& s);

}  // namespace audit::app
