// Golden files: requests of every form over fixed sample-appliance trees,
// with the standard output and exit status they must give byte for byte.
// The cases live in tests/golden/ (its README describes the format); this
// test finds them there, runs each one and compares. With
// AUDIT_GOLDEN_UPDATE=1 (`make golden`) it writes the expected files from
// the current build instead, so a deliberate change shows as a diff of files.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance_tree.h"
#include "support/test_util.h"

#ifndef AUDIT_GENERATOR
#error "AUDIT_GENERATOR must name the sample_appliance binary"
#endif

namespace audit::test {

namespace {

namespace fs = std::filesystem;

const fs::path golden_dir = fs::path(AUDIT_SOURCE_DIR) / "tests/golden";

// What stands in the expected output for a time read from the clock.
constexpr const char* clock_mask = "<clock>";

bool update_mode() {
  const char* value = std::getenv("AUDIT_GOLDEN_UPDATE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The words of a line as a POSIX shell splits them, without any expansion:
// blanks separate words, '...' keeps everything, "..." allows \" \\ \$ \`,
// and a backslash outside quotes takes the next character as it is.
// nullopt when a quote is left open or a backslash ends the line.
std::optional<std::vector<std::string>> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::strchr("\"\\$`", line[j + 1]) != nullptr)
          ++j;
        word += line[j];
      }
      if (j >= line.size()) return std::nullopt;
      i = j;
    } else if (c == '\\') {
      if (++i == line.size()) return std::nullopt;
      word += line[i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The bytes a ".esc" file stands for: "\xHH" is the byte HH, "\\" one
// backslash, every other byte itself. nullopt on any other escape.
std::optional<std::string> unescape(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes += '\\';
      ++i;
      continue;
    }
    const auto hex_at = [&](std::size_t at) {
      return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0;
    };
    if (i + 1 < text.size() && text[i + 1] == 'x' && hex_at(i + 2) && hex_at(i + 3)) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
      continue;
    }
    return std::nullopt;
  }
  return bytes;
}

// A path inside a tree or inside tests/golden/files: relative, and never
// climbing out.
bool stays_inside(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

struct CopyStep {
  std::string source;  // under tests/golden/files
  std::string target;  // under the tree
};

// One case file, read. `problem` names the first thing wrong with it.
struct GoldenCase {
  std::string name;
  std::string tree;
  std::vector<std::string> removals;
  std::vector<CopyStep> copies;
  std::string input_file;
  bool mask_clock = false;
  std::optional<std::vector<std::string>> args;
  std::string problem;
};

GoldenCase read_case(const fs::path& path) {
  GoldenCase c;
  c.name = path.stem().string();
  std::istringstream lines(slurp(path));
  int number = 0;
  auto fail = [&](const std::string& why) {
    if (c.problem.empty())
      c.problem = path.filename().string() + ":" + std::to_string(number) + ": " + why;
  };
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string keyword = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const std::optional<std::vector<std::string>> words = shell_words(rest);
    if (!words) {
      fail("unbalanced quoting");
      continue;
    }
    const std::size_t count = words->size();
    if (keyword == "run") {
      if (c.args) fail("a second run line");
      c.args = *words;
    } else if (keyword == "tree" && count == 1) {
      c.tree = (*words)[0];
    } else if (keyword == "remove" && count == 1 && stays_inside((*words)[0])) {
      c.removals.push_back((*words)[0]);
    } else if (keyword == "copy" && count == 2 && stays_inside((*words)[0]) &&
               stays_inside((*words)[1])) {
      c.copies.push_back({(*words)[0], (*words)[1]});
    } else if (keyword == "stdin" && count == 1 && stays_inside((*words)[0])) {
      c.input_file = (*words)[0];
    } else if (keyword == "mask" && count == 1 && (*words)[0] == "clock") {
      c.mask_clock = true;
    } else {
      fail("not a directive: " + line);
    }
  }
  if (c.tree.empty()) fail("no tree line");
  if (!c.args) fail("no run line");
  return c;
}

// The content of a file under tests/golden/files, ".esc" files unescaped.
std::optional<std::string> fixture_bytes(const std::string& name) {
  const fs::path path = golden_dir / "files" / name;
  if (!fs::is_regular_file(path)) return std::nullopt;
  const std::string text = slurp(path);
  return path.extension() == ".esc" ? unescape(text) : text;
}

