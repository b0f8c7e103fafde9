// fuzz/fuzz_support.h: what every fuzz target shares: a scratch appliance
// tree entered once per process, a reset of the library's global state
// between inputs, and a way to run the program on an argument list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace audit::fuzz {

// The day that db/audit/.current names in every scratch tree.
constexpr int current_year = 2024;
constexpr int current_month = 3;
constexpr int current_day = 3;
constexpr const char* current_day_path = "db/audit/2024/03/03";

// Makes an empty temporary directory (in /dev/shm when it can) with db/audit/2024/03/ and the .current
// link in it, enters it, and removes it when the process exits normally.
void enter_scratch_tree();

// Writes the sample appliance's installed catalogue (files/template/en).
void write_sample_catalogue();

// Writes a small generated log (days ending at the current day) into the
// entered tree, the same tree that `sample_appliance` writes with these
// options; make_corpus builds its seeds from that tree.
void write_sample_log(int days, long events, long sessions, std::uint64_t seed);

// Writes `bytes` to a path relative to the entered tree (folders must exist).
void write_file(const char* relative, std::string_view bytes);

// Everything the program writes goes to /dev/null; stdin reads as empty.
void silence_io();

// Frees what one run left in the global tables and settings and puts them
// back into their state at program start. Catalogue entries are freed here
// because the program never frees them: it ends after its one request.
void reset_state();

// run_program on {"auditreport", args...} with writable copies of the words
// (the program cuts some of them in place); returns the exit status.
int run(const std::vector<std::string>& args);

// Stops the process with a report when a result breaks a promise that the
// program makes for every input (an exit status outside its table, say).
[[noreturn]] void broken_promise(const char* what, long value);

}  // namespace audit::fuzz
