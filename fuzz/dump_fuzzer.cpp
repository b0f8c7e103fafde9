// fuzz/dump_fuzzer.cpp: the input is any file given to the -d dump.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "log/dump.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audit::fuzz::enter_scratch_tree();
  audit::fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  audit::fuzz::write_file("dumped", std::string_view(reinterpret_cast<const char*>(data), size));
  audit::log::dump_log("dumped");
  return 0;
}
