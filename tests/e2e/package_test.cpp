// The Debian package: CPack makes it from this build's configuration in a
// scratch folder, dpkg installs it, the installed program answers in an
// appliance tree like the built one, and dpkg removes every file again.
// Runs only as root with dpkg and cpack at hand, and never touches an
// auditreport that is already installed on the machine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance_tree.h"
#include "support/test_util.h"

namespace audit::test {

namespace {

namespace fs = std::filesystem;

const char* const installed_binary = "/usr/bin/auditreport";
const char* const installed_man_page = "/usr/share/man/man1/auditreport.1.gz";

struct Outcome {
  int status = -1;  // exit status; 128 + signal; -1 when it could not start
  std::string out;  // standard output and standard error together
};

// Runs `args` (args[0] looked up on PATH) in `dir`, killed after
// `timeout_seconds`.
Outcome run(const std::vector<std::string>& args, const std::string& dir, int timeout_seconds) {
  Outcome outcome;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TZ", "UTC", 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd = {out_pipe[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool package_installed() {
  const Outcome q = run({"dpkg-query", "-W", "-f=${Status}", "auditreport"}, "/", 30);
  return q.status == 0 && q.out.find("install ok installed") != std::string::npos;
}

// Removes the package when a check fails half-way, so that no test run
// leaves it installed.
struct RemoveOnExit {
  bool armed = false;
  ~RemoveOnExit() {
    if (armed) run({"dpkg", "--purge", "auditreport"}, "/", 120);
  }
};

class DebianPackage : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    char pattern[] = "/tmp/audit-package-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
    ApplianceTree::TearDown();
  }
  // A catalogue and two days of one event each: the current day plain, the
  // day before compressed, so that the installed program inflates a file.
  void write_sample_tree() {
    write_catalogue("en",
                    "1;Login;%1 logged in\n"
                    "5;Config saved;Configuration saved;1\n"
                    "800;File uploaded;%1 uploaded\n");
    set_current(2024, 3, 3);
    write_day(2024, 3, 3, "#2a\talice\n#105\tgw-1\n65e43c10\t2a\t4000001\t105\t0\t5\t\n");
    write_day(2024, 3, 2, "#2a\talice\n#105\tgw-1\n65e2ea90\t2a\t4000001\t105\t0\t1\talice\n",
              /*compressed=*/true);
  }
  std::string scratch_;
};

}  // namespace

TEST_F(DebianPackage, InstallsRunsAndRemovesCleanly) {
#ifndef AUDIT_CPACK_CONFIG
  GTEST_SKIP() << "this build has no packaging rules (cmake/packaging.cmake)";
#else
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-query", "cpack"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (package_installed() || access(installed_binary, F_OK) == 0) {
    GTEST_SKIP() << "auditreport is already installed on this machine; leaving it alone";
  }
  ASSERT_TRUE(fs::exists(AUDIT_CPACK_CONFIG)) << AUDIT_CPACK_CONFIG;

  const Outcome made =
      run({"cpack", "-G", "DEB", "--config", AUDIT_CPACK_CONFIG, "-B", scratch_}, scratch_, 240);
  ASSERT_EQ(made.status, 0) << made.out;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(scratch_)) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << "cpack made no .deb:\n" << made.out;

  const Outcome fields = run({"dpkg-deb", "-f", deb, "Package", "Section", "Depends"}, "/", 30);
  ASSERT_EQ(fields.status, 0) << fields.out;
  EXPECT_NE(fields.out.find("Package: auditreport\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Section: utils\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libisal2"), std::string::npos) << fields.out;

  RemoveOnExit guard;
  guard.armed = true;
  const Outcome installed = run({"dpkg", "-i", deb}, "/", 120);
  ASSERT_EQ(installed.status, 0) << installed.out;
  ASSERT_EQ(access(installed_binary, X_OK), 0);

  // The installed program reads the tree of its working directory and
  // answers exactly as the program of this build does.
  write_sample_tree();
  const std::vector<std::vector<std::string>> requests = {
      {"LIST"}, {"LIST", "FILES"}, {"2", "0", "", "*"}, {"-M", "2", "0", "", "0;0", "b", "*"}};
  for (const std::vector<std::string>& request : requests) {
    std::string shown;
    for (const std::string& word : request) shown += " '" + word + "'";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {installed_binary};
    args.insert(args.end(), request.begin(), request.end());
    const Outcome from_package = run(args, root(), 30);
    const RunResult from_build = run_tool(request);
    EXPECT_FALSE(from_package.out.empty());
    EXPECT_EQ(from_package.out, from_build.out);
    EXPECT_EQ(from_package.status, from_build.status);
  }
  const Outcome list = run({installed_binary, "LIST"}, root(), 30);
  EXPECT_EQ(list.out, "1=Login\n5=Config saved\n");
  EXPECT_EQ(list.status, 0);
  // Yesterday's row comes from the compressed file.
  const Outcome table = run({installed_binary, "2", "0", "", "*"}, root(), 30);
  EXPECT_NE(table.out.find("<td>alice logged in</td>"), std::string::npos) << table.out;
  EXPECT_EQ(table.status, 0);

  // The man page is installed compressed and holds the page of the sources.
  const Outcome listed = run({"dpkg", "-L", "auditreport"}, "/", 30);
  EXPECT_NE(listed.out.find(installed_man_page), std::string::npos) << listed.out;
  ASSERT_TRUE(fs::exists(installed_man_page));
  const Outcome page = run({"gzip", "-dc", installed_man_page}, "/", 30);
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.out, slurp(std::string(AUDIT_SOURCE_DIR) + "/docs/auditreport.1"));

  // The hourly INDEX timer is enabled by the install, and forgotten by a
  // purge, its link with it.
  const char* const timer_link = "/etc/systemd/system/timers.target.wants/auditreport-index.timer";
  if (on_path("deb-systemd-helper")) {
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(timer_link, error), "/lib/systemd/system/auditreport-index.timer")
        << error.message();
  }

  const Outcome removed = run({"dpkg", "--purge", "auditreport"}, "/", 120);
  EXPECT_EQ(removed.status, 0) << removed.out;
  guard.armed = removed.status != 0;
  EXPECT_FALSE(fs::is_symlink(timer_link));
  EXPECT_FALSE(package_installed());
  EXPECT_FALSE(fs::exists(installed_binary));
  EXPECT_FALSE(fs::exists(installed_man_page));
#endif
}

}  // namespace audit::test
