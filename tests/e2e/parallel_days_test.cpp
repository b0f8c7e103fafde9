// The day workers against the serial reader, which is their oracle: random
// generated trees and random requests of every form, each run in process
// serially and then with 1, 2 and 7 workers, compared byte for byte with the
// exit status and with what became of the -S file. The program binary, which
// always runs with the default workers, is held to the serial bytes for a
// few requests of each tree.
//
// Everything is drawn from fixed seeds, so a run is the same every time (and
// a report under ThreadSanitizer is about the same requests).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/period_scan.h"
#include "app/run_setup.h"
#include "log/day_workers.h"
#include "log/log_stream.h"
#include "base/cores.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "support/test_util.h"

#ifndef AUDIT_GENERATOR
#error "AUDIT_GENERATOR must name the sample_appliance binary"
#endif

namespace audit::test {

namespace {

namespace fs = std::filesystem;

// A generated tree: a value of -1 is drawn from the seed. The pinned ones
// are the edges: no events, a single day, the longest and busiest walks; the
// ends put the current day on the 1st of a month (the monthly reports then
// cover the month before), on January 1st and 2nd (periods reach into the
// year before), on February 29th and on December 31st of a leap year.
struct TreeRecipe {
  unsigned seed;
  const char* end;
  int days;      // 1..40
  int events;    // 0..3000 a day
  int sessions;  // 0..100 a day
};

const TreeRecipe trees[] = {
    {101, "2024-03-01", 40, 3000, -1}, {202, "2025-01-01", -1, -1, -1},
    {303, "2025-01-02", 33, -1, 60},   {404, "2024-12-31", 1, 2500, -1},
    {505, "2023-03-15", 25, 0, 10},    {606, "2024-06-01", 40, -1, -1},
    {707, "2024-02-29", -1, 3000, -1}, {808, "2023-01-01", -1, -1, 0},
};

// How a tree shows in test names and reports.
void PrintTo(const TreeRecipe& t, std::ostream* os) {
  *os << "seed " << t.seed << " ending " << t.end;
}

constexpr int requests_per_tree = 80;
constexpr int worker_counts[] = {1, 2, 7};
// Detailed reports of mismatches per tree; the rest are only counted.
constexpr int reported_mismatches = 8;

// Names the requests draw from: the catalogue's codes and the tree's ids.
const std::vector<int> catalogue_codes = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  11,  12,
                                          13, 14, 15, 16, 17, 20, 21, 30, 31, 32,  40,  41,  42,
                                          45, 50, 51, 52, 53, 60, 75, 100, 101, 800, 801, 802, 1200};
const char* const sms_patterns[] = {"Backup", "Server", "Your code", "Meeting", "+4",
                                    "gateway", "Tak", "no such text"};
const char* const home_prefixes[] = {"", "+46", "+1", "+44", "45", "+"};

using Rng = std::mt19937;

// A number below `n`, the same on every standard library (unlike the
// distributions of <random>).
unsigned below(Rng& rng, unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng() % n); }
bool chance(Rng& rng, unsigned percent) { return below(rng, 100) < percent; }
template <typename T>
const T& any_of(Rng& rng, const std::vector<T>& v) {
  return v[below(rng, static_cast<unsigned>(v.size()))];
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

struct TreeNames {
  std::vector<std::uint32_t> domains, users, devices, appliances, contacts;
};

// The ids named in one day file ("#hex\tname" lines).
void collect_names(log::LogStream stream, TreeNames& names, std::vector<std::uint32_t>& seen) {
  if (!stream.ok()) return;
  std::vector<char> buf(1 << 16);
  for (std::size_t n; (n = stream.read_line(buf.data(), buf.size())) > 0;) {
    if (buf[0] != '#') continue;
    char* end = nullptr;
    const unsigned long id = std::strtoul(buf.data() + 1, &end, 16);
    if (end == buf.data() + 1 || *end != '\t') continue;
    const auto v = static_cast<std::uint32_t>(id);
    bool known = false;
    for (std::uint32_t s : seen) known = known || s == v;
    if (known) continue;
    seen.push_back(v);
    if ((v >> 24) == 0x04) names.domains.push_back(v);
    else if ((v >> 20) == 0x081) names.appliances.push_back(v);
    else if ((v >> 24) == 0x08) names.devices.push_back(v);
    else if ((v >> 24) == 0x0c) names.contacts.push_back(v);
    else names.users.push_back(v);
  }
}

TreeNames names_of(const std::string& root) {
  TreeNames names;
  std::vector<std::uint32_t> seen;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/db/audit")) {
    if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    collect_names(f.ends_with(".gz") ? log::LogStream::inflate_gzip(f.c_str())
                                     : log::LogStream::open_plain(f.c_str()),
                  names, seen);
  }
  // Ids no file names: selecting them must select nothing, the same way.
  names.domains.push_back(0x40000ff);
  names.users.push_back(0x7ff);
  names.devices.push_back(0x80009ff);
  return names;
}

