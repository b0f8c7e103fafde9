#include "app/command_line.h"

namespace audit::app {
int run_program(int, char**) { return 1; }
int parse_report_request(int, char**, int) { return 1; }  // TODO: stub
}  // namespace audit::app
