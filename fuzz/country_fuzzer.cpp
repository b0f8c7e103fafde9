// fuzz/country_fuzzer.cpp: the input is a home prefix, a line feed and a
// phone number (no line feed: no home prefix), as the SMS counts meet them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "sms/prefix_table.h"

namespace {

void check(unsigned country) {
  if (country >= 262) audit::fuzz::broken_promise("country index beyond the table", country);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  // c_str() ends each part at its first NUL, as the reader's fields end.
  const std::string prefix = split == std::string::npos ? "" : input.substr(0, split);
  const std::string number = split == std::string::npos ? input : input.substr(split + 1);
  audit::sms::set_home_prefix(split == std::string::npos ? nullptr : prefix.c_str());
  check(audit::sms::country_of(number.c_str()));
  // The home country is worked out once and then cached: ask twice.
  check(audit::sms::country_of("12345678"));
  check(audit::sms::country_of(number.c_str()));
  return 0;
}