// Seconds since 1970 of a "YYYY-MM-DD hh:mm:ss" in UTC; nullopt if it is not one.
std::optional<std::time_t> utc_of(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The -p line names the period by two times, and the tool takes a side from
// the clock where the period runs to the moment of the request. In the last
// line of `out`, each of the two times that lies within [before, after] (the
// clock read just before and just after the run) becomes clock_mask; no
// other byte changes. Returns how many were masked.
int mask_clock_times(std::string& out, std::time_t before, std::time_t after) {
  constexpr std::size_t time_length = 19;  // YYYY-MM-DD hh:mm:ss
  static const std::string middle = " - ";
  static const std::string tail = " UTC\n";
  const std::size_t previous_newline =
      out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  const std::size_t line_start = previous_newline == std::string::npos ? 0 : previous_newline + 1;
  const std::string line = out.substr(line_start);
  if (line.size() != 2 * time_length + middle.size() + tail.size() ||
      line.compare(time_length, middle.size(), middle) != 0 || !line.ends_with(tail))
    return 0;
  int masked_count = 0;
  std::string masked;
  for (const std::size_t at : {std::size_t{0}, time_length + middle.size()}) {
    const std::string time = line.substr(at, time_length);
    const std::optional<std::time_t> t = utc_of(time);
    if (t && *t >= before && *t <= after) {
      masked += clock_mask;
      ++masked_count;
    } else {
      masked += time;
    }
    if (at == 0) masked += middle;
  }
  out = out.substr(0, line_start) + masked + tail;
  return masked_count;
}

// A line as the failure report shows it: control bytes and bytes from 0x7f
// up escaped, so a tab, a carriage return or a marker byte is seen.
std::string visible(const std::string& line) {
  std::string shown;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') continue;
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\\') {
      shown += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else {
      shown += ch;
    }
  }
  if (line.empty() || line.back() != '\n') shown += "  [no newline at end]";
  return shown;
}

// Each line with its newline, if it has one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(from, next - from));
    from = next;
  }
  return lines;
}

// Where `actual` first leaves `expected`: three lines before it, then up to
// three lines of each side from there on, numbered from 1.
std::string first_difference(const std::string& expected, const std::string& actual) {
  const std::vector<std::string> want = split_lines(expected);
  const std::vector<std::string> got = split_lines(actual);
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  std::ostringstream report;
  report << "first difference at line " << at + 1 << " (expected " << want.size()
         << " lines, got " << got.size() << ")\n";
  for (std::size_t i = at >= 3 ? at - 3 : 0; i < at; ++i)
    report << "  " << i + 1 << "  " << visible(want[i]) << "\n";
  for (std::size_t i = at; i < want.size() && i < at + 3; ++i)
    report << "- " << i + 1 << "  " << visible(want[i]) << "\n";
  if (at >= want.size()) report << "- (end of expected output)\n";
  for (std::size_t i = at; i < got.size() && i < at + 3; ++i)
    report << "+ " << i + 1 << "  " << visible(got[i]) << "\n";
  if (at >= got.size()) report << "+ (end of output)\n";
  return report.str();
}

bool write_if_changed(const fs::path& path, const std::string& content) {
  if (fs::exists(path) && slurp(path) == content) return false;
  std::ofstream(path, std::ios::binary) << content;
  return true;
}

class GoldenFiles : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    char pattern[] = "/tmp/golden-trees-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    trees_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(trees_, ignored);
    ApplianceTree::TearDown();
  }

  // The generated tree of tests/golden/trees/NAME.gen, made on first use;
  // "" (and a failure recorded) when it cannot be made.
  std::string tree(const std::string& name) {
    const fs::path made = fs::path(trees_) / name;
    if (fs::exists(made)) return made.string();
    const fs::path recipe = golden_dir / "trees" / (name + ".gen");
    if (!stays_inside(name) || !fs::is_regular_file(recipe)) {
      ADD_FAILURE() << "no tree recipe " << recipe;
      return "";
    }
    std::vector<std::string> words = {AUDIT_GENERATOR, "--root", made.string()};
    std::istringstream lines(slurp(recipe));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const std::optional<std::vector<std::string>> options = shell_words(line);
      if (!options) {
        ADD_FAILURE() << recipe << ": unbalanced quoting";
        return "";
      }
      words.insert(words.end(), options->begin(), options->end());
    }
    if (run_quietly(words, true) != 0) {
      ADD_FAILURE() << "the generator failed on " << recipe;
      std::error_code ignored;
      fs::remove_all(made, ignored);  // a later case must not take a half-written tree
      return "";
    }
    return made.string();
  }

  // Empties the fixture's tree and lays out the case's tree in it. False
  // (with a failure recorded) when a step cannot be done.
  bool prepare(const GoldenCase& c) {
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    const std::string source = tree(c.tree);
    if (source.empty()) return false;
    fs::copy(source, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const std::string& removal : c.removals) {
      if (fs::remove_all(fs::path(root()) / removal) == 0) {
        ADD_FAILURE() << "remove " << removal << ": not in tree " << c.tree;
        return false;
      }
    }
    for (const CopyStep& step : c.copies) {
      const std::optional<std::string> bytes = fixture_bytes(step.source);
      if (!bytes) {
        ADD_FAILURE() << "copy " << step.source << ": missing or badly escaped";
        return false;
      }
      write_file(step.target, *bytes);
    }
    return true;
  }

  // Where the output of a failing case is kept for `diff -u`: a folder made
  // at the first failure and left behind for the reader.
  fs::path actual_file(const std::string& name) {
    if (actual_dir_.empty()) {
      char pattern[] = "/tmp/golden-actual-XXXXXX";
      if (mkdtemp(pattern) != nullptr) actual_dir_ = pattern;
    }
    return fs::path(actual_dir_) / name;
  }

  std::string trees_;
  std::string actual_dir_;
};

}  // namespace

