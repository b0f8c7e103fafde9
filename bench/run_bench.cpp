// bench/run_bench.cpp: runs every benchmark scenario of the tool beside its
// baselines, the commands of a scenario taking turns, and prints the median
// wall times, the ratios of ours to each baseline and the peak resident
// memory as one Markdown table (also written to the --out file).
//
// usage: run_bench --tool PATH --data DIR --out FILE [--runs N] [--timeout S]
//                  [--budget S] [--only 1,1b,3,...] [--tsv FILE]
//
// DIR holds five appliance trees written by the sample-appliance generator
// (scripts/bench makes them): main (30 days of 500000 events), activity (the
// same with 20000 sessions a day), year (366 days of 5000 events ending on
// December 31 of a leap year), busy-year (the same year with 30000 events
// and 200 sessions a day) and catalogue (1900 codes). --tsv also writes one
// line per command (scenario, command, median seconds, peak RSS in KiB, exit
// statuses) for scripts that compare runs, such as scripts/bench-scaling.
//
// Every program is started with fork and execv from a fixed argv, never
// through a shell; standard input and output are /dev/null. Times are wall
// times from fork to wait4; memory is ru_maxrss of the child from wait4, so
// it includes the few pages a child inherits from this runner at fork, which
// the /bin/true row shows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string tool;
  std::string data;
  std::string out;
  int runs = 5;
  double timeout = 120.0;  // seconds a single run may take before it is killed
  double budget = 3.0;     // seconds of runs per scenario that fast commands may fill
  std::vector<std::string> only;  // scenario ids; empty: every scenario
  std::string tsv;                // "": no machine-readable copy
};

// One program start: a fixed argv, run in `cwd`.
struct Step {
  std::vector<std::string> argv;  // argv[0] is the path that is executed
  std::string cwd;
};

struct Command {
  std::string label;       // as shown in the table
  std::string short_name;  // as named in the ratio column
  bool ours = false;
  std::vector<Step> steps;  // run one after the other, timed together
};

struct Sample {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = 0;  // exit status of the last step, or 128 + signal
  bool timed_out = false;
  bool started = true;  // false when fork failed
};

struct Result {
  const Command* command = nullptr;
  std::vector<Sample> samples;
  bool timed_out = false;  // a run was killed: no further runs were made
  double median = 0;
  long peak_rss_kb = 0;
  std::string statuses;  // the exit statuses seen, e.g. "0" or "0,1"
};

struct Verdict {
  std::string target;
  bool met = false;
  std::string detail;  // the measured values the verdict rests on
};

struct Scenario {
  std::string id;  // "1", "1b", ...
  std::string title;
  std::vector<Command> commands;
  // Ratio column of each command of ours: the indices of its baselines.
  std::vector<std::vector<int>> baselines_of;
  std::function<Verdict(const std::vector<Result>&)> judge;
  std::vector<std::string> notes;  // extra lines under the table
  std::function<void(const std::vector<Result>&, std::vector<std::string>&)> extra;
};

sigset_t child_signal;
sigset_t original_mask;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string format_seconds(double s) {
  if (s < 1.0) return format("%.1f ms", s * 1000.0);
  return format("%.3f s", s);
}

std::string format_mib(long kb) { return format("%.1f MiB", static_cast<double>(kb) / 1024.0); }

