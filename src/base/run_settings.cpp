/*
 * Holds the settings record; a reset restores defaults such as home_prefix "+45".
 */
#include "base/run_settings.h"

namespace audit::base {

RunSettings run_settings;

void reset_run_settings() { run_settings = RunSettings{}; }

}  // namespace audit::base
