// The sample-appliance generator: reproducible trees whose day files, link
// and catalogue follow the appliance's log format in every line.
#include <gtest/gtest.h>

#include "support/test_util.h"
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef AUDIT_GENERATOR
#error "AUDIT_GENERATOR must name the sample_appliance binary"
#endif

namespace audit::test {

namespace {

namespace fs = std::filesystem;

// What `gunzip -c` writes for a file, and whether it was content with it.
bool gunzip(const fs::path& path, std::string& text) {
  // The path sits in single quotes, so it must hold none itself. Dropping the error output means a
  // bad file shows up in the result alone.
  const std::string command = "gunzip -c '" + path.string() + "' 2>/dev/null";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  text.clear();
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // The wait status is zero just when the shell exits with 0. A damaged file therefore gives false
  // even though `text` may already hold the part that could be decoded.
  return pclose(p) == 0;
}

// Empty parts are kept, so n separators give n + 1 parts: "a\t\tb" becomes "a", "", "b", and an
// empty text becomes one empty part. Field positions depend on this.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

// Also true for an empty string, so callers that need a number must test for emptiness themselves.
bool all_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A session record taken apart: its kind and its base-128 fields, or
// `valid` false when a byte without the top bit sits inside a field.
struct Record {
  unsigned kind = 0;
  std::vector<std::uint64_t> fields;
  bool valid = true;
};

// Takes a non-empty line. Fields carry their low seven bits first: the bytes AC 82 give 0x2C + (2
// << 7) = 300. As field bytes have the top bit set, a tab can't be part of a number, which is what
// lets the line be split before decoding. An empty field decodes to 0 and stays valid.
Record decode_record(const std::string& line) {
  Record r;
  r.kind = static_cast<unsigned char>(line[0]);
  for (const std::string& field : split(line.substr(1), '\t')) {
    std::uint64_t value = 0;
    int shift = 0;
    for (unsigned char c : field) {
      // Ten bytes use shifts 0 to 63; an eleventh would need 70 and makes the record invalid.
      // Decoding goes on regardless, and the mask in the shift below keeps it within the width of
      // the type.
      if ((c & 0x80) == 0 || shift > 63) r.valid = false;
      value |= static_cast<std::uint64_t>(c & 0x7F) << (shift & 63);
      shift += 7;
    }
    r.fields.push_back(value);
  }
  return r;
}

struct Day {
  std::string date;  // YYYY/MM/DD
  std::string text;
};

// Gives each test a fresh temporary directory. Trees are named subdirectories of it that the
// generator has to create, so one test can hold several without their files mixing.
class SampleAppliance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sample-appliance-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the pattern is a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    // With an error code the removal reports failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Runs the generator with `args` (its output discarded); the exit status.
  int generate(const std::vector<std::string>& args) {
    std::vector<std::string> words = {AUDIT_GENERATOR};
    words.insert(words.end(), args.begin(), args.end());
    return run_quietly(words);
  }

  std::string tree(const std::string& name) const { return base_ + "/" + name; }

  // Every file of a tree by relative path: contents, or "-> target" for links.
  static std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string relative = entry.path().lexically_relative(root).string();
      // The link test must come first: is_regular_file follows links, so a link to a day file
      // would otherwise be recorded with that file's contents and its target would go unchecked.
      // Directories leave no entry.
      if (entry.is_symlink()) {
        files[relative] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        files[relative] = slurp(entry.path());
      }
    }
    return files;
  }

  // The day files of a tree, oldest first, decompressed.
  static std::vector<Day> days_of(const std::string& root) {
    std::vector<Day> days;
    const fs::path audit = fs::path(root) / "db/audit";
    // Zero-padded YYYY/MM/DD names sort as text in date order, and a day present both plain and
    // compressed collapses into one entry.
    std::set<std::string> dates;
    for (const auto& entry : fs::recursive_directory_iterator(audit)) {
      // Without the link test, .current would count as one more day, since it resolves to a
      // regular file.
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      std::string relative = entry.path().lexically_relative(audit).string();
      if (relative.size() > 3 && relative.ends_with(".gz")) relative.resize(relative.size() - 3);
      dates.insert(relative);
    }
    for (const std::string& date : dates) {
      Day d{date, {}};
      const fs::path gz = audit / (date + ".gz");
      // The compressed file wins when both exist. A failed unpacking is reported but does not stop
      // the walk, as a fatal assertion can't be used in a function that returns a value.
      if (fs::exists(gz)) {
        EXPECT_TRUE(gunzip(gz, d.text)) << date;
      } else {
        d.text = slurp(audit / date);
      }
      days.push_back(d);
    }
    return days;
  }

  std::string base_;
};