std::string format_bytes(unsigned long long bytes) {
  return format("%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The executable of `name` on PATH, or "" when there is none.
std::string find_program(const char* name) {
  if (std::strchr(name, '/') != nullptr) return access(name, X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts `step` with standard output on `out_fd`; the pid, or -1.
pid_t start_step(const Step& step, int out_fd) {
  std::vector<char*> argv;
  argv.reserve(step.argv.size() + 1);
  for (const std::string& a : step.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    if (chdir(step.cwd.c_str()) != 0) _exit(126);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(null_fd);
  return pid;
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Waits for `pid` until `deadline` (monotonic seconds); kills it after.
// False when it had to be killed.
bool wait_with_deadline(pid_t pid, double deadline, int& wait_status, rusage& usage) {
  for (;;) {
    const pid_t r = wait4(pid, &wait_status, WNOHANG, &usage);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      wait_status = 0;
      return true;
    }
    const double remaining = deadline - now_seconds();
    if (remaining <= 0) {
      kill(pid, SIGKILL);
      while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
      }
      return false;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(remaining);
    ts.tv_nsec = static_cast<long>((remaining - static_cast<double>(ts.tv_sec)) * 1e9);
    // A SIGCHLD that came before this call is still pending and ends it at once.
    (void)sigtimedwait(&child_signal, nullptr, &ts);
  }
}

Sample run_command(const Command& command, double timeout) {
  Sample sample;
  const double start = now_seconds();
  const double deadline = start + timeout;
  for (const Step& step : command.steps) {
    const pid_t pid = start_step(step, -1);
    if (pid < 0) {
      sample.started = false;
      sample.status = -1;
      break;
    }
    int wait_status = 0;
    rusage usage{};
    const bool finished = wait_with_deadline(pid, deadline, wait_status, usage);
    sample.max_rss_kb = std::max(sample.max_rss_kb, usage.ru_maxrss);
    sample.status = status_of(wait_status);
    if (!finished) {
      sample.timed_out = true;
      break;
    }
    if (sample.status != 0 && !command.ours) break;
  }
  sample.seconds = now_seconds() - start;
  return sample;
}

struct Capture {
  unsigned long long bytes = 0;
  unsigned long long rows = 0;  // occurrences of "<tr>", the start of an event row
  int status = -1;
  bool timed_out = false;
};

// One untimed run of a single-step command with its output counted.
Capture capture_output(const Command& command, double timeout) {
  Capture c;
  int fds[2];
  if (command.steps.size() != 1 || pipe2(fds, O_CLOEXEC) != 0) return c;
  const pid_t pid = start_step(command.steps[0], fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return c;
  }
  static char buf[65536];
  static const char needle[] = "<tr>";
  constexpr std::size_t needle_length = sizeof needle - 1;
  std::size_t matched = 0;  // bytes of the needle matched so far, across reads
  const double deadline = now_seconds() + timeout;
  for (;;) {
    const double remaining = deadline - now_seconds();
    if (remaining <= 0) {
      c.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(remaining * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.bytes += static_cast<unsigned long long>(n);
    for (ssize_t i = 0; i < n; ++i) {
      // The needle has no repeated prefix, so a mismatch restarts the match.
      if (buf[i] == needle[matched]) {
        if (++matched == needle_length) {
          ++c.rows;
          matched = 0;
        }
      } else {
        matched = buf[i] == needle[0] ? 1 : 0;
      }
    }
  }
  close(fds[0]);
  int wait_status = 0;
  rusage usage{};
  if (!wait_with_deadline(pid, c.timed_out ? now_seconds() : deadline, wait_status, usage))
    c.timed_out = true;
  c.status = status_of(wait_status);
  return c;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void summarise(Result& r) {
  std::vector<double> times;
  std::vector<int> seen;
  for (const Sample& s : r.samples) {
    times.push_back(s.seconds);
    r.peak_rss_kb = std::max(r.peak_rss_kb, s.max_rss_kb);
    if (s.timed_out) continue;  // its status is our SIGKILL
    if (std::find(seen.begin(), seen.end(), s.status) == seen.end()) seen.push_back(s.status);
  }
  r.median = median_of(times);
  std::sort(seen.begin(), seen.end());
  r.statuses.clear();
  for (int s : seen) r.statuses += (r.statuses.empty() ? "" : ",") + std::to_string(s);
  if (r.timed_out) r.statuses += r.statuses.empty() ? "killed" : ",killed";
}

// Runs the commands of a scenario: one warm-up each, then rounds in which
// every command runs once in turn, so that drift of the machine is shared.
std::vector<Result> run_scenario(const Scenario& sc, const Options& o) {
  std::vector<Result> results(sc.commands.size());
  double round_seconds = 0;
  for (std::size_t i = 0; i < sc.commands.size(); ++i) {
    results[i].command = &sc.commands[i];
    std::fprintf(stderr, "  warm-up: %s\n", sc.commands[i].label.c_str());
    const Sample warm = run_command(sc.commands[i], o.timeout);
    if (warm.timed_out) {
      // Its only sample is the timeout itself: a lower bound, not a time.
      results[i].timed_out = true;
      results[i].samples.push_back(warm);
      std::fprintf(stderr, "  killed after %.0f s: %s\n", o.timeout,
                   sc.commands[i].label.c_str());
      continue;
    }
    round_seconds += warm.seconds;
  }
  int rounds = o.runs;
  if (round_seconds > 0) {
    const double fill = std::ceil(o.budget / round_seconds);
    rounds = static_cast<int>(std::clamp(fill, static_cast<double>(o.runs), 51.0));
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sc.commands.size(); ++i) {
      Result& r = results[i];
      if (r.timed_out) continue;
      const Sample s = run_command(sc.commands[i], o.timeout);
      r.samples.push_back(s);
      if (s.timed_out) r.timed_out = true;
    }
  }
  for (Result& r : results) summarise(r);
  return results;
}

// "1.23" or "> 240" for a command of ours that was killed.
std::string ratio_text(const Result& ours, const Result& base) {
  if (base.timed_out || base.median <= 0) return "n/a";
  const double ratio = ours.median / base.median;
  return ours.timed_out ? format("> %.0f", ratio) : format("%.2f", ratio);
}

// Ours / baseline; infinity when the baseline is unusable. For a command of
// ours that was killed it is a lower bound, which never meets a target.
double ratio_value(const Result& ours, const Result& base) {
  if (base.timed_out || base.median <= 0) return INFINITY;
  return ours.timed_out ? INFINITY : ours.median / base.median;
}

// The ratio as a verdict shows it: "0.93 (≤ 1.25)", "> 89 (≤ 1.25)" or "n/a".
std::string verdict_ratio(const Result& ours, const Result& base, double limit) {
  if (base.timed_out || base.median <= 0) return "n/a";
  return ratio_text(ours, base) + format(" (≤ %.2f)", limit);
}

bool baseline_ok(const Result& r) { return !r.timed_out && r.statuses == "0"; }

// ----- the trees and their files -----

// The current day file of `tree`, relative to it ("" when the link is unreadable).
std::string current_day(const std::string& tree) {
  char target[128];
  const std::string link = tree + "/db/audit/.current";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  return std::string("db/audit/") + target;
}

// Every compressed day file of `tree`, oldest first, relative to it.
std::vector<std::string> compressed_days(const std::string& tree) {
  std::vector<std::string> files;
  std::error_code ec;
  const fs::path root = fs::path(tree) / "db/audit";
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".gz")
      files.push_back(fs::relative(it->path(), tree, ec).string());
  }
  // YYYY/MM/DD with leading zeros: the text order is the calendar order.
  std::sort(files.begin(), files.end());
  return files;
}

unsigned long long file_size(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

// Lines of a day file that are events: neither name lines ("#"), nor "!"
// lines, nor session records (first byte 0x80 and above).
unsigned long long count_event_lines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  static char buf[65536];
  unsigned long long events = 0;
  bool at_line_start = true;
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(buf[i]);
      if (at_line_start && c != '#' && c != '!' && c < 0x80) ++events;
      at_line_start = c == '\n';
    }
  }
  std::fclose(f);
  return events;
}

struct Programs {
  std::string tool, igzip, gzip, wc, truth, xargs;
  int cores = 1;       // the cores this runner may use, as nproc counts them
  std::string lists;   // folder for the file lists of the all-core baselines
};

// The cores this process may run on (taskset narrows them), as nproc says.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

Command ours(const Programs& p, const std::string& tree, std::vector<std::string> args) {
  Command c;
  c.ours = true;
  c.label = "auditreport";
  for (const std::string& a : args) {
    const bool plain = !a.empty() && a.find_first_of(" *;\"'") == std::string::npos;
    c.label += plain ? " " + a : " \"" + a + "\"";
  }
  args.insert(args.begin(), p.tool);
  c.steps.push_back({std::move(args), tree});
  return c;
}

Command one_process(const std::string& program, const std::string& name,
                    const std::vector<std::string>& flags, const std::vector<std::string>& files,
                    const std::string& tree, const std::string& what) {
  Command c;
  c.short_name = name;
  c.label = name + " " + what;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), files.begin(), files.end());
  c.steps.push_back({std::move(argv), tree});
  return c;
}

Command one_process_per_file(const std::string& program, const std::string& name,
                             const std::vector<std::string>& flags,
                             const std::vector<std::string>& files, const std::string& tree) {
  Command c;
  c.short_name = name + " per file";
  c.label = format("%s, one process per file (%zu)", name.c_str(), files.size());
  for (const std::string& f : files) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(f);
    c.steps.push_back({std::move(argv), tree});
  }
  return c;
}

