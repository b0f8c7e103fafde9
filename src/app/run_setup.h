// src/app/run_setup.h: what the program entry decides once per run: which
// consumer takes the reader's events, the reader's view of the catalogue and
// the session table, and the one reset of every subsystem's state.
#pragma once

#include "base/run_settings.h"
#include "tables/parsed_event.h"

namespace audit::app {

// Gives the reader the catalogue's checks and the session table's updates.
void install_reader();

// The consumer of a report's events, as the request `s` asks for it (the
// count reports' counters, the SMS report or the event list). The reader
// runs it on its own thread and the day workers on theirs, each with its
// own sink.
[[nodiscard]] tables::EventConsumer event_consumer_for(const base::RunSettings& s);

// install_reader, then event_consumer_for(s) as the reader's consumer, the
// selection halves that `s` turned on with the snapshot of their marks, and
// whether the walk reads session records.
void install_report(const base::RunSettings& s);

// Every table, setting and hook of every subsystem back to the program's
// start state; the program calls it first, the tests before each case.
void reset_run();

}  // namespace audit::app
