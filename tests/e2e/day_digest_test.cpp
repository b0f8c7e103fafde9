// The digests of closed days against the files they digest: reports read
// with no digest, with every digest and with some of them damaged give the
// same bytes and status; a digest that no longer names its day file as it is
// now is never read; INDEX never digests today and, killed, leaves nothing a
// report reads.
#include <fcntl.h>
#include <isa-l/crc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/period_scan.h"
#include "base/cores.h"
#include "log/day_digest.h"
#include "log/day_workers.h"
#include "log/log_stream.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "support/log_builders.h"
#include "support/test_util.h"

#ifndef AUDIT_GENERATOR
#error "AUDIT_GENERATOR must name the sample_appliance binary"
#endif

namespace audit::test {
namespace {

namespace fs = std::filesystem;
using Rng = std::mt19937;

// Returns 0 for n == 0 instead of dividing by zero, so a caller that indexes a list with the
// result must know that the list is not empty. The standard prescribes the sequence of mt19937,
// while the library's distributions may differ between implementations; the plain remainder keeps
// a seed's draws the same on each.
unsigned below(Rng& rng, unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng() % n); }
bool chance(Rng& rng, unsigned percent) { return below(rng, 100) < percent; }

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// The default comparison takes in the status and every output byte. The -1 is there until a run
// has filled it in.
struct Outcome {
  int status = -1;
  std::string out;
  bool operator==(const Outcome&) const = default;
};

// For failure messages: each word is quoted, so an empty selector or one with a blank, such as
// "smsrepYour code/...", can still be told apart from its neighbours.
std::string request_text(const std::vector<std::string>& words) {
  std::string text = "auditreport";
  for (const std::string& w : words) text += " '" + w + "'";
  return text;
}

// The part of the path that a day file and its digest share: db/audit/2024/05/02.gz belongs to
// db/index/2024/05/02. The padding with zeros also makes the order of the text the order of the
// dates.
std::string day_name(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", year, month, day);
  return buf;
}

class DayDigest : public ApplianceTree {
 protected:
  // Runs the generator as a program of its own and reports whether it ended with 0. The number of
  // days counts the end date, which is the tree's today: 4 days to 2024-05-04 start on the 1st.
  static bool generate(const std::string& root, int days, int events, int sessions, unsigned seed,
                       const std::string& end) {
    return run_quietly({AUDIT_GENERATOR, "--root", root, "--days", std::to_string(days), "--events",
                        std::to_string(events), "--sessions", std::to_string(sessions), "--seed",
                        std::to_string(seed), "--end", end}) == 0;
  }

  // A request in process: `workers` 0 is the reader alone (with every
  // helper in line unless `helpers`: then prefetch inflates ahead), -1 the
  // default.
  static Outcome run_in_process(const std::vector<std::string>& words, int workers,
                                bool helpers = false) {
    // The reader keeps its tables in globals, so the state is reset before the run and again after
    // it: names or counts left over from one request would otherwise show up in the next, or in
    // the direct calls the tests make.
    reset_global_state();
    log::set_day_workers(workers);
    base::set_serial(workers == 0 && !helpers);
    // The clock stands at 2024-03-08 12:13:20 UTC for every run in process, so two outcomes that
    // are compared cannot differ because time passed between them.
    app::now = [] { return std::time_t{1709900000}; };
    const InProcessRun run = run_in_this_process(words);
    const Outcome o{run.status, run.out};
    reset_global_state();
    return o;
  }

  // The day files' text of a compressed day, as the reader sees it.
  static std::string inflated(const std::string& path) {
    log::LogStream stream = log::LogStream::inflate_gzip(path.c_str());
    std::string text;
    const unsigned char* data = nullptr;
    // The stream hands out a pointer to its block and the number of bytes in it; each block is
    // copied before the next read, and a length of 0 ends the loop.
    for (std::size_t n; (n = stream.read_block(data)) > 0;) text.append(reinterpret_cast<const char*>(data), n);
    return text;
  }

