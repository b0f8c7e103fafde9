/*
 * Gives the fuzz targets a throwaway appliance tree and a way to run the whole program inside one
 * process, many times over. A target enters the tree once, which makes it the working directory,
 * so the relative paths used by the writers here land inside it. The sample log writer depends on
 * that step, since it takes its root from the shared scratch path. Between inputs, the state reset
 * frees what the last run left before the next one starts.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/command_line.h"
#include "app/run_setup.h"
#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/html.h"
#include "log/day_reader.h"
#include "log/field_scan.h"
#include "sample_appliance_catalogue.h"
#include "sample_appliance_log.h"
#include "sessions/session_table.h"
#include "sms/prefix_table.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace fs = std::filesystem;

namespace audit::fuzz {

namespace {

std::string scratch_root;

// Runs at exit, so errors go to an ignored code instead of being thrown. It steps out of the tree
// before deleting it.
void remove_scratch_tree() {
  if (scratch_root.empty()) return;
  std::error_code ignored;
  fs::current_path("/", ignored);
  fs::remove_all(scratch_root, ignored);
}

}  // namespace

// A second call returns at once, as the root is already set.
void enter_scratch_tree() {
  if (!scratch_root.empty()) return;
  // Every input is written to a file: in memory that costs microseconds, on
  // a journalled disk milliseconds.
  char in_memory[] = "/dev/shm/audit-fuzz-XXXXXX";
  char on_disk[] = "/tmp/audit-fuzz-XXXXXX";
  char* pattern = mkdtemp(in_memory);
  if (pattern == nullptr) pattern = mkdtemp(on_disk);
  if (pattern == nullptr) broken_promise("mkdtemp failed", errno);
  scratch_root = pattern;
  std::atexit(remove_scratch_tree);
  fs::current_path(scratch_root);
  fs::create_directories("db/audit/2024/03");
  if (symlink("2024/03/03", "db/audit/.current") != 0) broken_promise("symlink failed", errno);
}

void write_sample_catalogue() {
  fs::create_directories("files/template/en");
  write_file("files/template/en/audit-texts.txt", tools::catalogue_text(true, 0));
}

// The generated days end at the fixed current date, the same day the link made on entry points to.
void write_sample_log(int days, long events, long sessions, std::uint64_t seed) {
  tools::GeneratorOptions options;
  options.root = scratch_root;
  options.days = days;
  options.events = events;
  options.sessions = sessions;
  options.seed = seed;
  options.end_year = current_year;
  options.end_month = current_month;
  options.end_day = current_day;
  // The generator makes the link itself.
  unlink("db/audit/.current");
  tools::GeneratorTotals totals;
  if (!tools::generate_tree(options, totals)) broken_promise("generate_tree failed", 0);
}

// Mode "wb" truncates, so nothing of a longer earlier input remains; empty input leaves an empty
// file.
void write_file(const char* relative, std::string_view bytes) {
  std::FILE* f = std::fopen(relative, "wb");
  if (f == nullptr) broken_promise("cannot write a scratch file", errno);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void silence_io() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) broken_promise("cannot open /dev/null", errno);
  events::set_out(sink);
  // The dump reads "-" from standard input; it must never wait on a terminal.
  const int empty = open("/dev/null", O_RDONLY);
  if (empty >= 0) {
    dup2(empty, 0);
    close(empty);
  }
}

void reset_state() {
  for (events::EventText*& slot : events::event_catalogue.slots) {
    // Slots may point at the shared default entry, which is not heap-allocated: only its counts
    // are freed, once, after the loop.
    if (slot != nullptr && slot != &events::default_entry) {
      delete[] slot->sms_counts;
      delete slot;
    }
    slot = nullptr;
  }
  delete[] events::default_entry.sms_counts;
  events::default_entry.sms_counts = nullptr;
  app::reset_run();
}

int run(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("auditreport");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after words is complete, since growth could move the strings. {"LIST"}
  // gives argc 2 and three pointers, the last null.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return static_cast<int>(app::run_program(static_cast<int>(words.size()), argv.data()));
}

// Aborting makes the fuzzer report the current input as a crash; exit handlers do not run, so the
// scratch tree stays.
void broken_promise(const char* what, long value) {
  std::fprintf(stderr, "fuzz: %s (%ld)\n", what, value);
  std::abort();
}

}  // namespace audit::fuzz
