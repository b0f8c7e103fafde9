// Runs every example of README.md against the built program, so that the
// README cannot drift from what the tool prints.
//
// The README's convention: a fenced block opened with ```console holds
// commands, each on a line beginning with "$ ", and under an auditreport
// command its output lines, then "exit status: N". The commands are
//   sample_appliance OPTIONS     a fresh tree (--root is replaced by the
//                                test's own folder); its output is not shown
//   cd DIR, export PATH=...      set-up for a reader; nothing to run here
//   auditreport ARGS             output compared byte for byte, every shown
//                                line ending in a newline
//   auditreport ARGS | head -n N / | tail -n N
//                                the first or last N lines compared
//   printf 'TEXT' | auditreport ARGS
//                                TEXT, with its escapes, as standard input
// Anything else in such a block fails the test, so no example goes unchecked.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

struct Command {
  int line = 0;              // line number in README.md
  std::string text;          // behind the "$ "
  std::vector<std::string> shown;  // the lines under it
};

// Every command of every ```console block, in order.
std::vector<Command> console_commands(const std::string& readme) {
  std::vector<Command> commands;
  std::istringstream lines(readme);
  bool in_console = false, in_other = false;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.starts_with("```")) {
      if (in_console || in_other) {
        in_console = in_other = false;
      } else {
        (line == "```console" ? in_console : in_other) = true;
      }
      continue;
    }
    if (!in_console) continue;
    if (line.starts_with("$ ")) {
      commands.push_back({number, line.substr(2), {}});
    } else if (!commands.empty()) {
      commands.back().shown.push_back(line);
    } else {
      commands.push_back({number, "", {line}});  // output before any command
    }
  }
  return commands;
}

// Shell words of a command line, split into pipeline stages at unquoted
// "|": single quotes keep everything, double quotes allow \" \\ \$ \`.
// Empty when the quoting is unbalanced.
std::vector<std::vector<std::string>> pipeline_of(const std::string& text) {
  std::vector<std::vector<std::string>> stages(1);
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return {};
      word += text.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() &&
            std::string("\"\\$`").find(text[j + 1]) != std::string::npos) {
          ++j;
        }
        word += text[j];
      }
      if (j >= text.size()) return {};
      in_word = true;
      i = j;
    } else if (c == ' ' || c == '|') {
      if (in_word) stages.back().push_back(word);
      word.clear();
      in_word = false;
      if (c == '|') stages.emplace_back();
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) stages.back().push_back(word);
  return stages;
}

// What printf(1) writes for a format without conversions: \n \t \\ and
// octal \NNN; nullopt for anything it would treat otherwise.
std::optional<std::string> printf_text(const std::string& format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%') return std::nullopt;
    if (format[i] != '\\') {
      out += format[i];
      continue;
    }
    if (++i == format.size()) return std::nullopt;
    const char e = format[i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == '\\') {
      out += '\\';
    } else if (e >= '0' && e <= '7') {
      int value = 0;
      std::size_t digits = 0;
      for (; digits < 3 && i < format.size() && format[i] >= '0' && format[i] <= '7'; ++digits)
        value = value * 8 + (format[i++] - '0');
      --i;
      out += static_cast<char>(value);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The generator's options with --root DIR left out.
std::vector<std::string> generator_options(const std::vector<std::string>& words) {
  std::vector<std::string> options;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--root") {
      ++i;
    } else {
      options.push_back(words[i]);
    }
  }
  return options;
}

class ReadmeExamples : public ApplianceTree {
 protected:
  // Empties the tree and has the generator write one there.
  void generate(const std::vector<std::string>& options) {
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    std::vector<std::string> words = {AUDIT_GENERATOR, "--root", root()};
    words.insert(words.end(), options.begin(), options.end());
    ASSERT_EQ(run_quietly(words, true), 0);
  }