  // Every db/index file that is not a temporary one, relative to the tree.
  std::vector<std::string> digests() const {
    std::vector<std::string> found;
    const fs::path index = fs::path(root()) / "db/index";
    if (!fs::exists(index)) return found;
    for (const auto& e : fs::recursive_directory_iterator(index)) {
      if (e.is_regular_file() && e.path().filename().string()[0] != '.')
        found.push_back(fs::relative(e.path(), root()).string());
    }
    // Directory iteration has no set order. The tests compare this list with literal lists and
    // pair it by index with contents read earlier, so it must be sorted.
    std::sort(found.begin(), found.end());
    return found;
  }
};

// Lines that sit at the edges of what the digest cuts and keeps: long lines
// in pieces (name, event, session record), NUL bytes, lines of the wrong
// shape, the "G" rule, empty first fields, and a last name line without
// its newline.
std::string edge_lines(std::uint32_t time, std::uint32_t user, std::uint32_t domain,
                       std::uint32_t object) {
  std::string lines;
  lines += event_line(time, user, domain, object, 0, 30, "+4612345\t" + std::string(5000, 'x'));
  lines += event_line(time + 1, user, domain, 0, 0, 31, "+46" + std::string(5000, '7'));
  lines += event_line(time + 2, user, domain, object, 0, 32, std::string(3980, 'y') + "\t+4677");
  lines += name_line(0x7770, std::string(5000, 'N'));
  lines += "\x83" + std::string(5000, '\x81') + "\n";
  // Eight bytes with a NUL as the fourth. The length is passed because a string made from the bare
  // literal would end at that NUL.
  lines += event_line(time + 3, user, domain, object, 0, 30, std::string("+46\0" "99\tz", 8));
  lines += "!ignored\n\n#\n#zz\tbad\n";
  // Ends after the peer, so the code and the text are missing. The line a little further on has
  // all its fields but "3x0" where the code belongs.
  lines += hex(time + 4) + "\t" + hex(user) + "\t" + hex(domain) + "\t0\t0\n";
  lines += event_line(time + 5, 9, domain, object, 0, 9, "Gone\t+4611");
  lines += event_line(time + 6, user, domain, object, 0, 30, "\t+4622\tthird");
  lines += event_line(time + 7, user, domain, object, 0, 30, "  +4533\t");
  lines += hex(time + 8) + "\t" + hex(user) + "\t" + hex(domain) + "\t0\t0\t3x0\t+4644\tq\n";
  lines += event_line(time + 9, user, domain, 0x4000001, domain, 31, "0045 1234\ta\tb");
  // The two session records both carry 4242, and the second is stamped ten seconds after the
  // first.
  lines += session_record(0x83, {time + 10, user, domain, domain, 0x8000010, domain, 0x8100001,
                                 domain, 4242, 2});
  lines += session_record(0x85, {time + 20, 4242, 1000});
  // Must stay the last piece appended: it has no newline, so whatever followed would become part
  // of the name.
  lines += "#7771\tNo newline";
  return lines;
}

struct TreeNames {
  std::vector<std::uint32_t> domains, users;
};

// Adds the ids of the text's name lines to `names` and returns the result, so a caller can chain
// it over several days. Duplicates are dropped and the order of first appearance is kept, which
// matters because requests pick names by a seeded index.
TreeNames names_in(const std::string& text, TreeNames names) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without this, a last line that has no newline would leave npos in `end`, and `start = end +
    // 1` would wrap to 0 and scan the text forever.
    if (end == std::string::npos) end = text.size();
    if (text[start] == '#') {
      char* after = nullptr;
      const auto id = static_cast<std::uint32_t>(std::strtoul(text.c_str() + start + 1, &after, 16));
      // Takes a line only if at least one hex digit was read and a tab follows directly:
      // "#7771\tNo newline" gives 0x7771, while "#zz\tbad" stops at its first character and is
      // skipped.
      if (after != text.c_str() + start + 1 && *after == '\t') {
        // Sorted by the top byte: 0x04 goes to the domains, 0x08 is left out, and everything else
        // lands among the users, devices of other kinds included.
        auto& list = (id >> 24) == 0x04 ? names.domains : names.users;
        if (std::find(list.begin(), list.end(), id) == list.end() && (id >> 24) != 0x08) list.push_back(id);
      }
    }
    start = end + 1;
  }
  return names;
}