// `xargs -P $(nproc) igzip -dc` over `files`: the floor, on this machine, of
// any report that has to read them. xargs takes the names from a list file
// (the runner starts no shell and gives no standard input), and each igzip
// an equal share, so that every core gets one process and no core two.
Command all_cores(const Programs& p, const std::string& list_name,
                  const std::vector<std::string>& files, const std::string& tree,
                  const std::string& what, std::vector<std::string>& problems) {
  Command c;
  c.short_name = "all-core igzip";
  c.label = "igzip -dc on every usable core (xargs -P nproc) " + what;
  const std::string list = p.lists + "/" + list_name + ".gz-files";
  std::FILE* f = std::fopen(list.c_str(), "w");
  if (f == nullptr) {
    problems.push_back("cannot write " + list);
  } else {
    for (const std::string& name : files) std::fprintf(f, "%s\n", name.c_str());
    std::fclose(f);
  }
  const std::size_t cores = static_cast<std::size_t>(p.cores);
  const std::size_t share = std::max<std::size_t>(1, (files.size() + cores - 1) / cores);
  c.steps.push_back({{p.xargs, "-a", list, "-d", "\\n", "-P", std::to_string(p.cores), "-n",
                      std::to_string(share), p.igzip, "-dc"},
                     tree});
  return c;
}

