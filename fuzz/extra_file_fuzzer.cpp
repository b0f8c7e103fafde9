// fuzz/extra_file_fuzzer.cpp: the input is the -S extra file (the live state
// of sessions, with live markers) that follows a generated day file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

// Must match the generator options in make_corpus: the seeds are records
// of the sessions this day file opens.
constexpr int log_days = 2;
constexpr long log_events = 40;
constexpr long log_sessions = 8;
constexpr std::uint64_t log_seed = 11;

const char* const extra_name = "live-sessions";

const std::vector<std::vector<std::string>> requests = {
    {"-Slive-sessions", "1", "0", "act0/7", "*"},
    {"-Slive-sessions", "-p", "1", "0", "actrep0/7", "*"},
    {"-Slive-sessions", "1", "0", "act0/6", "*"},
    {"-Slive-sessions", "1", "0", "", "*"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audit::fuzz::enter_scratch_tree();
  audit::fuzz::write_sample_log(log_days, log_events, log_sessions, log_seed);
  audit::fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::vector<std::string>& request : requests) {
    // The reader deletes the extra file once it has opened it.
    audit::fuzz::write_file(extra_name, input);
    audit::fuzz::reset_state();
    const int status = audit::fuzz::run(request);
    if (status != 0 && status != 1) {
      audit::fuzz::broken_promise("report status outside 0, 1", status);
    }
  }
  return 0;
}