// Requests of the forms a digest serves, with now and then one that reads
// the files whatever (lists, summaries, SMS reports, mobile pages).
std::vector<std::string> make_request(Rng& rng, const TreeNames& names) {
  static const char* const periods[] = {"1", "2", "3", "7", "30", "40", "mtd", "ytd", "45"};
  static const char* const offsets[] = {"0", "0", "60", "-90", "330"};
  static const char* const prefixes[] = {"", "+46", "+1", "45", "+"};
  static const char* const codes[] = {"30;31;32", "30", "31;1;2", "", "32;9", "5;30"};
  std::vector<std::string> w;
  if (chance(rng, 10)) w.push_back("-p");
  // One draw out of 100 decides the form: 25 parts "sms", 20 "sum;sms", 35 activity, 7 "smsrep", 5
  // "sum;" and 3 a bare code list. The 5 parts from 95 up are mobile pages and take the activity
  // branch too.
  const unsigned form = below(rng, 100);
  const bool mobile = form >= 95;
  if (mobile) w.push_back("-M");
  w.push_back(periods[below(rng, 9)]);
  w.push_back(offsets[below(rng, 5)]);
  const std::string prefix = prefixes[below(rng, 5)];
  const std::string code = codes[below(rng, 6)];
  if (form < 25) {
    w.push_back("sms" + prefix + ";" + code);
  } else if (form < 45) {
    w.push_back("sum;sms" + prefix + ";" + code);
  } else if (form < 80 || mobile) {
    // The filter is 0 or the full hex id of a domain. The mask after the slash runs from 0 to 3f.
    // The list of domains must not be empty here, since below() would answer 0 and the index would
    // point past its end.
    std::string filter = chance(rng, 50) ? "0" : hex(names.domains[below(rng, static_cast<unsigned>(names.domains.size()))]);
    w.push_back((chance(rng, 50) ? "actrep" : "act") + filter + "/" + hex(below(rng, 0x40)));
  } else if (form < 87) {
    w.push_back("smsrep" + std::string(chance(rng, 50) ? "Your code" : "") + "/" +
                std::to_string(below(rng, 4)) + "/" + prefix + ";" + code);
  } else if (form < 92) {
    w.push_back("sum;" + code);
  } else {
    w.push_back(code);
  }
  // A mobile request carries these two words before its selection; leaving them out would shift
  // the words that follow.
  if (mobile) {
    w.push_back("0;0");
    w.push_back("back");
  }
  // Half of the requests cover everything, three in ten name a domain by its short form and two in
  // ten by its full id. The short form is the id less 0x4000000: 0x4000005 becomes "@5".
  const unsigned kind = below(rng, 10);
  if (kind < 5) {
    w.push_back("*");
  } else if (kind < 8) {
    w.push_back("@" + hex(names.domains[below(rng, static_cast<unsigned>(names.domains.size()))] - 0x4000000));
  } else {
    w.push_back(hex(names.domains[below(rng, static_cast<unsigned>(names.domains.size()))]));
  }
  if (chance(rng, 20) && !names.users.empty())
    w.push_back(hex(names.users[below(rng, static_cast<unsigned>(names.users.size()))]));
  return w;
}

// What the generator is given for one tree; the seed also drives the random requests and the
// damage done to the digests.
struct Recipe {
  unsigned seed;
  const char* end;
  int days;
  int events;
  int sessions;
};

class DigestTrees : public DayDigest, public ::testing::WithParamInterface<Recipe> {};

// The date ranges differ in what they cross: 40 days to 5 March include 29 February, 12 days to 2
// January span a new year, so that "ytd" reads only two of them, and 33 days to 1 June hold the
// whole of May with a day on either side.
const Recipe recipes[] = {
    {11, "2024-03-05", 40, 1500, 40},
    {22, "2025-01-02", 12, 2500, 80},
    {33, "2024-06-01", 33, 600, 10},
};