std::vector<Scenario> make_scenarios(const Options& o, const Programs& p,
                                     std::vector<std::string>& problems) {
  std::vector<Scenario> list;
  const std::string main_tree = o.data + "/main";
  const std::string activity_tree = o.data + "/activity";
  const std::string year_tree = o.data + "/year";
  const std::string catalogue_tree = o.data + "/catalogue";
  const std::string busy_year_tree = o.data + "/busy-year";

  const std::string today = current_day(main_tree);
  const std::vector<std::string> main_gz = compressed_days(main_tree);
  const std::vector<std::string> activity_gz = compressed_days(activity_tree);
  const std::vector<std::string> year_gz = compressed_days(year_tree);
  const std::vector<std::string> busy_year_gz = compressed_days(busy_year_tree);
  if (today.empty()) problems.push_back("main tree: db/audit/.current is unreadable");
  if (main_gz.size() != 29)
    problems.push_back(format("main tree: %zu compressed days, 29 expected", main_gz.size()));
  if (activity_gz.size() != 29)
    problems.push_back(
        format("activity tree: %zu compressed days, 29 expected", activity_gz.size()));
  if (year_gz.size() != 365)
    problems.push_back(format("year tree: %zu compressed days, 365 expected", year_gz.size()));
  if (busy_year_gz.size() != 365)
    problems.push_back(
        format("busy-year tree: %zu compressed days, 365 expected", busy_year_gz.size()));
  const std::string files_main = format("of the %zu compressed days", main_gz.size());

  {
    Scenario s;
    s.id = "1";
    s.title = "SMS count over 30 days";
    s.commands.push_back(ours(p, main_tree, {"30", "0", "sms", "*"}));
    s.commands.push_back(one_process(p.igzip, "igzip -dc", {"-dc"}, main_gz, main_tree, files_main));
    s.commands.push_back(one_process(p.gzip, "gzip -dc", {"-dc"}, main_gz, main_tree, files_main));
    s.commands.push_back(all_cores(p, "main", main_gz, main_tree, files_main, problems));
    s.baselines_of = {{1, 2, 3}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[1]);
      return Verdict{"≤ 2 × igzip -dc", a <= 2.0, verdict_ratio(r[0], r[1], 2.0)};
    };
    s.notes.push_back(
        "Scenario 1 reads the plain current day and the 29 compressed days before it (30 files); "
        "the baselines inflate the 29 compressed files only, so ours does one plain day more.");
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "1b";
    s.title = "SMS count over 30 days, the SMS codes only";
    // 30, 31 and 32 are every SMS code of the generator's catalogue (SMS
    // sent, SMS failed, Alert SMS).
    s.commands.push_back(ours(p, main_tree, {"30", "0", "sms;30;31;32", "*"}));
    s.commands.push_back(one_process(p.igzip, "igzip -dc", {"-dc"}, main_gz, main_tree, files_main));
    s.commands.push_back(all_cores(p, "main", main_gz, main_tree, files_main, problems));
    s.baselines_of = {{1, 2}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[2]);
      return Verdict{"≤ 2 × all-core igzip", a <= 2.0, verdict_ratio(r[0], r[2], 2.0)};
    };
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "2";
    s.title = "Summary of the plain current day";
    s.commands.push_back(ours(p, main_tree, {"1", "0", "sum;", "*"}));
    s.commands.push_back(one_process(p.wc, "wc -l", {"-l"}, {today}, main_tree, "of the day file"));
    s.baselines_of = {{1}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[1]);
      return Verdict{"≤ 6 × wc -l", a <= 6.0, verdict_ratio(r[0], r[1], 6.0)};
    };
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "3";
    s.title = "Full HTML event list of the plain current day";
    s.commands.push_back(ours(p, main_tree, {"1", "0", "", "*"}));
    s.commands.push_back(one_process(p.wc, "wc -l", {"-l"}, {today}, main_tree, "of the day file"));
    s.baselines_of = {{1}};
    const unsigned long long day_bytes = file_size(main_tree + "/" + today);
    s.judge = [day_bytes](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[1]);
      const double limit_kb = (1.5 * static_cast<double>(day_bytes) + 16.0 * 1048576.0) / 1024.0;
      const bool memory_ok = !r[0].timed_out && static_cast<double>(r[0].peak_rss_kb) <= limit_kb;
      return Verdict{"≤ 12 × wc -l, peak RSS ≤ 1.5 × day file + 16 MiB", a <= 12.0 && memory_ok,
                     verdict_ratio(r[0], r[1], 12.0) + ", " + format_mib(r[0].peak_rss_kb) + " (≤ " +
                         format_mib(static_cast<long>(limit_kb)) + ")"};
    };
    const std::string day_path = main_tree + "/" + today;
    const double timeout = o.timeout;
    s.extra = [day_path, day_bytes, timeout](const std::vector<Result>& r,
                                             std::vector<std::string>& lines) {
      const unsigned long long events = count_event_lines(day_path);
      const Capture c = capture_output(*r[0].command, timeout);
      lines.push_back(format("Scenario 3: the day file has %s in %llu event lines.",
                             format_bytes(day_bytes).c_str(), events));
      if (c.timed_out || r[0].timed_out) {
        lines.push_back("Scenario 3: the event list did not finish in time; no rate measured.");
        return;
      }
      const double t = r[0].median;
      lines.push_back(format(
          "Scenario 3: %llu rows (%s) written, exit status %d; %.0f event lines/s and %.0f "
          "rows/s at the median time, %.1f MiB/s written.",
          c.rows, format_bytes(c.bytes).c_str(), c.status, static_cast<double>(events) / t,
          static_cast<double>(c.rows) / t, static_cast<double>(c.bytes) / 1048576.0 / t));
    };
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "4";
    s.title = "Activity report over 30 days, 20000 sessions a day";
    s.commands.push_back(ours(p, activity_tree, {"30", "0", "actrep0/7", "*"}));
    // Bit 1 of the flags keeps every session for its row; without it (6: the
    // user and agent sections only) closed sessions are recycled per day.
    s.commands.push_back(ours(p, activity_tree, {"30", "0", "actrep0/6", "*"}));
    s.commands.push_back(ours(p, activity_tree, {"3", "0", "actrep0/6", "*"}));
    const std::string files_activity = format("of the %zu compressed days", activity_gz.size());
    s.commands.push_back(
        one_process(p.igzip, "igzip -dc", {"-dc"}, activity_gz, activity_tree, files_activity));
    s.commands.push_back(
        all_cores(p, "activity", activity_gz, activity_tree, files_activity, problems));
    s.baselines_of = {{3, 4}, {3, 4}, {}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[3]), b = ratio_value(r[1], r[4]);
      const bool both = !r[1].timed_out && !r[2].timed_out && r[2].peak_rss_kb > 0;
      const double growth =
          both ? static_cast<double>(r[1].peak_rss_kb) / static_cast<double>(r[2].peak_rss_kb)
               : INFINITY;
      return Verdict{
          "/7 ≤ 0.6 × igzip -dc; /6 ≤ 2 × all-core igzip, and its peak RSS of 30 days within "
          "10 % of 3 days",
          a <= 0.6 && b <= 2.0 && growth <= 1.10,
          verdict_ratio(r[0], r[3], 0.6) + ", " + verdict_ratio(r[1], r[4], 2.0) +
              ", RSS 30/3 days " +
              (std::isinf(growth) ? std::string("n/a") : format("%.3f (≤ 1.10)", growth))};
    };
    s.notes.push_back(
        "Scenario 4: the one-process target is judged on actrep0/7; the all-core target and "
        "the memory target on actrep0/6, which asks for no session rows (with /7 every session is kept for its row, so memory "
        "grows with the days by design). The 3-day run is there for its memory. The 30-day "
        "runs read the plain current day besides the 29 compressed days of the baseline.");
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "5";
    s.title = "Mobile page 400000 lines into the current day";
    s.commands.push_back(ours(p, main_tree, {"-M", "1", "0", "", "0;400000", "back", "*"}));
    s.commands.push_back(one_process(p.wc, "wc -l", {"-l"}, {today}, main_tree, "of the day file"));
    s.baselines_of = {{1}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[1]);
      return Verdict{"≤ 2 × wc -l", a <= 2.0, verdict_ratio(r[0], r[1], 2.0)};
    };
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "6";
    s.title = "LIST on a catalogue of 1900 codes";
    s.commands.push_back(ours(p, catalogue_tree, {"LIST"}));
    Command t;
    t.short_name = "/bin/true";
    t.label = "/bin/true";
    t.steps.push_back({{p.truth}, catalogue_tree});
    s.commands.push_back(std::move(t));
    s.baselines_of = {{1}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[1]);
      return Verdict{"≤ 3 × /bin/true", a <= 3.0, verdict_ratio(r[0], r[1], 3.0)};
    };
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "7";
    s.title = "SMS count, year to date, 366 small days";
    s.commands.push_back(ours(p, year_tree, {"ytd", "0", "sms", "*"}));
    s.commands.push_back(one_process_per_file(p.gzip, "gzip -dc", {"-dc"}, year_gz, year_tree));
    s.commands.push_back(one_process(p.igzip, "igzip -dc", {"-dc"}, year_gz, year_tree,
                                     format("of all %zu files in one process", year_gz.size())));
    s.commands.push_back(all_cores(p, "year", year_gz, year_tree,
                                   format("of all %zu files", year_gz.size()), problems));
    s.baselines_of = {{1, 2, 3}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[1]), b = ratio_value(r[0], r[2]);
      return Verdict{"≤ 0.2 × gzip -dc per file and ≤ 1.25 × igzip -dc of all",
                     a <= 0.2 && b <= 1.25, verdict_ratio(r[0], r[1], 0.2) + ", " + verdict_ratio(r[0], r[2], 1.25)};
    };
    s.notes.push_back(
        "Scenario 7 reads the plain current day (December 31) and the 365 compressed days "
        "before it; the baselines inflate the 365 compressed files.");
    list.push_back(std::move(s));
  }
  {
    Scenario s;
    s.id = "8";
    s.title = "Activity, year to date, 366 days of 30000 events";
    s.commands.push_back(ours(p, busy_year_tree, {"ytd", "0", "actrep0/6", "*"}));
    s.commands.push_back(ours(p, busy_year_tree, {"ytd", "0", "act0/7", "*"}));
    const std::string files_busy = format("of all %zu files", busy_year_gz.size());
    s.commands.push_back(one_process(p.igzip, "igzip -dc", {"-dc"}, busy_year_gz, busy_year_tree,
                                     files_busy + " in one process"));
    s.commands.push_back(
        all_cores(p, "busy-year", busy_year_gz, busy_year_tree, files_busy, problems));
    s.baselines_of = {{2, 3}, {2, 3}};
    s.judge = [](const std::vector<Result>& r) {
      const double a = ratio_value(r[0], r[3]), b = ratio_value(r[1], r[3]);
      return Verdict{"both ≤ 2 × all-core igzip", a <= 2.0 && b <= 2.0,
                     verdict_ratio(r[0], r[3], 2.0) + ", " + verdict_ratio(r[1], r[3], 2.0)};
    };
    s.notes.push_back(
        "Scenario 8 reads the plain current day (December 31) and the 365 compressed days "
        "before it; the baselines inflate the 365 compressed files.");
    list.push_back(std::move(s));
  }
  return list;
}

