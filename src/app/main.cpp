#include "app/command_line.h"
#include "app/run_setup.h"
#include "events/html.h"

int main(int argc, char** argv) {
  audit::app::reset_run();
  const audit::base::ExitStatus status = audit::app::run_program(argc, argv);
  // The reports' buffer goes to stdout before stdio's own buffers are.
  audit::events::flush_out();
  return static_cast<int>(status);
}
