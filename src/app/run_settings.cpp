/*
 * Holds the settings record and resets it by assigning a default-constructed one.
 */
#include "app/run_settings.h"

namespace audit::app {

RunSettings run_settings;

void reset_run_settings() { run_settings = RunSettings{}; }

}  // namespace audit::app