// One request: its words after the program's name, and whether it reads
// the extra file.
struct Request {
  std::vector<std::string> words;
  bool extra = false;
  bool clock = false;  // -p: the footer may show the clock
};

constexpr const char* extra_name = "live.sessions";

class RequestMaker {
 public:
  RequestMaker(Rng& rng, const TreeNames& names, int days, int events)
      : rng_(rng), names_(names), days_(days), events_(events) {}

  Request make() {
    Request r;
    if (chance(rng_, 15)) {
      r.words.push_back("-p");
      r.clock = true;
    }
    if (chance(rng_, 20)) {
      r.words.push_back(std::string("-S") + extra_name);
      r.extra = true;
    }
    if (chance(rng_, 4)) r.words.insert(r.words.end(), {"-l", "xx"});  // falls back to en
    const unsigned form = below(rng_, 100);
    if (form < 2) {
      r.words.push_back("LIST");
      if (chance(rng_, 50)) r.words.push_back("FILES");
      return r;
    }
    if (form < 5) {  // incomplete: no domains word, or nothing after the period
      r.words.push_back(period());
      if (chance(rng_, 50)) r.words.insert(r.words.end(), {offset(), codes()});
      return r;
    }
    const bool mobile = form < 22;
    if (mobile) r.words.insert(r.words.begin(), "-M");
    r.words.push_back(period());
    r.words.push_back(offset());
    r.words.push_back(mobile ? codes() : selector(form));
    if (mobile) {
      r.words.push_back(skip());
      r.words.push_back(chance(rng_, 70) ? "back" : "home page&x=\"1\"");
    }
    r.words.push_back(domains());
    add_objects(r.words);
    return r;
  }

 private:
  std::string period() {
    static const char* const fixed[] = {"0", "1", "2", "3", "7", "10", "30", "31", "32",
                                        "40", "45", "mtd", "ytd", "-1", "MTD"};
    if (chance(rng_, 25)) return std::to_string(below(rng_, 46));
    return fixed[below(rng_, sizeof fixed / sizeof fixed[0])];
  }

  std::string offset() {
    static const char* const fixed[] = {"0", "0", "0", "60", "-90", "120", "-600", "1440", "330"};
    if (chance(rng_, 15)) return std::to_string(static_cast<int>(below(rng_, 3000)) - 1500);
    return fixed[below(rng_, sizeof fixed / sizeof fixed[0])];
  }

  // A code list: empty (every code), or codes of the catalogue with now and
  // then an unknown one or an empty field (which ends the list).
  std::string codes() {
    if (chance(rng_, 40)) return "";
    std::string text;
    const unsigned n = 1 + below(rng_, 6);
    for (unsigned i = 0; i < n; ++i) {
      if (i > 0) text += chance(rng_, 5) ? ";;" : ";";
      text += chance(rng_, 8) ? "9999" : std::to_string(any_of(rng_, catalogue_codes));
    }
    return text;
  }

  std::string sms_codes() {
    static const char* const fixed[] = {"30;31;32", "30;31;32", "30;31", "30", "32", "31;1;2", ""};
    if (chance(rng_, 10)) return codes();
    return fixed[below(rng_, sizeof fixed / sizeof fixed[0])];
  }