TEST_F(SampleAppliance, SameSeedGivesTheSameTree) {
  // The seed's value stays last so that the third run can replace it through back(). No end date
  // is given, so the paths checked below rest on the generator's default range including
  // 2024/03/03.
  const std::vector<std::string> args = {"--days", "4", "--events", "300", "--sessions", "20",
                                         "--seed", "5"};
  // Takes the list by value: each call adds its own root to a copy, and `args` stays reusable.
  auto with_root = [&](const std::string& name, std::vector<std::string> a) {
    a.push_back("--root");
    a.push_back(tree(name));
    return a;
  };
  ASSERT_EQ(generate(with_root("a", args)), 0);
  ASSERT_EQ(generate(with_root("b", args)), 0);
  const auto a = snapshot(tree("a"));
  const auto b = snapshot(tree("b"));
  EXPECT_EQ(a.size(), 7u);  // four days, the link, two catalogues
  // Compared as a plain boolean so that a mismatch does not print whole day files.
  EXPECT_TRUE(a == b);

  std::vector<std::string> other = args;
  other.back() = "6";
  ASSERT_EQ(generate(with_root("c", other)), 0);
  const auto c = snapshot(tree("c"));
  // Fatal, because at() below throws on a missing path. The seed must change the events but leave
  // the catalogue alone.
  ASSERT_EQ(c.size(), a.size());
  EXPECT_NE(c.at("db/audit/2024/03/03"), a.at("db/audit/2024/03/03"));
  EXPECT_EQ(c.at("files/template/en/audit-texts.txt"), a.at("files/template/en/audit-texts.txt"));
}

TEST_F(SampleAppliance, CurrentDayIsPlainAndOlderDaysCompressedAcrossBoundaries) {
  struct Case {
    const char* end;
    const char* days;
    std::vector<std::string> files;  // under db/audit, the first one is .current's
  };
  // The cases cross the end of February in a leap year and in a common year, then a year's end.
  // The last has a single day, which leaves nothing to compress.
  const Case cases[] = {
      {"2024-03-02", "4", {"2024/03/02", "2024/03/01.gz", "2024/02/29.gz", "2024/02/28.gz"}},
      {"2023-03-01", "2", {"2023/03/01", "2023/02/28.gz"}},
      {"2025-01-01", "3", {"2025/01/01", "2024/12/31.gz", "2024/12/30.gz"}},
      {"2024-06-15", "1", {"2024/06/15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    const std::string root = tree(std::string("t") + c.end);
    ASSERT_EQ(generate({"--root", root, "--end", c.end, "--days", c.days, "--events", "20",
                        "--sessions", "2"}),
              0);
    const fs::path link = fs::path(root) / "db/audit/.current";
    ASSERT_TRUE(fs::is_symlink(link));
    // The target must be relative to the link's own folder, such as 2024/03/02, with no trace of
    // the root.
    EXPECT_EQ(fs::read_symlink(link).string(), c.files.front());
    EXPECT_TRUE(fs::is_regular_file(link));  // the target exists
    std::set<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / "db/audit")) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        written.insert(entry.path().lexically_relative(fs::path(root) / "db/audit").string());
      }
    }
    // Comparing whole sets catches surplus files too, such as a plain copy left beside a
    // compressed day.
    EXPECT_EQ(written, std::set<std::string>(c.files.begin(), c.files.end()));
  }
}

TEST_F(SampleAppliance, CompressedDaysHoldWholeLinesOfTheirPlainText) {
  const std::string root = tree("plain");
  // With --plain-all the older days keep their plain file beside the compressed one, which gives
  // the unpacked text something to be compared with.
  ASSERT_EQ(generate({"--root", root, "--days", "3", "--events", "5000", "--plain-all"}), 0);
  const fs::path audit = fs::path(root) / "db/audit/2024";
  for (const char* day : {"03/01", "03/02"}) {
    SCOPED_TRACE(day);
    std::string text;
    ASSERT_TRUE(gunzip(audit / (std::string(day) + ".gz"), text));
    // At least 150,000 bytes, or 30 for each requested event, so that two nearly empty files can't
    // pass as equal.
    EXPECT_GT(text.size(), 5000u * 30);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(text == slurp(audit / day));
  }
  // The current day gets no compressed copy, even with this option.
  EXPECT_FALSE(fs::exists(audit / "03/03.gz"));
}

