// fuzz/gzip_day_fuzzer.cpp: the input is yesterday's compressed day file as
// it lies on disk (a gzip stream, whole, cut short or not gzip at all), read
// by an event list and an activity request over two days.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

const std::vector<std::vector<std::string>> requests = {
    {"2", "0", "", "*"},
    {"2", "0", "sum;", "*"},
    {"2", "0", "actrep0/7", "*"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audit::fuzz::enter_scratch_tree();
  audit::fuzz::write_sample_catalogue();
  audit::fuzz::write_file(audit::fuzz::current_day_path, "");
  audit::fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  audit::fuzz::write_file("db/audit/2024/03/02.gz",
                          std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::vector<std::string>& request : requests) {
    audit::fuzz::reset_state();
    const int status = audit::fuzz::run(request);
    if (status != 0 && status != 1) {
      audit::fuzz::broken_promise("report status outside 0, 1", status);
    }
  }
  return 0;
}