  std::string selector(unsigned form) {
    const char* prefix = home_prefixes[below(rng_, sizeof home_prefixes / sizeof home_prefixes[0])];
    if (form < 40) return codes();                                  // event list
    if (form < 52) return "sum;" + codes();                         // summary
    if (form < 62) return "sms" + std::string(prefix) + ";" + sms_codes();
    if (form < 68) return "sum;sms" + std::string(prefix) + ";" + sms_codes();
    if (form < 80) {
      std::string pattern = chance(rng_, 40) ? sms_patterns[below(rng_, 8)] : "";
      if (chance(rng_, 10)) return "smsrep" + std::string(prefix) + ";" + sms_codes();
      return "smsrep" + pattern + "/" + std::to_string(below(rng_, 4)) + "/" + prefix + ";" +
             sms_codes();
    }
    // Activity: a domain filter (none, all, one domain of the tree) and
    // hexadecimal flags; without the "/" the number starts the code list.
    std::string filter;
    switch (below(rng_, 4)) {
      case 0: break;
      case 1: filter = "0"; break;
      case 2: filter = "4000001"; break;
      default: filter = hex(any_of(rng_, names_.domains)); break;
    }
    const std::string act = chance(rng_, 45) ? "actrep" : "act";
    if (chance(rng_, 8)) return act + std::to_string(below(rng_, 8));
    static const unsigned flags[] = {1, 2, 4, 7, 0x10, 0x11, 0x12, 0x16, 0x20, 0x37, 0x3f, 0};
    const unsigned f = chance(rng_, 25) ? below(rng_, 0x40) : flags[below(rng_, 12)];
    return act + filter + "/" + hex(f);
  }

  std::string skip() {
    if (chance(rng_, 35)) return "0;0";
    const unsigned day = below(rng_, static_cast<unsigned>(days_) + 2);
    const unsigned line = below(rng_, static_cast<unsigned>(events_) + 300);
    return std::to_string(day) + ";" + std::to_string(line);
  }

  std::string id_word(std::uint32_t id, const char* name_prefix) {
    return chance(rng_, 30) ? std::string(name_prefix) + hex(id) : hex(id);
  }

  std::string domains() {
    const unsigned kind = below(rng_, 100);
    if (kind < 45) return "*";
    if (kind < 50) return "";
    const unsigned n = 1 + below(rng_, 3);
    std::string text = kind < 70 ? "@" : "";
    for (unsigned i = 0; i < n; ++i) {
      if (i > 0) text += ";";
      const std::uint32_t d = any_of(rng_, names_.domains);
      text += kind < 70 ? hex(d - 0x4000000) : id_word(d, "d_");
    }
    return text;
  }

  void add_objects(std::vector<std::string>& words) {
    if (chance(rng_, 60)) return;
    const unsigned n = 1 + below(rng_, 2);
    for (unsigned i = 0; i < n; ++i) {
      switch (below(rng_, 4)) {
        case 0: words.push_back(id_word(any_of(rng_, names_.users), "u_")); break;
        case 1: words.push_back(id_word(any_of(rng_, names_.devices), "n_")); break;
        case 2:
          if (!names_.appliances.empty()) words.push_back(hex(any_of(rng_, names_.appliances)));
          break;
        default:
          if (!names_.contacts.empty()) words.push_back(hex(any_of(rng_, names_.contacts)));
          break;
      }
    }
    // The first empty word ends the objects: what follows is not one.
    if (chance(rng_, 10)) words.insert(words.end(), {"", hex(any_of(rng_, names_.users))});
  }

  Rng& rng_;
  const TreeNames& names_;
  int days_;
  int events_;
};

struct Outcome {
  int status = -1;
  std::string out;
  bool extra_left = false;  // the -S file was still there after the run
};

// The -p footer's clock, fixed so that the in-process runs agree.
std::time_t fixed_clock() { return 1709900000; }

