// End-to-end runs of the program entry: statuses and their order, the
// catalogue candidates, LIST and the -d dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/appliance_tree.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

// The codes 800, 999 and 1000 mark the edges of the FILES group, which LIST prints apart from the
// rest. The line starting with "#" must not show up in any list.
const char* const catalogue_en =
    "# codes of the test appliance\n"
    "1;Login;%1 logged in\n"
    "2;Logout\n"
    "5;Config saved;Configuration saved;1\n"
    "800;File upload;%1\n"
    "999;File delete\n"
    "1000;Big code;x\n";

class CommandLine : public ApplianceTree {};

}  // namespace

TEST_F(CommandLine, StatusesComeInTheOrderOfTheSteps) {
  struct Case {
    const char* name;
    bool catalogue;
    std::vector<std::string> args;
    int status;
  };
  // A missing option value gives 1 even without a catalogue, a missing catalogue gives 8 whatever
  // the request is, and only then does an incomplete request give 1. The rows without a catalogue
  // must stay in front: once written, the file remains for all later rows.
  const Case cases[] = {
      {"no catalogue, no request", false, {}, 8},
      {"no catalogue beats an unusable request", false, {"7"}, 8},
      {"option value missing comes before the catalogue", false, {"-l"}, 1},
      {"-q value missing", false, {"-M", "-q"}, 1},
      {"no positional argument", true, {"-M", "-p"}, 1},
      {"offset missing", true, {"7"}, 1},
      {"selector missing", true, {"7", "0"}, 1},
      {"domains missing", true, {"7", "0", "sum;"}, 1},
      {"mobile skip missing", true, {"-M", "7", "0", ""}, 1},
      {"mobile back missing", true, {"-M", "7", "0", "", "0;0"}, 1},
      {"mobile domains missing", true, {"-M", "7", "0", "", "0;0", "back"}, 1},
      {"complete request without .current", true, {"7", "0", "", "*"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.catalogue) write_catalogue("en", catalogue_en);
    const RunResult r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLine, ListPrintsCodesOfTheChosenGroup) {
  write_catalogue("en", catalogue_en);
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  // The group name is matched by case, so "files" falls back to the default list. In the last row
  // "-q" takes the first LIST as its value, the second is the command, and "extra" is ignored.
  const Case cases[] = {
      {{"LIST"}, "1=Login\n2=Logout\n5=Config saved\n1000=Big code\n"},
      {{"LIST", "FILES"}, "800=File upload\n999=File delete\n"},
      {{"LIST", "files"}, "1=Login\n2=Logout\n5=Config saved\n1000=Big code\n"},
      {{"-D", "-q", "LIST", "LIST", "FILES", "extra"}, "800=File upload\n999=File delete\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CommandLine, CatalogueCandidatesAndLanguageRule) {
  // Each file holds a different word, so the output tells which one was read. French exists only
  // under files/, German and English only under default/.
  write_catalogue("en", "5;English\n", "default");
  write_catalogue("de", "5;Deutsch\n", "default");
  write_catalogue("fr", "5;Francais\n");
  write_catalogue(".hidden", "5;Hidden\n");
  // Where "files/template/../../evil/audit-texts.txt" would lead.
  write_file("evil/audit-texts.txt", "5;Evil\n");
  // This is where "../evil" would lead from the template directory. With a readable file at each
  // target, an answer in English shows that the name was refused and not merely that nothing was
  // found.
  write_file("files/evil/audit-texts.txt", "5;Evil\n");
  struct Case {
    const char* language;
    const char* out;
  };
  const Case cases[] = {
      {"fr", "5=Francais\n"},        // files/ first
      {"de", "5=Deutsch\n"},         // then default/
      {"xx", "5=English\n"},         // then English
      {"../../evil", "5=English\n"}, // never a path that climbs out
      {"../evil", "5=English\n"},
      {".hidden", "5=English\n"},
      {"de/../fr", "5=English\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const RunResult r = run_tool({"-l", c.language, "LIST"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CommandLine, UnusableLanguageWithoutEnglishEndsWithEight) {
  // The same kinds of names as above, but with no English catalogue to fall back on, so the run
  // ends with 8 and no output.
  write_file("evil/audit-texts.txt", "5;Evil\n");
  write_catalogue(".x", "5;Hidden\n");
  for (const char* language : {"../../evil", ".x"}) {
    SCOPED_TRACE(language);
    const RunResult r = run_tool({"-l", language, "LIST"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLine, DumpRunsWithoutCatalogueAndIgnoresTheRest) {
  const std::string text = name_line(0x1f, "Bob") + "!note\n";
  // Value bytes have the high bit set and carry seven bits each, lowest first: ac 82 is 0x2c + 2 *
  // 128 = 0x12c. An empty field reads as 0. In the last record "X" (0x58) stands where a tab or
  // line end belongs, so the dump reports it.
  const std::string records = std::string("\x83\x85\t\x81\n", 5) +
                              std::string("\x82\t\t\xac\x82\n", 6) +
                              std::string("\x85\x85X\n", 4);
  const std::string dumped = text + "<83>\t5\t1\n<82>\t0\t0\t12c\n<85>\t5--BAD LINE TERM: 58\n";
  write_file("day.log", text + records);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  // No catalogue is written in this test, yet each status is 0: with -d the other requests, such
  // as LIST, are not run. "-q" after -d is a file name, and as no such file exists nothing is
  // printed.
  const Case cases[] = {
      {"a file", {"-d", "day.log", "LIST"}, "", dumped},
      {"standard input", {"-d", "-"}, text + records, dumped},
      {"the last -d wins", {"-d", "missing", "-d", "day.log"}, "", dumped},
      {"value taken whatever it begins with", {"-d", "-q"}, "", ""},
      {"a missing file prints nothing", {"-d", "missing"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_tool(c.args, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace audit::test