TEST_F(SampleAppliance, DayFilesFollowTheLogFormat) {
  const std::string root = tree("format");
  ASSERT_EQ(generate({"--root", root, "--days", "6", "--events", "4000", "--sessions", "60",
                      "--seed", "11"}),
            0);
  const std::vector<Day> days = days_of(root);
  ASSERT_EQ(days.size(), 6u);

  // These sets and counters gather what occurs over all six days. They are checked after the loop,
  // so a form that the generator stops producing fails the test even if every line it does write
  // is well formed.
  std::set<unsigned> name_kinds, record_kinds, session_types, users;
  std::set<std::string> phone_starts;
  std::map<std::uint32_t, std::set<std::string>> names_by_id;
  int bang_lines = 0, code0 = 0, local_named = 0, script_texts = 0, own_appliance = 0;
  int untyped_starts = 0;
  std::set<std::uint64_t> live;  // session ids open at the end of the previous day
  for (std::size_t d = 0; d < days.size(); ++d) {
    SCOPED_TRACE(days[d].date);
    const std::vector<std::string> parts = split(days[d].date, '/');
    struct tm tm_day = {};
    tm_day.tm_year = std::stoi(parts[0]) - 1900;
    tm_day.tm_mon = std::stoi(parts[1]) - 1;
    tm_day.tm_mday = std::stoi(parts[2]);
    // Read as UTC, so 2024/03/03 starts at 1709424000 whatever the local time zone.
    const auto day_start = static_cast<std::uint64_t>(timegm(&tm_day));
    const std::string& text = days[d].text;
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    // The final newline is cut off first; otherwise split would add an empty last line and trip
    // the check for blank lines below.
    std::vector<std::string> lines = split(text.substr(0, text.size() - 1), '\n');

    // Starting at midnight gives the day's first time a lower bound as well. Equal times are
    // allowed, going back is not. Name lines carry no time and skip this check.
    std::uint64_t last_time = day_start;
    auto in_order = [&](std::uint64_t t, const std::string& line) {
      EXPECT_GE(t, last_time) << line;
      EXPECT_LT(t, day_start + 86400) << line;
      last_time = t;
    };
    // Copied before the loop, because today's records change `live` while the carried-over
    // sessions still have to be compared with last night's state.
    const std::set<std::uint64_t> yesterday = live;
    std::set<std::uint64_t> running;
    bool past_start = false;  // an event line or a live record was seen
    for (const std::string& line : lines) {
      ASSERT_FALSE(line.empty());
      // The first byte decides the kind of line. It has to be unsigned: where char is signed,
      // bytes from 0x80 up would be negative and session records would be taken for events.
      const auto first = static_cast<unsigned char>(line[0]);
      if (first == '#') {
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string id_text = line.substr(1, tab - 1);
        ASSERT_TRUE(!id_text.empty() && all_hex(id_text)) << line;
        const auto id = static_cast<std::uint32_t>(std::stoul(id_text, nullptr, 16));
        // The top six bits of the 32-bit id give its kind: 0x4000001 >> 26 is 1.
        name_kinds.insert(id >> 26);
        names_by_id[id].insert(line.substr(tab + 1));
      } else if (first == '!') {
        ++bang_lines;
        // The hexadecimal time runs up to the tab. Without a tab the length becomes huge and
        // substr takes the rest of the line.
        in_order(std::stoull(line.substr(1, line.find('\t') - 1), nullptr, 16), line);
      } else if (first >= 0x80) {
        const Record r = decode_record(line);
        ASSERT_TRUE(r.valid) << "kind " << r.kind;
        ASSERT_FALSE(r.fields.empty());
        record_kinds.insert(r.kind);
        // Kinds 0x81 and 0x83 keep the session id in field 8. The shorter kinds get 0 here and use
        // field 1 instead.
        const std::uint64_t sid = r.fields.size() > 8 ? r.fields[8] : 0;
        switch (r.kind) {
          case 0x80:
            EXPECT_EQ(r.fields.size(), 1u);
            // No session survives this record, so a later update or end for an earlier id fails
            // the check on `live`.
            live.clear();
            break;
          case 0x81:  // only at the top of a day, for sessions carried over
            // Records of this kind don't set `past_start` themselves, so several may follow one
            // another.
            EXPECT_FALSE(past_start);
            EXPECT_TRUE(r.fields.size() == 11 || r.fields.size() == 12) << r.fields.size();
            EXPECT_EQ(r.fields[0], day_start);
            EXPECT_LT(r.fields[9], day_start);
            running.insert(sid);
            live.insert(sid);
            if (r.fields.size() == 12) session_types.insert(static_cast<unsigned>(r.fields[11]));
            break;
          case 0x83:
            EXPECT_TRUE(r.fields.size() == 9 || r.fields.size() == 10) << r.fields.size();
            // An id may not be started again while its session is still open.
            EXPECT_EQ(live.count(sid), 0u);
            live.insert(sid);
            if (r.fields.size() == 10) {
              session_types.insert(static_cast<unsigned>(r.fields[9]));
            } else {
              ++untyped_starts;
            }
            if (r.fields[4] == r.fields[6]) ++own_appliance;
            break;
          case 0x82:
          case 0x84:
          case 0x85: {
            const std::size_t want = r.kind == 0x82 ? 3 : r.kind == 0x84 ? 4 : 3;
            if (r.kind == 0x82) {
              EXPECT_TRUE(r.fields.size() == 2 || r.fields.size() == 3);
            } else {
              EXPECT_EQ(r.fields.size(), want);
            }
            // These kinds refer to a session that must already be open. 0x82 leaves it open; 0x84
            // and 0x85 close it.
            EXPECT_EQ(live.count(r.fields[1]), 1u) << "session " << r.fields[1];
            if (r.kind != 0x82) live.erase(r.fields[1]);
            if (r.kind == 0x84) {
              EXPECT_NE(r.fields[3], 0u);
            }
            break;
          }
          default:
            ADD_FAILURE() << "record kind " << r.kind;
        }
        if (r.kind != 0x81) past_start = true;
        in_order(r.fields[0], line);
      } else {
        past_start = true;
        const std::vector<std::string> f = split(line, '\t');
        ASSERT_GE(f.size(), 6u) << line;
        // The emptiness test is needed because all_hex accepts an empty string.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(all_hex(f[i]) && !f[i].empty()) << line;
        ASSERT_TRUE(!f[5].empty() && f[5].find_first_not_of("0123456789") == std::string::npos)
            << line;
        in_order(std::stoull(f[0], nullptr, 16), line);
        const auto user = static_cast<unsigned>(std::stoul(f[1], nullptr, 16));
        users.insert(user);
        const int code = std::stoi(f[5]);
        if (code == 0) {
          ++code0;
          EXPECT_GE(f.size(), 8u) << line;  // a name and an information text
        }
        if (user == 1 && f.size() > 6 && !f[6].empty()) ++local_named;
        if (user == 10) {
          EXPECT_TRUE(f.size() > 7 && f[6].size() > 1 && f[6][0] == '\x01') << line;
          ++script_texts;
        }
        if (code >= 30 && code <= 32) {
          ASSERT_GT(f.size(), 6u);
          const std::string& number = f[6];
          for (const char* start : {"+45", "+46", "+1 242", "+44 1481"}) {
            if (number.starts_with(start)) phone_starts.insert(start);
          }
          // A number that begins with a digit, and so has no "+", counts as "home".
          if (!number.empty() && number[0] >= '0' && number[0] <= '9') phone_starts.insert("home");
        }
      }
    }
    if (d > 0) {
      // Equality catches both a session that was lost overnight and one that appears from nowhere.
      // The first day has no predecessor to compare with.
      EXPECT_EQ(running, yesterday);  // exactly what yesterday left open
    }
  }

  // Exact sets: an unexpected kind fails just as a missing one does. The user list below is merely
  // a minimum.
  EXPECT_EQ(name_kinds, (std::set<unsigned>{0, 1, 2, 3}));
  EXPECT_EQ(record_kinds, (std::set<unsigned>{0x80, 0x81, 0x82, 0x83, 0x84, 0x85}));
  EXPECT_EQ(session_types, (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (unsigned user : {0u, 1u, 2u, 8u, 9u, 10u, 11u, 12u, 13u, 20u, 21u, 22u}) {
    EXPECT_EQ(users.count(user), 1u) << "user " << user;
  }
  EXPECT_EQ(phone_starts,
            (std::set<std::string>{"+45", "+46", "+1 242", "+44 1481", "home"}));
  // More than 138 lines, which is above 23 a day on average.
  EXPECT_GT(bang_lines, 6 * 23);
  EXPECT_GT(code0, 0);
  EXPECT_GT(local_named, 0);
  EXPECT_GT(script_texts, 0);
  EXPECT_GT(own_appliance, 0);
  EXPECT_GT(untyped_starts, 0);
  int renamed = 0;
  for (const auto& [id, names] : names_by_id) {
    if (names.size() > 1) ++renamed;
  }
  EXPECT_GT(renamed, 0);
  // This id must exist, since at() throws otherwise, and must keep its one name through all the
  // days.
  EXPECT_EQ(names_by_id.at(0x4000001), std::set<std::string>{"ROOT"});
}

TEST_F(SampleAppliance, CatalogueCoversTheLogAndEveryTemplateForm) {
  const std::string root = tree("catalogue");
  ASSERT_EQ(generate({"--root", root, "--days", "2", "--events", "3000"}), 0);
  const std::string own = slurp(fs::path(root) / "files/template/en/audit-texts.txt");
  const std::string shipped = slurp(fs::path(root) / "default/template/en/audit-texts.txt");

  std::map<int, std::vector<std::string>> entries;
  bool comment = false, blank = false, hidden = false;
  for (std::string line : split(own, '\n')) {
    // Stripped before the blank test, so that a line holding nothing but a carriage return counts
    // as blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      blank = true;
      continue;
    }
    if (line[0] == '#') {
      comment = true;
      continue;
    }
    // Lines with a word as their key, such as "time;When", have no code and would make stoi throw.
    if (line[0] < '0' || line[0] > '9') continue;
    const std::vector<std::string> f = split(line, ';');
    const int code = std::stoi(f[0]);
    if (code >= 70 && code <= 89) hidden = true;
    entries[code] = f;
  }
  EXPECT_TRUE(comment && blank && hidden);
  std::string templates;
  bool empty_template = false, emphasis = false;
  for (const auto& [code, f] : entries) {
    // A line that ends before its third field counts as having an empty template.
    if (f.size() < 3 || f[2].empty()) empty_template = true;
    if (f.size() > 3 && f[3] == "1") emphasis = true;
    // The newline after each template lets the search below tie "Configuration saved" to the start
    // of a template.
    if (f.size() > 2) templates += f[2] + "\n";
  }
  EXPECT_TRUE(empty_template && emphasis);
  for (const char* form : {"%1", "%2", "%3", "%4", "%5", "%6", "%7", "%8", "%9", "%*", "%%",
                           "%c", "%d", "%r", "%t", "<", ">", "{", "}", "\nConfiguration saved"}) {
    EXPECT_NE(templates.find(form), std::string::npos) << form;
  }
  EXPECT_NE(own.find("\ntime;When\n"), std::string::npos);
  EXPECT_EQ(shipped.find("time;"), std::string::npos);

  for (const Day& day : days_of(root)) {
    for (const std::string& line : split(day.text, '\n')) {
      // Leaves just event lines: names, "!" lines, session records and the empty part behind the
      // last newline have no code in field 5.
      if (line.empty() || line[0] == '#' || line[0] == '!' || (line[0] & 0x80) != 0) continue;
      const int code = std::stoi(split(line, '\t').at(5));
      EXPECT_EQ(entries.count(code), 1u) << "code " << code;
    }
  }
}

TEST_F(SampleAppliance, CodesOptionSizesTheCatalogue) {
  // Codes run below 2000 and the 20 from 70 to 89 are not counted, so 1980 is the most that fits:
  // 2000 - 20. That case has to fill every remaining code.
  for (const char* codes : {"1900", "1980"}) {
    SCOPED_TRACE(codes);
    const std::string root = tree(std::string("codes") + codes);
    ASSERT_EQ(generate({"--root", root, "--days", "1", "--events", "0", "--codes", codes}), 0);
    std::set<int> stored;
    for (const std::string& line :
         split(slurp(fs::path(root) / "files/template/en/audit-texts.txt"), '\n')) {
      if (line.empty() || line[0] < '0' || line[0] > '9') continue;
      // stoi stops at the semicolon, so the whole line can be passed.
      const int code = std::stoi(line);
      EXPECT_LT(code, 2000);
      if (code < 70 || code > 89) stored.insert(code);
    }
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(std::atoi(codes)));
  }
}

TEST_F(SampleAppliance, RejectsBadOptionsWithoutWriting) {
  // Among these are a 29 February in a common year, trailing text after a date and an option
  // without its value. In the last case each value is fine alone, but 1000 days ending on
  // 1971-06-01 would begin before 1970.
  const std::vector<std::vector<std::string>> cases = {
      {"--days", "0"},   {"--end", "2023-02-29"}, {"--end", "2024-13-01"},
      {"--end", "2024-3-1x"}, {"--seed", "x"},    {"--events", "-1"},
      {"--events"},      {"--bogus", "1"},        {"--days", "1000", "--end", "1971-06-01"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] : ""));
    // The cases share one path because none may create it. The root is passed ahead of the bad
    // option, so the generator knows where to write and must still refrain.
    const std::string root = tree("bad");
    std::vector<std::string> full = {"--root", root};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(generate(full), 2);
    EXPECT_FALSE(fs::exists(root));
  }
}

}  // namespace

}  // namespace audit::test