std::string request_text(const Request& r) {
  std::string text = "auditreport";
  for (const std::string& w : r.words) text += " '" + w + "'";
  return text;
}

// "line N: serial <...> / other <...>" for the first line that differs.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t start = 0;
  int line = 1;
  for (;;) {
    const std::size_t ea = a.find('\n', start), eb = b.find('\n', start);
    const std::string la = start <= a.size() ? a.substr(start, ea - start) : "<end>";
    const std::string lb = start <= b.size() ? b.substr(start, eb - start) : "<end>";
    if (la != lb || (ea == std::string::npos) != (eb == std::string::npos)) {
      const auto cut = [](const std::string& s) { return s.size() > 400 ? s.substr(0, 400) + "..." : s; };
      return "line " + std::to_string(line) + ": serial <" + cut(la) + "> / workers <" + cut(lb) + ">";
    }
    if (ea == std::string::npos) return "none (same lines)";
    start = ea + 1;
    ++line;
  }
}

class ParallelDays : public ApplianceTree, public ::testing::WithParamInterface<TreeRecipe> {
 protected:
  // Runs the generator with `args`, its output discarded; true on status 0.
  static bool generate(std::vector<std::string> words) {
    words.insert(words.begin(), AUDIT_GENERATOR);
    return run_quietly(words) == 0;
  }

  // The request run in process with `workers` day workers.
  Outcome run_in_process(const Request& r, int workers) {
    if (r.extra) write_file(extra_name, extra_);
    reset_global_state();
    log::set_day_workers(workers);  // after the reset, which restores the default
    // No workers: the oracle, every helper of every layer in line.
    base::set_serial(workers == 0);
    app::now = fixed_clock;
    const InProcessRun run = run_in_this_process(r.words);
    Outcome o{run.status, run.out};
    o.extra_left = exists(extra_name);
    std::error_code ignored;
    fs::remove(fs::path(root()) / extra_name, ignored);
    return o;
  }

  Outcome run_binary(const Request& r) {
    if (r.extra) write_file(extra_name, extra_);
    const RunResult run = run_tool(r.words);
    Outcome o{run.status, run.out, exists(extra_name)};
    EXPECT_EQ(run.err, "") << request_text(r);
    std::error_code ignored;
    fs::remove(fs::path(root()) / extra_name, ignored);
    return o;
  }

  // Records a mismatch of `other` against the serial outcome; true when they agree.
  bool agree(const Request& r, const char* who, const Outcome& serial, const Outcome& other) {
    if (serial.status == other.status && serial.out == other.out &&
        serial.extra_left == other.extra_left)
      return true;
    if (++mismatches_ <= reported_mismatches) {
      ADD_FAILURE() << "tree seed " << GetParam().seed << " (" << generator_words_ << ")\n"
                    << "request: " << request_text(r) << "\n"
                    << who << ": status " << serial.status << " serial, " << other.status
                    << " here; -S file left " << serial.extra_left << " serial, "
                    << other.extra_left << " here; " << serial.out.size() << " / "
                    << other.out.size() << " bytes\nfirst difference: "
                    << first_difference(serial.out, other.out);
    }
    return false;
  }

  std::string extra_;            // what -S reads: the start of another day's log
  std::string generator_words_;  // the tree's generator options, for reports
  int mismatches_ = 0;
};