TEST_P(DigestTrees, ReportsReadTheDigestsAsTheFiles) {
  const Recipe& recipe = GetParam();
  Rng rng(recipe.seed);
  ASSERT_TRUE(generate(root(), recipe.days, recipe.events, recipe.sessions, recipe.seed, recipe.end));

  // The edge lines go into the newest compressed day, inside every period.
  std::vector<std::string> days;
  // Only compressed days are collected. Today's file is plain and gets no digest, so the size of
  // this list is also the number of digests expected later.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root()) / "db/audit"))
    if (e.path().extension() == ".gz") days.push_back(fs::relative(e.path(), root()).string());
  // The paths are padded with zeros, so sorting them sorts by date and the last one is the newest
  // closed day.
  std::sort(days.begin(), days.end());
  ASSERT_GE(days.size(), 2u);
  TreeNames names;
  for (const std::string& d : days) names = names_in(inflated(d), names);
  // Needed before any request is made: the first and last domain and the first user are taken by
  // index below and in make_request.
  ASSERT_FALSE(names.domains.empty());
  ASSERT_FALSE(names.users.empty());
  {
    const std::string newest = days.back();
    int year = 0, month = 0, day = 0;
    // %d reads "08" and "09" as decimal numbers; %i would take the leading zero for octal.
    ASSERT_EQ(std::sscanf(newest.c_str(), "db/audit/%d/%d/%d.gz", &year, &month, &day), 3);
    std::string text = inflated(newest);
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // The edge lines are stamped from 23:00:00 to 23:00:20, so they still belong to the day they
    // are appended to.
    t.tm_hour = 23;
    text += edge_lines(static_cast<std::uint32_t>(timegm(&t)), names.users[0], names.domains[0],
                       names.domains.back());
    write_day(year, month, day, text, true);
  }

  // The places of the first entries matter: requests[2] is the count per domain whose table reads
  // are counted below, and the first three are also run through the real binary. The list is then
  // filled up to 40 with random ones.
  std::vector<std::vector<std::string>> requests = {
      {"ytd", "0", "actrep0/3f", "*"},  {"45", "0", "act0/7", "*"},
      {"45", "0", "sum;sms", "*"},      {"45", "0", "sms+46;", "*"},
      {"45", "60", "sms;30;31;32", "*"}, {"45", "0", "sum;sms;30;31;32", "@" + hex(names.domains[0] - 0x4000000)},
  };
  while (requests.size() < 40) requests.push_back(make_request(rng, names));

  // The reference for everything below: the reader alone, in line, while db/index does not exist
  // yet. It has to be taken before INDEX runs.
  std::vector<Outcome> files;
  for (const auto& r : requests) files.push_back(run_in_process(r, 0));

  // Runs the 40 requests in three ways each against the reference. The first call, still without
  // digests, checks the workers by themselves, so a difference in a later call points to the
  // digests.
  const auto compare = [&](const char* state) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      for (int workers : {0, 7, -2}) {
        // -2: no day worker, the prefetch workers on.
        const Outcome o = run_in_process(requests[i], workers < 0 ? 0 : workers, workers < 0);
        EXPECT_TRUE(o == files[i]) << state << ", " << workers << " workers: "
                                   << request_text(requests[i]) << "\nstatus " << o.status
                                   << " (files " << files[i].status << "), " << o.out.size()
                                   << " bytes (files " << files[i].out.size() << ")";
      }
    }
  };
  compare("no digests");

  const RunResult index = run_tool({"INDEX"});
  ASSERT_EQ(index.status, 0) << index.err;
  EXPECT_EQ(index.err, "");
  ASSERT_EQ(digests().size(), days.size());
  // The digests are read: every one is valid for the sections the reports use.
  for (const std::string& d : days) {
    // What open_digest accepts depends on a global choice of section. It is set back to none after
    // the loop, so that these direct calls leave nothing behind for the next run.
    for (log::DigestSection s : {log::DigestSection::sessions, log::DigestSection::events}) {
      log::set_digest_section(s);
      EXPECT_TRUE(log::open_digest(d.c_str()).ok()) << d;
    }
  }
  log::set_digest_section(log::DigestSection::none);
  // The count per domain over every code without a selection takes the
  // days' domain tables, on the reader and on the workers alike.
  for (int workers : {0, 7}) {
    // The counter goes on rising over the runs, so only the difference counts. It shows that the
    // tables were really used, which equal output alone could not.
    const std::size_t before = log::domain_tables_read();
    (void)run_in_process(requests[2], workers);
    EXPECT_EQ(log::domain_tables_read() - before, days.size()) << workers << " workers";
  }
  compare("every digest");
  for (std::size_t i = 0; i < 3; ++i) {
    const RunResult r = run_tool(requests[i]);
    EXPECT_EQ(r.status, files[i].status) << request_text(requests[i]);
    EXPECT_TRUE(r.out == files[i].out) << "the binary: " << request_text(requests[i]);
  }

  // Some digests damaged, each another way; the others still read.
  std::vector<std::string> index_files = digests();
  // About one digest in five stays whole, so the reports have to mix digests and day files within
  // one period.
  for (std::size_t i = 0; i < index_files.size(); ++i) {
    const std::string& d = index_files[i];
    std::string bytes = read_file(d);
    switch (below(rng, 5)) {
      // The value XORed in lies between 1 and 255, so the byte really changes. The next case cuts
      // to a length below the present one, so at least one byte is lost.
      case 0: bytes[below(rng, static_cast<unsigned>(bytes.size()))] ^= static_cast<char>(1 + below(rng, 255)); break;
      case 1: bytes.resize(below(rng, static_cast<unsigned>(bytes.size()))); break;
      // The next day's digest, or the first day's for the last one: well formed perhaps, but under
      // the wrong date.
      case 2: bytes = read_file(index_files[(i + 1) % index_files.size()]); break;
      case 3: bytes += "x"; break;
      default: continue;  // left whole
    }
    write_file(d, bytes);
  }
  compare("some digests damaged");
}