TEST_F(GoldenFiles, EveryCaseGivesItsExpectedOutputAndStatus) {
  const fs::path cases_dir = golden_dir / "cases";
  ASSERT_TRUE(fs::is_directory(cases_dir)) << cases_dir;
  std::vector<fs::path> case_files;
  std::set<std::string> names;
  std::vector<fs::path> expected_files;
  for (const auto& entry : fs::directory_iterator(cases_dir)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".case") {
      case_files.push_back(p);
      names.insert(p.stem().string());
    } else if (p.extension() == ".out" || p.extension() == ".status") {
      expected_files.push_back(p);
    } else {
      ADD_FAILURE() << "neither a case nor an expected file: " << p;
    }
  }
  ASSERT_FALSE(case_files.empty()) << "no cases in " << cases_dir;
  std::sort(case_files.begin(), case_files.end());

  const bool updating = update_mode();
  // Expected files of a case that is gone would be kept for nothing.
  for (const fs::path& p : expected_files) {
    if (names.count(p.stem().string()) != 0) continue;
    if (updating) {
      fs::remove(p);
      std::printf("golden: removed %s, which has no case\n", p.filename().c_str());
    } else {
      ADD_FAILURE() << p.filename() << " belongs to no case";
    }
  }

  int rewritten = 0;
  for (const fs::path& path : case_files) {
    const GoldenCase c = read_case(path);
    SCOPED_TRACE("case " + c.name + " (" + path.string() + ")");
    if (!c.problem.empty()) {
      ADD_FAILURE() << c.problem;
      continue;
    }
    if (!prepare(c)) continue;
    std::string input;
    if (!c.input_file.empty()) {
      const std::optional<std::string> bytes = fixture_bytes(c.input_file);
      if (!bytes) {
        ADD_FAILURE() << "stdin " << c.input_file << ": missing or badly escaped";
        continue;
      }
      input = *bytes;
    }

    const std::time_t before = std::time(nullptr);
    RunResult r = run_tool(*c.args, input, 30);
    const std::time_t after = std::time(nullptr);
    if (c.mask_clock && mask_clock_times(r.out, before, after) == 0)
      ADD_FAILURE() << "mask clock, but the last line holds no time of the clock";
    // The tool never writes to standard error; nothing there is expected.
    EXPECT_EQ(r.err, "");

    const fs::path out_path = cases_dir / (c.name + ".out");
    const fs::path status_path = cases_dir / (c.name + ".status");
    const std::string status_text = std::to_string(r.status) + "\n";
    if (updating) {
      const bool out_changed = write_if_changed(out_path, r.out);
      const bool status_changed = write_if_changed(status_path, status_text);
      if (out_changed || status_changed) {
        ++rewritten;
        std::printf("golden: rewrote %s\n", c.name.c_str());
      }
      continue;
    }

    if (!fs::exists(out_path) || !fs::exists(status_path)) {
      ADD_FAILURE() << "no expected files for " << c.name << "; make golden writes them";
      continue;
    }
    const std::string expected_status = slurp(status_path);
    if (status_text != expected_status) {
      ADD_FAILURE() << "exit status of " << c.name << " is " << r.status << ", expected "
                    << visible(expected_status);
    }
    const std::string expected = slurp(out_path);
    if (r.out != expected) {
      const fs::path actual = actual_file(c.name + ".out");
      std::ofstream(actual, std::ios::binary) << r.out;
      ADD_FAILURE() << "standard output of " << c.name << " differs; "
                    << first_difference(expected, r.out) << "whole: diff -u " << out_path.string()
                    << " " << actual.string();
    }
  }
  if (updating) {
    std::printf("golden: %d of %zu cases rewritten\n", rewritten, case_files.size());
  }
}

}  // namespace audit::test
