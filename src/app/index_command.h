// src/app/index_command.h: INDEX, the digests of the closed days.
#pragma once

#include "base/run_settings.h"

namespace audit::app {

// Writes db/index/YYYY/MM/DD for every db/audit/YYYY/MM/DD.gz but today's
// (the day db/audit/.current names) that has no valid digest, each through
// a temporary file renamed into place. ok when every such day then has a
// valid digest; otherwise nothing, with one line on standard error for each
// day that could not be digested.
[[nodiscard]] base::ExitStatus index_closed_days();

}  // namespace audit::app