std::string recipe_name(const ::testing::TestParamInfo<Recipe>& info) {
  return "seed" + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(GeneratedTrees, DigestTrees, ::testing::ValuesIn(recipes), recipe_name);

// A small tree of four days, today being the 4th.
class DigestTampering : public DayDigest {
 protected:
  void SetUp() override {
    DayDigest::SetUp();
    ASSERT_TRUE(generate(root(), 4, 400, 30, 5, "2024-05-04"));
    // Indexed by the day of the month, so gz_[0] stays empty. The 4th is today and has no .gz.
    for (int day = 1; day <= 3; ++day) gz_[day] = "db/audit/" + day_name(2024, 5, day) + ".gz";
  }

  std::string digest_of(int day) const { return "db/index/" + day_name(2024, 5, day); }

  // Whether a report of either section would read day `day`'s digest.
  bool read_by_reports(int day) const {
    bool any = false;
    for (log::DigestSection s : {log::DigestSection::sessions, log::DigestSection::events}) {
      log::set_digest_section(s);
      // The call stands before `|| any`, so both sections are tried even if the first has
      // succeeded. A false result means that neither would be read.
      any = log::open_digest(gz_[day].c_str()).ok() || any;
    }
    log::set_digest_section(log::DigestSection::none);
    return any;
  }

  // A gzip file of stored blocks: its size depends only on the text's length.
  static std::string stored_gzip(const std::string& text) {
    // The length is given because the ten header bytes contain NULs. The size of the result is 10
    // + 5 per block + the text + 8: a text of 70000 bytes takes blocks of 65535 and 4465 and makes
    // 70028 bytes.
    std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::size_t at = 0;
    do {
      // A stored block gives its length in 16 bits, hence the limit. The loop tests at its end, so
      // an empty text still gets the one final block the format needs.
      const std::size_t n = std::min<std::size_t>(65535, text.size() - at);
      const bool last = at + n == text.size();
      gz += static_cast<char>(last ? 1 : 0);
      const auto len = static_cast<std::uint16_t>(n);
      // The format wants the length followed by its complement, low byte first; a reader rejects
      // the block when the two do not match.
      const auto nlen = static_cast<std::uint16_t>(~len);
      gz += {static_cast<char>(len & 0xff), static_cast<char>(len >> 8),
             static_cast<char>(nlen & 0xff), static_cast<char>(nlen >> 8)};
      gz.append(text, at, n);
      at += n;
    } while (at < text.size());
    // The trailer is the CRC-32 and the length of the text, both low byte first. They have to be
    // right, or a replaced day would be a damaged file rather than a valid one with other
    // contents.
    const std::uint32_t crc =
        crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) gz += static_cast<char>(crc >> (8 * i));
    for (int i = 0; i < 4; ++i) gz += static_cast<char>(size >> (8 * i));
    return gz;
  }

  // Sets the access and modification times to the nanosecond. The inode's change time cannot be
  // set this way and moves on to the present.
  static void copy_times(const std::string& from, const std::string& to) {
    struct stat st {};
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  }

  std::string gz_[4];
};

// Each period reaches back from the 4th to at least the 2nd, the day that every case harms. Only
// "sum;sms" without codes reads the domain tables, which the count in the test relies on.
const std::vector<std::string> tampering_requests[] = {
    {"3", "0", "actrep0/3f", "*"}, {"4", "0", "act0/7", "*"}, {"4", "0", "sum;sms", "*"},
    {"4", "0", "sms;", "*"},       {"4", "0", "sms;30;31;32", "*"}};

