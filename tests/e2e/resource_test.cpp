// Peak memory and time of the reader on inputs that could make it grow or
// spin: a day file of one 100 MB line, plain and compressed, and a year of
// requests over day files that are all missing. The bounds are generous;
// the figures are printed and recorded as test properties.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/appliance_tree.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

struct Measured {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
  long peak_kib = 0;   // ru_maxrss of the child
  double seconds = 0;  // wall time from fork to exit
  bool timed_out = false;
};

// Runs the tool in `dir` like ApplianceTree::run_tool, but reaps it with
// wait4 to learn its peak resident size. Linux counts the pages the child
// had before exec (a copy of this test process) into that peak, so the
// bounds apply to the growth above a run that reads no day.
Measured run_measured(const std::string& dir, const std::vector<std::string>& args,
                      int timeout_seconds) {
  Measured m;
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return m;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {null, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("TZ", "UTC", 1);
    static char binary[] = AUDIT_BINARY;
    std::vector<char*> argv = {binary};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline = started + std::chrono::seconds(timeout_seconds);
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      m.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open[i] = false;
      } else {
        (i == 0 ? m.out : m.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.peak_kib = usage.ru_maxrss;
  return m;
}

// Growth allowed above the baseline: a sanitizer build starts far higher.
constexpr long memory_bound_kib = 64 * 1024;
constexpr int timeout_seconds = 120;

class Resources : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en", "7;Raw\n1;Login;%1\n");
    // What a run that reads no day at all reports as its peak.
    baseline_kib_ = run_measured(root(), {"LIST"}, timeout_seconds).peak_kib;
    std::printf("[ resource ] %-40s peak %6ld KiB\n", "baseline: LIST", baseline_kib_);
    RecordProperty("baseline peak KiB", static_cast<int>(baseline_kib_));
  }

  Measured measure(const std::string& what, const std::vector<std::string>& args) {
    const Measured m = run_measured(root(), args, timeout_seconds);
    std::printf("[ resource ] %-40s peak %6ld KiB, %.3f s, status %d\n", what.c_str(), m.peak_kib,
                m.seconds, m.status);
    RecordProperty(what + " peak KiB", static_cast<int>(m.peak_kib));
    RecordProperty(what + " ms", static_cast<int>(m.seconds * 1000));
    EXPECT_FALSE(m.timed_out) << what << " ran longer than " << timeout_seconds << " s";
    EXPECT_LT(m.peak_kib - baseline_kib_, memory_bound_kib) << what;
    EXPECT_EQ(m.err, "") << what;
    return m;
  }

  // Writes a day file of one event line whose text is `bytes` long, in
  // pieces, so that this process never holds the line.
  void write_long_line_day(const std::string& relative, std::uint32_t time, std::size_t bytes) {
    write_file(relative, "");
    std::ofstream out(root() + "/" + relative, std::ios::binary);
    std::string head = event_line(time, 0x2a, 0x4000002, 0x105, 0, 7, "");
    head.pop_back();
    out << head;
    const std::string chunk(1 << 20, 'a');
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = left < chunk.size() ? left : chunk.size();
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << "\n";
  }

  long baseline_kib_ = 0;
};

const std::string table_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Time</th>"
    "<th sortas=\"domain\">Domain</th><th sortas=\"text\">User</th>"
    "<th sortas=\"text\">Event</th><th sortas=\"text\">Object</th>"
    "<th sortas=\"text\">Information</th></tr></thead><tbody>\n";

// The row of the long line: its text is what fits in the reader's first
// piece of 3998 bytes behind the six fields.
std::string long_line_row(const std::string& date, std::uint32_t time) {
  std::string head = event_line(time, 0x2a, 0x4000002, 0x105, 0, 7, "");
  head.pop_back();
  return "<tr><td>" + date +
         "</td><td>&nbsp;</td><td x=\"0000002a\"></td><td>Raw</td>"
         "<td x=\"00000105\"></td><td>" +
         std::string(3998 - head.size(), 'a') + "</td></tr>\n";
}

}  // namespace

TEST_F(Resources, OneHundredMegabyteLineInConstantMemory) {
  constexpr std::size_t line_bytes = 100u * 1024 * 1024;
  set_current(2024, 3, 6);
  write_day(2024, 3, 6, "");
  const Measured empty = measure("one empty day", {"1", "0", "", "*"});
  EXPECT_EQ(empty.status, 1);

  const std::uint32_t plain_time = 1709712000;  // 2024-03-06 08:00:00
  write_long_line_day("db/audit/2024/03/06", plain_time, line_bytes);
  const Measured plain = measure("plain day of one 100 MB line", {"1", "0", "", "*"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out,
            table_head + long_line_row("2024-03-06 08:00:00", plain_time) + "</tbody>\n");

  // The same line compressed, read as the day before the current one.
  const std::uint32_t gz_time = 1709625600;  // 2024-03-05 08:00:00
  write_long_line_day("db/audit/2024/03/05", gz_time, line_bytes);
  ASSERT_EQ(std::system(("gzip -1 '" + root() + "/db/audit/2024/03/05'").c_str()), 0);
  write_day(2024, 3, 6, "");
  const Measured gz = measure("gzip day of one 100 MB line", {"2", "0", "", "*"});
  EXPECT_EQ(gz.status, 0);
  EXPECT_EQ(gz.out, table_head + long_line_row("2024-03-05 08:00:00", gz_time) + "</tbody>\n");
}

TEST_F(Resources, AYearOfMissingDayFiles) {
  // Every month folder exists, so the walks run the whole year, but no day
  // file does.
  for (int year : {2023, 2024}) {
    for (int month = 1; month <= 12; ++month) {
      char folder[32];
      std::snprintf(folder, sizeof folder, "db/audit/%04d/%02d/.keep", year, month);
      write_file(folder, "");
    }
  }
  set_current_target("2024/12/31");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"event list, ytd, no day file", {"ytd", "0", "", "*"}, 1, ""},
      {"event list, 366 days, no day file", {"366", "0", "", "*"}, 1, ""},
      {"mobile list, 366 days, no day file", {"-M", "366", "0", "", "0;0", "b", "*"}, 1, ""},
      {"summary, 366 days, no day file", {"366", "0", "sum;", "*"}, 1, ""},
      {"activity, 366 days, no day file", {"366", "0", "act0/31", "*"}, 1, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Measured m = measure(c.what, c.args);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.out, c.out);
  }
}

}  // namespace audit::test
