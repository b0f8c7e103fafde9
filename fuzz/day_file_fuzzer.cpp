// fuzz/day_file_fuzzer.cpp: the input is today's day file (name lines, event
// lines, "!" lines and session records, or anything else), read by every
// kind of request the web pages make.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

using audit::fuzz::run;

// One of each report kind, plus a domain and object selection and the
// mobile page, so that every consumer of the reader sees the same lines.
const std::vector<std::vector<std::string>> requests = {
    {"1", "0", "", "*"},
    {"-M", "1", "0", "", "0;0", "back", "*"},
    {"-p", "1", "60", "sum;", "*"},
    {"1", "0", "sum;", "4000003;4000008", "c000002"},
    {"1", "0", "sms", "*"},
    {"1", "-120", "smsrep/3/", "*"},
    {"1", "0", "act0/7", "*"},
    {"-p", "1", "0", "actrep0/7", "*"},
    {"1", "0", "actrep4000003/0", "@3"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audit::fuzz::enter_scratch_tree();
  audit::fuzz::write_sample_catalogue();
  audit::fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  audit::fuzz::write_file(audit::fuzz::current_day_path,
                          std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::vector<std::string>& request : requests) {
    audit::fuzz::reset_state();
    const int status = run(request);
    if (status != 0 && status != 1 && status != 5) {
      audit::fuzz::broken_promise("report status outside 0, 1, 5", status);
    }
  }
  return 0;
}