TEST_F(DigestTampering, ADigestThatNoLongerNamesItsDayIsNeverRead) {
  // The stored-block days: a replacement of the same length has the same size.
  for (int day = 1; day <= 3; ++day) {
    // Done before the first INDEX, so that the digests describe these files. In a compressed file
    // one changed digit could change the size, and the size alone would then give the replacement
    // away.
    const std::string text = inflated(gz_[day]);
    write_file(gz_[day], stored_gzip(text));
  }
  struct Case {
    const char* name;
    int day;  // the day it does its harm to
    std::function<void(int day)> harm;
  };
  const Case cases[] = {
      {"another day's digest", 2,
       [this](int day) { write_file(digest_of(day), read_file(digest_of(day - 1))); }},
      {"truncated", 2,
       [this](int day) {
         const std::string d = read_file(digest_of(day));
         write_file(digest_of(day), d.substr(0, d.size() - 1));
       }},
      {"cut inside its header", 2,
       [this](int day) { write_file(digest_of(day), read_file(digest_of(day)).substr(0, 60)); }},
      {"one byte flipped in its header", 2,
       [this](int day) {
         std::string d = read_file(digest_of(day));
         d[70] ^= 0x10;
         write_file(digest_of(day), d);
       }},
      {"one byte flipped in its sections", 2,
       [this](int day) {
         std::string d = read_file(digest_of(day));
         // Flips the lowest bit of every 997th byte from the end of the header on. The header
         // itself stays as written, so the refusal has to come from a check of the sections.
         for (std::size_t at = log::digest_header_size; at < d.size(); at += 997) d[at] ^= 0x01;
         write_file(digest_of(day), d);
       }},
      {"an older format version, its header checksum made right", 2,
       [this](int day) {
         std::string d = read_file(digest_of(day));
         // Byte 8 is where the version starts. The checksum over the bytes before
         // digest_header_crc_at is computed again and stored low byte first, so the version is the
         // only thing left to refuse.
         d[8] = static_cast<char>(log::digest_format_version - 1);
         const std::size_t checked = log::digest_header_crc_at;
         const std::uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(d.data()), checked);
         for (std::size_t i = 0; i < 4; ++i) d[checked + i] = static_cast<char>(crc >> (8 * i));
         write_file(digest_of(day), d);
       }},
      {"its .gz replaced by another of the same size and time", 2,
       [this](int day) {
         std::string text = inflated(gz_[day]);
         const std::size_t digit = text.find_first_of("0123456789", text.size() / 2);
         // Puts another digit in the place of the one found, so the text keeps its length and the
         // stored gzip its size.
         text[digit] = text[digit] == '9' ? '8' : '9';
         const std::string replacement = gz_[day] + ".new";
         write_file(replacement, stored_gzip(text));
         copy_times(gz_[day], replacement);
         // The renamed file has the old path, size and times, but another inode and other
         // contents.
         ASSERT_EQ(std::rename(replacement.c_str(), gz_[day].c_str()), 0);
       }},
      {"its .gz rewritten in place, same size and time", 2,
       [this](int day) {
         // An empty file that only holds the times, since the write below changes those of the day
         // file.
         const std::string saved = gz_[day] + ".time";
         write_file(saved, "");
         copy_times(gz_[day], saved);
         std::string text = inflated(gz_[day]);
         const std::size_t digit = text.find_first_of("0123456789", text.size() / 3);
         text[digit] = text[digit] == '9' ? '8' : '9';
         const std::string gz = stored_gzip(text);
         // Opened without O_TRUNC and overwritten from offset 0 with as many bytes as before, so
         // path, inode and size all stay. The times are put back only after the write, which would
         // otherwise renew them.
         const int fd = ::open(gz_[day].c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, gz.data(), gz.size(), 0), static_cast<ssize_t>(gz.size()));
         ::close(fd);
         copy_times(saved, gz_[day]);
       }},
      {"its .gz gone", 2, [this](int day) { fs::remove(fs::path(root()) / gz_[day]); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(fs::path(root()) / "db/index");
    const RunResult index = run_tool({"INDEX"});
    ASSERT_EQ(index.status, 0) << index.err;
    // Shows that the digest was in use before the harm; without this the refusal checked below
    // could have another cause.
    ASSERT_TRUE(read_by_reports(c.day)) << c.name;
    const std::string kept = read_file(gz_[c.day]);
    struct stat before {};
    ASSERT_EQ(::stat(gz_[c.day].c_str(), &before), 0);
    c.harm(c.day);
    EXPECT_FALSE(read_by_reports(c.day)) << c.name;
    EXPECT_TRUE(read_by_reports(c.day == 1 ? 2 : 1)) << c.name << ": the other days' digests";
    // The answer is the files', wherever the harm lies.
    const std::vector<std::string> digests_now = digests();
    std::vector<Outcome> with_digests;
    const std::size_t tables_before = log::domain_tables_read();
    for (const auto& r : tampering_requests) with_digests.push_back(run_in_process(r, -1));
    // Of the count per domain's days, the harmed one alone is counted from its file.
    EXPECT_EQ(log::domain_tables_read() - tables_before, 2u) << c.name;
    // The reference is computed only now because some cases change or remove the day file itself.
    // With the index moved aside, the same requests have nothing but the files to read.
    fs::rename(fs::path(root()) / "db/index", fs::path(root()) / "index.aside");
    for (std::size_t i = 0; i < std::size(tampering_requests); ++i) {
      const Outcome files = run_in_process(tampering_requests[i], 0);
      EXPECT_TRUE(with_digests[i] == files) << c.name << ": " << request_text(tampering_requests[i]);
    }
    fs::rename(fs::path(root()) / "index.aside", fs::path(root()) / "db/index");
    // Put the day back for the next case.
    write_file(gz_[c.day], kept);
    // Writing the contents back gives the file new times, so the old ones are restored with them.
    // The digests need no such care, as the next case starts by removing them all.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, gz_[c.day].c_str(), times, 0), 0);
  }
}

