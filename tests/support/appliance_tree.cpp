/*
 * Builds a throwaway directory tree for a test case, fills it with day files, a current link and
 * catalogues, and runs the built tool inside it. SetUp moves the whole test process into the tree,
 * so relative paths resolve there until TearDown moves back. The file writers take paths relative
 * to the root and create missing folders. run_tool forks a child for the tool and gathers both
 * output streams through pipes until they end or time runs out.
 */
#include "support/appliance_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/run_setup.h"
#include "events/catalogue.h"
#include "gzip_writer.h"
#include "log/field_scan.h"
#include "sessions/session_table.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace fs = std::filesystem;

namespace audit::test {

void reset_global_state() { app::reset_run(); }

void ApplianceTree::SetUp() {
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/audit-tree-XXXXXX";
  const char* made = mkdtemp(pattern);
  ASSERT_NE(made, nullptr);
  root_ = made;
  // Saved before entering the tree, since TearDown has to return there.
  previous_dir_ = fs::current_path().string();
  fs::current_path(root_);
  fs::create_directories(root_ + "/db/audit");
  reset_global_state();
}

void ApplianceTree::TearDown() {
  // Nothing a case installed (recorders, catalogue slots of its own) outlives it.
  reset_global_state();
  // Leaves the tree before deleting it, so the process does not stay in a removed working
  // directory.
  fs::current_path(previous_dir_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void ApplianceTree::write_file(const std::string& relative, const std::string& content) {
  const fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void ApplianceTree::write_day(int year, int month, int day, const std::string& content,
                              bool compressed) {
  char relative[64];
  // Month and day are padded to two digits: 2024, 3, 7 gives db/audit/2024/03/07.
  std::snprintf(relative, sizeof relative, "db/audit/%04d/%02d/%02d", year, month, day);
  if (!compressed) {
    write_file(relative, content);
    return;
  }
  const fs::path path = fs::path(root_) / (std::string(relative) + ".gz");
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(tools::write_gzip_file(path.string(), content));
}

void ApplianceTree::set_current(int year, int month, int day) {
  char target[32];
  std::snprintf(target, sizeof target, "%04d/%02d/%02d", year, month, day);
  set_current_target(target);
}

void ApplianceTree::set_current_target(const std::string& target) {
  // symlink fails when the name exists, so an earlier link is removed first. The target is not
  // checked and may name a day that is absent.
  const std::string link = root_ + "/db/audit/.current";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
}

void ApplianceTree::write_catalogue(const std::string& lang, const std::string& content,
                                    const std::string& base) {
  write_file(base + "/template/" + lang + "/audit-texts.txt", content);
}

std::string ApplianceTree::read_file(const std::string& relative) const {
  std::ifstream in(fs::path(root_) / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ApplianceTree::exists(const std::string& relative) const {
  struct stat st;
  // lstat looks at the link itself, so a .current whose target is missing still counts as
  // existing.
  return ::lstat((root_ + "/" + relative).c_str(), &st) == 0;
}

namespace {

void drain(int fd, std::string& into) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

RunResult ApplianceTree::run_tool(const std::vector<std::string>& args, const std::string& input,
                                  int timeout_seconds) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The originals must go after dup2: a child still holding in_pipe[1] would not see the end of
    // its own standard input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    if (chdir(root_.c_str()) != 0) _exit(126);
    setenv("TZ", "UTC", 1);
    std::vector<char*> argv;
    static char binary[] = AUDIT_BINARY;
    argv.push_back(binary);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary, argv.data());
    // Said on the tool's standard error, so that a failed start shows why
    // (only calls a forked child may make).
    char said[] = "execv failed, errno 000\n";
    const int error = errno;
    // Index 20 is the first of the three zeros, so errno 2 is written as 002.
    said[20] = static_cast<char>('0' + error / 100 % 10);
    said[21] = static_cast<char>('0' + error / 10 % 10);
    said[22] = static_cast<char>('0' + error % 10);
    const ssize_t ignored = write(2, said, sizeof said - 1);
    (void)ignored;
    _exit(127);
  }
  // Without these closes the parent would hold the write ends open itself and wait in vain for end
  // of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Standard input is small in every test; write it whole, then close.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    const ssize_t ignored = write(in_pipe[1], input.data(), input.size());
    (void)ignored;
  }
  close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole collection. A child still running when it passes is killed,
    // and the status below becomes 128 + 9 = 137.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A pipe already at its end is left out (a negative fd), or poll would
    // report it at once on every turn while the other one is still open.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // After a timeout or an interrupted poll the loop goes round and works out the time left
    // afresh.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      std::string& into = i == 0 ? result.out : result.err;
      const std::size_t before = into.size();
      drain(fds[i].fd, into);
      // poll said the pipe was ready, so a read that adds nothing means its end.
      if (into.size() == before) (i == 0 ? out_open : err_open) = false;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace audit::test