TEST_P(ParallelDays, WorkersGiveTheSerialBytesAndStatus) {
  const TreeRecipe& recipe = GetParam();
  Rng rng(recipe.seed);
  const int days = recipe.days >= 0 ? recipe.days : 1 + static_cast<int>(below(rng, 40));
  const int events = recipe.events >= 0 ? recipe.events : static_cast<int>(below(rng, 3001));
  const int sessions = recipe.sessions >= 0 ? recipe.sessions : static_cast<int>(below(rng, 101));
  const std::vector<std::string> options = {
      "--days", std::to_string(days), "--events", std::to_string(events), "--sessions",
      std::to_string(sessions), "--seed", std::to_string(recipe.seed), "--end", recipe.end};
  for (const std::string& w : options) generator_words_ += (generator_words_.empty() ? "" : " ") + w;
  std::vector<std::string> words = {"--root", root()};
  words.insert(words.end(), options.begin(), options.end());
  ASSERT_TRUE(generate(words)) << generator_words_;

  // The extra file continues the current day with another appliance's day:
  // names, events and session records the tree has not seen.
  const std::string extra_root = root() + "/extra-source";
  ASSERT_TRUE(generate({"--root", extra_root, "--days", "1", "--events", "400", "--sessions", "30",
                        "--seed", std::to_string(recipe.seed + 1), "--end", recipe.end}));
  {
    std::string end = recipe.end;
    for (char& c : end) c = c == '-' ? '/' : c;
    const std::string day = slurp(extra_root + "/db/audit/" + end);
    ASSERT_FALSE(day.empty());
    // A cut at a line end somewhere in the file, so the runs differ in length.
    std::size_t cut = day.find('\n', below(rng, static_cast<unsigned>(day.size())));
    extra_ = day.substr(0, cut == std::string::npos ? day.size() : cut + 1);
  }

  const TreeNames names = names_of(root());
  ASSERT_FALSE(names.domains.empty());
  ASSERT_FALSE(names.users.empty());
  ASSERT_FALSE(names.devices.empty());

  RequestMaker maker(rng, names, days, events);
  std::vector<Request> requests;
  // Walks over every compressed day of the tree, whatever the draw gives.
  requests.push_back({{"45", "0", "", "*"}, false, false});
  requests.push_back({{"ytd", "0", "sum;", "*"}, false, false});
  requests.push_back({{"-S" + std::string(extra_name), "40", "0", "sms;30;31;32", "*"}, true, false});
  requests.push_back({{"40", "0", "actrep0/7", "*"}, false, false});
  while (requests.size() < static_cast<std::size_t>(requests_per_tree)) requests.push_back(maker.make());

  int compared = 0;
  std::vector<std::size_t> agreed;  // serial runs the binary is held to
  std::vector<Outcome> serial_of(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    serial_of[i] = run_in_process(r, 0);
    bool all = true;
    for (int workers : worker_counts) {
      const std::string who = std::to_string(workers) + " workers";
      all = agree(r, who.c_str(), serial_of[i], run_in_process(r, workers)) && all;
      ++compared;
    }
    if (all && !r.clock) agreed.push_back(i);
  }

  // The binary with its default workers: the fixed walks above and a few
  // drawn ones (not -p, whose footer shows the real clock).
  int binary_runs = 0;
  for (std::size_t k = 0; k < agreed.size() && binary_runs < 6; ++k) {
    const std::size_t i = agreed[k];
    if (k >= 4 && k % 9 != 0) continue;
    (void)agree(requests[i], "the binary", serial_of[i], run_binary(requests[i]));
    ++binary_runs;
  }
  if (mismatches_ > reported_mismatches)
    ADD_FAILURE() << mismatches_ - reported_mismatches << " further mismatches not shown";

  RecordProperty("cases_compared", compared);
  RecordProperty("binary_runs", binary_runs);
  // How the serial answers fell, to see what the draw covered.
  int by_status[10] = {};
  std::size_t bytes = 0;
  for (const Outcome& o : serial_of) {
    if (o.status >= 0 && o.status < 10) ++by_status[o.status];
    bytes += o.out.size();
  }
  std::printf(
      "tree seed %u (%s): %zu requests, %d in-process comparisons, %d binary runs; serial "
      "statuses 0:%d 1:%d 5:%d 8:%d, %zu bytes of serial output\n",
      recipe.seed, generator_words_.c_str(), requests.size(), compared, binary_runs, by_status[0],
      by_status[1], by_status[5], by_status[8], bytes);
}

std::string tree_name(const ::testing::TestParamInfo<TreeRecipe>& info) {
  return "seed" + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(GeneratedTrees, ParallelDays, ::testing::ValuesIn(trees), tree_name);

}  // namespace

}  // namespace audit::test
