// tests/support/test_util.h: small helpers the test suites share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audit::test {

// Seconds since 1970 of a UTC date and time.
std::uint32_t utc(int year, int month, int day, int hour, int minute, int second = 0);

// A time as the reports show it ("%F %T" in UTC).
std::string shown_time(std::uint32_t t);

// Runs the program `words[0]` with `words` as its argv, its standard output
// (and, unless `keep_stderr`, its standard error) discarded, and waits: its
// exit status, 128 + the signal that killed it, or -1 when it did not start.
int run_quietly(std::vector<std::string> words, bool keep_stderr = false);

// The bytes of a file, "" when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace audit::test