TEST_F(DigestTampering, IndexDigestsEachClosedDayOnceAndNeverToday) {
  // Today's file being written, and a .gz of today as a compression would
  // leave it beside: neither is digested.
  write_day(2024, 5, 4, read_file("db/audit/2024/05/04") + name_line(0x99, "late"), true);
  const RunResult first = run_tool({"INDEX"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(digests(), (std::vector<std::string>{"db/index/2024/05/01", "db/index/2024/05/02",
                                                 "db/index/2024/05/03"}));
  for (const char* folder : {"db/index", "db/index/2024", "db/index/2024/05"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  struct stat before {};
  ASSERT_EQ(::stat(digest_of(2).c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0644u);

  // A second run writes nothing; a stale digest is written again.
  write_file(digest_of(3), "stale");
  const RunResult second = run_tool({"INDEX"});
  EXPECT_EQ(second.status, 0) << second.err;
  struct stat after {};
  ASSERT_EQ(::stat(digest_of(2).c_str(), &after), 0);
  // INDEX puts a new file in place when it writes a digest, so an unchanged inode and modification
  // time mean that day 2 was left alone.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(read_by_reports(3));

  // A day that cannot be digested: one line for it, the others still written.
  fs::remove_all(fs::path(root()) / "db/index");
  const std::string whole = read_file(gz_[2]);
  // The 2nd loses its second half and the 1st is no gzip at all. The index was removed first, so
  // the digests from the earlier runs cannot appear in the list checked at the end.
  write_file(gz_[2], whole.substr(0, whole.size() / 2));
  write_file("db/audit/2024/05/01.gz", "not gzip at all");
  const RunResult third = run_tool({"INDEX"});
  EXPECT_EQ(third.status, 1);
  EXPECT_EQ(std::count(third.err.begin(), third.err.end(), '\n'), 2) << third.err;
  EXPECT_NE(third.err.find("db/audit/2024/05/01.gz"), std::string::npos) << third.err;
  EXPECT_NE(third.err.find("db/audit/2024/05/02.gz"), std::string::npos) << third.err;
  EXPECT_EQ(digests(), (std::vector<std::string>{"db/index/2024/05/03"}));
}

TEST_F(DigestTampering, IndexWorkersWriteTheDigestsOfTheSerialRun) {
  fs::remove_all(fs::path(root()) / "db");
  ASSERT_TRUE(generate(root(), 25, 800, 30, 13, "2024-05-25"));
  const std::string cut = read_file("db/audit/2024/05/07.gz");
  // Nine bytes are the eight of the gzip trailer and one more of the compressed data, so the
  // member is incomplete.
  write_file("db/audit/2024/05/07.gz", cut.substr(0, cut.size() - 9));
  // In process and serial: one day after the other.
  int serial_status = -1;
  {
    reset_global_state();
    base::set_serial(true);
    // Named strings, since argv needs writable text that outlives the call, with a null pointer at
    // the end as main would get it.
    std::string program = "auditreport", word = "INDEX";
    char* argv[] = {program.data(), word.data(), nullptr};
    // The damaged day makes INDEX write to stderr. Descriptor 2 is kept in a copy and put back
    // afterwards, or later messages of the test would be lost too.
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    serial_status = static_cast<int>(app::run_program(2, argv));
    ::dup2(saved, 2);
    ::close(null);
    ::close(saved);
    reset_global_state();
  }
  const std::vector<std::string> names = digests();
  ASSERT_EQ(names.size(), 23u);  // 24 closed days, one of them cut short
  std::vector<std::string> serial_bytes;
  for (const std::string& d : names) serial_bytes.push_back(read_file(d));
  fs::remove_all(fs::path(root()) / "db/index");

  const RunResult workers = run_tool({"INDEX"});
  EXPECT_EQ(workers.status, serial_status);
  EXPECT_EQ(workers.status, 1);
  // The whole of stderr is compared, so with several workers the damaged day must still be
  // reported exactly once.
  EXPECT_EQ(workers.err, "auditreport INDEX: db/audit/2024/05/07.gz is damaged or not one whole gzip "
                         "member: not digested\n");
  ASSERT_EQ(digests(), names);
  // The same contents: the deflater may choose other bytes for the same text.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string by_workers, by_serial;
    ASSERT_TRUE(log::digest_contents(read_file(names[i]), by_workers)) << names[i];
    ASSERT_TRUE(log::digest_contents(serial_bytes[i], by_serial)) << names[i];
    EXPECT_TRUE(by_workers == by_serial) << names[i];
  }
}

// Only INDEX as the sole word makes digests. With a full request behind it the word stands where
// the period does and gives the same as "1"; with too few words the run fails with 1. Neither may
// create db/index.
TEST_F(DigestTampering, IndexWithMoreWordsIsTheReportItAlwaysWas) {
  const RunResult index_period = run_tool({"INDEX", "0", "", "*"});
  const RunResult one_day = run_tool({"1", "0", "", "*"});
  EXPECT_EQ(index_period.status, one_day.status);
  EXPECT_EQ(index_period.out, one_day.out);
  EXPECT_FALSE(exists("db/index"));
  EXPECT_EQ(run_tool({"INDEX", "0"}).status, 1);
  EXPECT_FALSE(exists("db/index"));
}

TEST_F(DigestTampering, IndexKilledMidWriteLeavesNothingAReportReads) {
  // A longer tree, so that the kills fall inside the run.
  fs::remove_all(fs::path(root()) / "db");
  ASSERT_TRUE(generate(root(), 30, 3000, 60, 9, "2024-05-30"));
  const std::vector<std::string> request = {"30", "0", "sum;sms", "*"};
  const Outcome files = run_in_process(request, 0);
  const std::vector<std::string> activity = {"30", "0", "actrep0/3f", "*"};
  const Outcome activity_files = run_in_process(activity, 0);
  int killed_inside = 0;
  for (int delay_ms : {2, 5, 10, 20, 40, 80}) {
    // Each round starts without digests, so the child has all 29 closed days to do and the kill
    // has a chance to land in the middle.
    fs::remove_all(fs::path(root()) / "db/index");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child only silences stderr and becomes the real binary. Should that fail, _exit leaves
      // without running the exit handlers and output buffers copied from the test process.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(AUDIT_BINARY, AUDIT_BINARY, "INDEX", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that had already finished is not counted. The kill cannot hit a stranger in that
    // case, because the process id stays taken until waitpid has collected it.
    if (WIFSIGNALED(status)) ++killed_inside;
    // What is there under a digest's name is whole; the rest are temporary
    // files no report opens.
    for (const std::string& d : digests()) {
      int year = 0, month = 0, day = 0;
      ASSERT_EQ(std::sscanf(d.c_str(), "db/index/%d/%d/%d", &year, &month, &day), 3) << d;
      EXPECT_TRUE(log::day_digest_valid(year, month, day)) << d << " after " << delay_ms << " ms";
    }
    EXPECT_TRUE(run_in_process(request, -1) == files) << delay_ms << " ms";
    EXPECT_TRUE(run_in_process(activity, -1) == activity_files) << delay_ms << " ms";
  }
  // At least one kill must have struck a running INDEX; otherwise the checks in the loop would
  // have proved nothing about an interrupted write.
  EXPECT_GT(killed_inside, 0);
  // A digest cut short by something else than INDEX is not read either.
  ASSERT_EQ(run_tool({"INDEX"}).status, 0);
  const std::string d = read_file("db/index/2024/05/10");
  write_file("db/index/2024/05/10", d.substr(0, d.size() / 2));
  EXPECT_FALSE(log::day_digest_valid(2024, 5, 10));
  EXPECT_TRUE(run_in_process(request, -1) == files);
  EXPECT_EQ(run_tool({"INDEX"}).status, 0);
  EXPECT_TRUE(log::day_digest_valid(2024, 5, 10));
}

}  // namespace
}  // namespace audit::test

namespace audit::test {
namespace {

TEST_F(DigestTampering, IndexAfterOptionsMakesTheSameDigests) {
  const RunResult plain = run_tool({"INDEX"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Compares what the digests hold rather than their bytes, in the order of digests(), so two runs
  // can be matched day by day.
  const auto contents = [this] {
    std::vector<std::string> all;
    for (const std::string& d : digests()) {
      std::string c;
      EXPECT_TRUE(log::digest_contents(read_file(d), c)) << d;
      all.push_back(c);
    }
    return all;
  };
  // Read before the index is removed; the second run then has to make all three digests anew
  // behind the options.
  const std::vector<std::string> made = contents();
  fs::remove_all(fs::path(root()) / "db/index");
  const RunResult after_options = run_tool({"-M", "-p", "INDEX"});
  ASSERT_EQ(after_options.status, 0) << after_options.err;
  EXPECT_EQ(made.size(), 3u);
  EXPECT_TRUE(contents() == made);
}

TEST_F(DigestTampering, ADomainTableIsReadOnlyForTheCodesItWasMadeFor) {
  // Events of code 30 are in every day. Without it in the catalogue the
  // count per domain counts them no more; a table made with it would.
  const std::vector<std::string> request = {"4", "0", "sum;sms", "*"};
  const RunResult index = run_tool({"INDEX"});
  ASSERT_EQ(index.status, 0) << index.err;
  std::size_t before = log::domain_tables_read();
  const Outcome with_code = run_in_process(request, 0);
  EXPECT_EQ(log::domain_tables_read() - before, 3u);

  const std::string catalogue = "files/template/en/audit-texts.txt";
  std::string text = read_file(catalogue);
  // The newline in the search ties the match to the start of a line, so a code such as 130 is not
  // found.
  const std::size_t line = text.find("\n30;");
  ASSERT_NE(line, std::string::npos);
  // The count covers the line and its own newline: with `line` at 10 and the next newline at 15,
  // five characters from 11 on go, and the newline at 10 stays.
  text.erase(line + 1, text.find('\n', line + 1) - line);
  write_file(catalogue, text);
  before = log::domain_tables_read();
  const Outcome without_code = run_in_process(request, 0);
  EXPECT_EQ(log::domain_tables_read() - before, 0u);
  fs::rename(fs::path(root()) / "db/index", fs::path(root()) / "db/index.kept");
  const Outcome files = run_in_process(request, 0);
  EXPECT_TRUE(without_code == files) << without_code.out << "\nfiles:\n" << files.out;
  // Without a difference here the code would not have mattered, and the equality above would hold
  // even if the old tables had been used.
  EXPECT_FALSE(without_code == with_code);

  // INDEX makes the tables again for the catalogue as it is now.
  fs::rename(fs::path(root()) / "db/index.kept", fs::path(root()) / "db/index");
  // The day files have not changed since the first INDEX, only the catalogue has. A new inode
  // shows that this alone makes INDEX write the digest again.
  struct stat old_digest {};
  ASSERT_EQ(::stat(digest_of(2).c_str(), &old_digest), 0);
  const RunResult again = run_tool({"INDEX"});
  ASSERT_EQ(again.status, 0) << again.err;
  struct stat new_digest {};
  ASSERT_EQ(::stat(digest_of(2).c_str(), &new_digest), 0);
  EXPECT_NE(new_digest.st_ino, old_digest.st_ino);
  before = log::domain_tables_read();
  EXPECT_TRUE(run_in_process(request, 7) == files);
  EXPECT_EQ(log::domain_tables_read() - before, 3u);
}

}  // namespace
}  // namespace audit::test
