// tests/support/test_util.h: small helpers the test suites share.
#pragma once

#include <cstdint>
#include <string>

namespace audit::test {

// Seconds since 1970 of a UTC date and time.
std::uint32_t utc(int year, int month, int day, int hour, int minute, int second = 0);

// A time as the reports show it ("%F %T" in UTC).
std::string shown_time(std::uint32_t t);

// The bytes of a file, "" when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace audit::test