  // Runs one auditreport example and compares it with what the README shows.
  void check_example(const Command& command, const std::vector<std::vector<std::string>>& stages) {
    std::string input;
    std::size_t tool = 0;
    if (stages[0][0] == "printf") {
      ASSERT_EQ(stages[0].size(), 2u) << "printf takes one format here";
      const std::optional<std::string> text = printf_text(stages[0][1]);
      ASSERT_TRUE(text.has_value()) << "printf escapes beyond \\n \\t \\\\ \\NNN";
      input = *text;
      tool = 1;
    }
    ASSERT_LT(tool, stages.size());
    ASSERT_EQ(stages[tool][0], "auditreport");
    const std::vector<std::string> args(stages[tool].begin() + 1, stages[tool].end());

    std::optional<std::vector<std::string>> filter;
    if (tool + 1 < stages.size()) {
      ASSERT_EQ(tool + 2, stages.size()) << "one filter at most";
      filter = stages[tool + 1];
      ASSERT_TRUE(filter->size() == 3 && ((*filter)[0] == "head" || (*filter)[0] == "tail") &&
                  (*filter)[1] == "-n")
          << "filters are head -n N and tail -n N";
    }

    ASSERT_FALSE(command.shown.empty()) << "no \"exit status: N\" line";
    const std::string& last = command.shown.back();
    ASSERT_TRUE(last.starts_with("exit status: ")) << "the last shown line is " << last;
    const int status = std::atoi(last.c_str() + 13);
    const std::vector<std::string> shown(command.shown.begin(), command.shown.end() - 1);

    const RunResult r = run_tool(args, input, 30);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "");
    if (!filter) {
      std::string expected;
      for (const std::string& line : shown) expected += line + "\n";
      EXPECT_EQ(r.out, expected);
      return;
    }
    const std::vector<std::string> all = lines_of(r.out);
    const std::size_t n = std::min<std::size_t>(std::stoul((*filter)[2]), all.size());
    const std::vector<std::string> part =
        (*filter)[0] == "head" ? std::vector<std::string>(all.begin(), all.begin() + n)
                               : std::vector<std::string>(all.end() - n, all.end());
    EXPECT_EQ(part, shown);
  }
};

}  // namespace

TEST_F(ReadmeExamples, PrintWhatTheToolPrints) {
  const std::string readme = slurp(std::string(AUDIT_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty());
  bool have_tree = false, ran_example = false;
  for (const Command& command : console_commands(readme)) {
    SCOPED_TRACE("README.md:" + std::to_string(command.line) + ": $ " + command.text);
    const std::vector<std::vector<std::string>> stages = pipeline_of(command.text);
    ASSERT_FALSE(stages.empty() || stages[0].empty()) << "not a command line";
    const std::string& program = stages[0][0];
    if (program == "cd" || program == "export") {
      EXPECT_TRUE(command.shown.empty()) << "set-up lines print nothing";
    } else if (program == "sample_appliance") {
      ASSERT_EQ(stages.size(), 1u);
      generate(generator_options(stages[0]));
      have_tree = true;
    } else if (program == "auditreport" || program == "printf") {
      ASSERT_TRUE(have_tree) << "an example before any sample_appliance line";
      check_example(command, stages);
      ran_example = true;
    } else {
      ADD_FAILURE() << "the test does not know how to run this command";
    }
  }
  EXPECT_TRUE(ran_example) << "README.md has no ```console example";
}

// The README explains the demo by the tree that scripts/demo makes.
TEST(ReadmeDemo, UsesTheTreeOfTheDemoScript) {
  const std::string readme = slurp(std::string(AUDIT_SOURCE_DIR) + "/README.md");
  const std::string demo = slurp(std::string(AUDIT_SOURCE_DIR) + "/scripts/demo");
  ASSERT_FALSE(demo.empty());
  std::optional<std::vector<std::string>> options;
  for (const Command& command : console_commands(readme)) {
    const std::vector<std::vector<std::string>> stages = pipeline_of(command.text);
    if (!stages.empty() && !stages[0].empty() && stages[0][0] == "sample_appliance") {
      options = generator_options(stages[0]);
      break;
    }
  }
  ASSERT_TRUE(options.has_value()) << "README.md makes no sample tree";
  std::string joined;
  for (const std::string& o : *options) joined += (joined.empty() ? "" : " ") + o;
  EXPECT_NE(demo.find(joined), std::string::npos)
      << "scripts/demo does not run the generator with " << joined;
}

}  // namespace audit::test
