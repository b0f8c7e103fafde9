// tests/support/appliance_tree.h: a temporary appliance tree (day files,
// db/audit/.current, catalogues) and a way to run the built tool in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace audit::test {

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// Resets every global table and setting of the library to its start state
// (the program's own reset of a run).
void reset_global_state();

class ApplianceTree : public ::testing::Test {
 protected:
  void SetUp() override;     // makes the tree and enters it
  void TearDown() override;  // leaves and removes it

  const std::string& root() const { return root_; }

  // Writes `content` to a path relative to the tree, making folders.
  void write_file(const std::string& relative, const std::string& content);
  // db/audit/YYYY/MM/DD, or DD.gz (gzip-compressed) when `compressed`.
  void write_day(int year, int month, int day, const std::string& content,
                 bool compressed = false);
  // db/audit/.current -> YYYY/MM/DD
  void set_current(int year, int month, int day);
  void set_current_target(const std::string& target);
  // <base>/template/<lang>/audit-texts.txt, base "files" or "default".
  void write_catalogue(const std::string& lang, const std::string& content,
                       const std::string& base = "files");
  // Content of a file of the tree, "" when missing.
  std::string read_file(const std::string& relative) const;
  bool exists(const std::string& relative) const;

  // Runs build/auditreport with `args` in the tree (TZ=UTC), standard input
  // from `input`, and waits at most `timeout_seconds`.
  RunResult run_tool(const std::vector<std::string>& args, const std::string& input = "",
                     int timeout_seconds = 60);

 private:
  std::string root_;
  std::string previous_dir_;
};

}  // namespace audit::test