std::string machine_line() {
  std::string cpu = "unknown processor";
  if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "model name", 10) == 0) {
        const char* colon = std::strchr(line, ':');
        if (colon != nullptr) {
          cpu = colon + 1;
          while (!cpu.empty() && (cpu.front() == ' ' || cpu.front() == '\t')) cpu.erase(0, 1);
          while (!cpu.empty() && (cpu.back() == '\n' || cpu.back() == ' ')) cpu.pop_back();
        }
        break;
      }
    }
    std::fclose(f);
  }
  utsname u{};
  uname(&u);
  return format("%ld cores online, %d of them usable by this run (nproc), %s, Linux %s",
                sysconf(_SC_NPROCESSORS_ONLN), usable_cores(), cpu.c_str(), u.release);
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--tool") {
      o.tool = value;
    } else if (arg == "--data") {
      o.data = value;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--runs") {
      o.runs = std::atoi(value);
    } else if (arg == "--timeout") {
      o.timeout = std::atof(value);
    } else if (arg == "--budget") {
      o.budget = std::atof(value);
    } else if (arg == "--tsv") {
      o.tsv = value;
    } else if (arg == "--only") {
      const std::string ids = value;
      for (std::size_t start = 0; start <= ids.size();) {
        std::size_t end = ids.find(',', start);
        if (end == std::string::npos) end = ids.size();
        if (end == start) return false;
        o.only.push_back(ids.substr(start, end - start));
        start = end + 1;
      }
    } else {
      return false;
    }
  }
  return !o.tool.empty() && !o.data.empty() && !o.out.empty() && o.runs >= 1 && o.timeout > 0;
}

