// tests/support/daemon_process.h: a daemon started in the background for a
// test, the socket that stands for its /dev/log, and waiting for a condition.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace audit::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The socket that stands for /dev/log inside the daemon's mount namespace.
class SystemLog {
 public:
  explicit SystemLog(const std::string& dev_dir) {
    std::filesystem::create_directories(dev_dir);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", dev_dir.c_str());
    ::unlink(addr.sun_path);  // left by an earlier reader in the same test
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~SystemLog() { ::close(fd_); }
  // The reports so far, without the syslog(3) prefix; each must be LOG_LOCAL7
  // at LOG_INFO (<190>) under "ZUROZO".
  const std::vector<std::string>& reports() {
    char buf[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      const std::string m(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(m.rfind("<190>", 0), 0u) << m;
      const std::size_t at = m.find("ZUROZO: ");
      EXPECT_NE(at, std::string::npos) << m;
      if (at != std::string::npos) reports_.push_back(m.substr(at + 8));
    }
    return reports_;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const std::string& r : reports())
      if (r.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  bool wait_for(const std::string& prefix, std::chrono::seconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (count(prefix) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> reports_;
};

inline bool is_root() { return ::geteuid() == 0; }

// A background process, ended with SIGTERM (SIGKILL after 5 s) when the
// test is done with it.
class Process {
 public:
  struct Options {
    std::string dev_dir;          // bind-mounted on /dev in a private mount namespace
    bool private_network = false; // a fresh network namespace: loopback down
    std::string stderr_path;      // standard error appended here; /dev/null when empty
  };
  Process(const std::string& dir, const std::vector<std::string>& argv, const Options& options) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (!options.stderr_path.empty()) {
      const int err_fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err_fd >= 0) ::dup2(err_fd, 2);
    }
    int flags = 0;
    if (!options.dev_dir.empty()) flags |= CLONE_NEWNS;
    if (options.private_network) flags |= CLONE_NEWNET;
    if (flags != 0 && ::unshare(flags) != 0) ::_exit(125);
    if (!options.dev_dir.empty()) {
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
      if (::mount(options.dev_dir.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) ::_exit(123);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("TZ", "UTC", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = status;
    }
    return !ended_;
  }
  // Ends the process; its wait status.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0 || !running()) return status_;
    ::kill(pid_, signal);
    const auto end = Clock::now() + 5s;
    while (running() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      ended_ = true;
    }
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Whether the process holds `path` open.
  bool has_open(const std::string& path) {
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
    }
    return false;
  }
  // Whether the process is in a sleep (clock_nanosleep, as sleep(3) calls it).
  bool asleep() {
    std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
    std::string number;
    return syscall >> number && number == "230";
  }
  // User plus system CPU time in clock ticks, from /proc/PID/stat.
  long cpu_ticks() {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

}  // namespace audit::test