std::string escape_cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fputs(
        "usage: run_bench --tool PATH --data DIR --out FILE [--runs N] [--timeout S] "
        "[--budget S] [--only 1,1b,3,...] [--tsv FILE]\n",
        stderr);
    return 2;
  }
  std::error_code ec;
  o.tool = fs::absolute(o.tool, ec).string();
  o.data = fs::absolute(o.data, ec).string();

  Programs p;
  p.tool = o.tool;
  p.igzip = find_program("igzip");
  p.gzip = find_program("gzip");
  p.wc = find_program("wc");
  p.truth = access("/bin/true", X_OK) == 0 ? "/bin/true" : find_program("true");
  p.xargs = find_program("xargs");
  p.cores = usable_cores();
  const fs::path out_parent = fs::absolute(o.out, ec).parent_path();
  fs::create_directories(out_parent, ec);
  p.lists = out_parent.string();
  if (access(p.tool.c_str(), X_OK) != 0 || p.igzip.empty() || p.gzip.empty() || p.wc.empty() ||
      p.truth.empty() || p.xargs.empty()) {
    std::fprintf(stderr, "run_bench: missing a program (tool %s, igzip, gzip, wc, true, xargs)\n",
                 p.tool.c_str());
    return 1;
  }

  // SIGCHLD stays blocked so that sigtimedwait can wait for it with a deadline.
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_signal, &original_mask);

  std::vector<std::string> problems;
  std::vector<Scenario> scenarios = make_scenarios(o, p, problems);
  for (const std::string& problem : problems) std::fprintf(stderr, "run_bench: %s\n", problem.c_str());

  std::vector<std::string> table;
  std::vector<std::string> notes;
  std::vector<std::string> tsv_lines;
  table.push_back(
      "| # | command | runs | median | ratio of ours | peak RSS | exit | target | result |");
  table.push_back("| --- | --- | ---: | ---: | --- | ---: | --- | --- | --- |");
  int met = 0, judged = 0;
  for (const Scenario& sc : scenarios) {
    if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), sc.id) == o.only.end())
      continue;
    std::fprintf(stderr, "scenario %s: %s\n", sc.id.c_str(), sc.title.c_str());
    const std::vector<Result> results = run_scenario(sc, o);
    const Verdict v = sc.judge(results);
    bool usable = true;
    for (std::size_t i = 0; i < results.size(); ++i)
      if (!results[i].command->ours && !baseline_ok(results[i])) usable = false;
    ++judged;
    if (v.met && usable) ++met;
    std::size_t ours_index = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Result& r = results[i];
      const Command& c = *r.command;
      std::string ratio = "baseline";
      std::string target, verdict;
      if (c.ours) {
        ratio.clear();
        const std::vector<int>& bases =
            ours_index < sc.baselines_of.size() ? sc.baselines_of[ours_index] : std::vector<int>{};
        for (int b : bases) {
          if (!ratio.empty()) ratio += "; ";
          ratio += ratio_text(r, results[static_cast<std::size_t>(b)]) + " × " +
                   results[static_cast<std::size_t>(b)].command->short_name;
        }
        if (ratio.empty()) ratio = "(memory reference)";
        if (ours_index == 0) {
          target = v.target;
          verdict = (v.met && usable ? "**met**: " : "**not met**: ") + v.detail;
          if (!usable) verdict += " (a baseline failed)";
        }
        ++ours_index;
      }
      std::string median = r.timed_out && r.samples.size() == 1
                               ? "> " + format_seconds(o.timeout) + " (killed)"
                               : format_seconds(r.median);
      tsv_lines.push_back(format("%s\t%s\t%.6f\t%ld\t%s", sc.id.c_str(), c.label.c_str(),
                                 r.median, r.peak_rss_kb, r.statuses.c_str()));
      table.push_back(format("| %s | %s | %zu | %s | %s | %s | %s | %s | %s |", sc.id.c_str(),
                             escape_cell(c.label).c_str(), r.samples.size(), median.c_str(),
                             ratio.c_str(), format_mib(r.peak_rss_kb).c_str(),
                             r.statuses.c_str(), target.c_str(), verdict.c_str()));
    }
    for (const std::string& n : sc.notes) notes.push_back(n);
    if (sc.extra) sc.extra(results, notes);
  }

  std::string report;
  report += "# Benchmark results\n\n";
  report += machine_line() + ".\n";
  report += format(
      "Each command ran once to warm up, then at least %d times, the commands of a scenario "
      "taking turns; a run is killed after %.0f s. Median wall times; ratios are ours over "
      "the baseline in the same run. Peak RSS is the largest ru_maxrss of the runs.\n\n",
      o.runs, o.timeout);
  for (const std::string& line : table) report += line + "\n";
  report += format("\n%d of %d targets met.\n\n", met, judged);
  for (const std::string& n : notes) report += "- " + n + "\n";
  for (const std::string& problem : problems) report += "- Data problem: " + problem + "\n";

  std::fputs(report.c_str(), stdout);
  const fs::path out_path(o.out);
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path(), ec);
  std::FILE* f = std::fopen(o.out.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "run_bench: cannot write %s\n", o.out.c_str());
    return 1;
  }
  std::fputs(report.c_str(), f);
  std::fclose(f);
  std::fprintf(stderr, "run_bench: table written to %s\n", o.out.c_str());
  if (!o.tsv.empty()) {
    std::FILE* t = std::fopen(o.tsv.c_str(), "w");
    if (t == nullptr) {
      std::fprintf(stderr, "run_bench: cannot write %s\n", o.tsv.c_str());
      return 1;
    }
    for (const std::string& line : tsv_lines) std::fprintf(t, "%s\n", line.c_str());
    std::fclose(t);
  }
  return 0;
}
