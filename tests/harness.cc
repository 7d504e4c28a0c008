// SPDX-License-Identifier: MIT
#include "tests/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/strfmt.h"

// Runs external programs for end-to-end tests and, on top of that, builds throwaway network
// namespaces with real DNS servers and radvd inside them. Process forks and execs a command; its
// reader thread collects the output under mu_, while the calling thread reaps the child and waits
// for lines through cv_. Netns prefixes commands with "ip netns exec" and remembers what Start
// launched, so that its destructor can kill it before deleting the namespace. Server and Radvd
// write their configuration into a temporary directory and run their daemon through the Netns they
// were given, which has to be opened first and to outlive them.
extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A killed child normally goes within milliseconds; the bound only keeps a
// wedged one from hanging the test.
constexpr util::Duration REAP_AFTER_KILL = seconds(5);
// Time the reader gets to drain the pipes after the child was reaped; a
// grandchild that still holds them open is not waited for longer.
constexpr util::Duration READER_DRAIN = seconds(2);
constexpr size_t READ_CHUNK = 4096;
// Lines of output quoted in an error, the most recent ones.
constexpr size_t QUOTED_LINES = 200;

// Bounds the sysctl calls and radvd's configuration check as well as ip itself.
constexpr util::Duration IP_TIMEOUT = seconds(10);
constexpr util::Duration LINK_LOCAL_TIMEOUT = seconds(5);
constexpr util::Duration POLL_INTERVAL = milliseconds(10);

// Servers start in well under a second; Knot now and then answers a query
// about a second late, which the bounds leave room for.
constexpr util::Duration SERVER_READY_TIMEOUT = seconds(10);
// The time from SIGTERM to SIGKILL when a server or radvd is stopped.
constexpr util::Duration SERVER_STOP_GRACE = seconds(5);
// Longer than dig's own limits, at most two tries of 3 s in records(), so it strikes only when dig
// itself hangs.
constexpr util::Duration DIG_TIMEOUT = seconds(20);
// Above the 10 s that nsupdate is given with -t, so that nsupdate's own error is normally the one
// reported.
constexpr util::Duration NSUPDATE_TIMEOUT = seconds(30);

// staleEntries reads the PID straight after this prefix, so names must keep the form prefix, PID,
// hyphen, rest; another order would leave dead namespaces unswept.
constexpr char NETNS_PREFIX[] = "ifddns-";
// iproute2 keeps one entry here for each named namespace, which is what the sweep lists.
constexpr char NETNS_RUN_DIR[] = "/run/netns";
// "ip netns exec" mounts the files found in this directory's subdirectory for the namespace over
// their namesakes in /etc.
constexpr char NETNS_ETC_DIR[] = "/etc/netns";
// Not $TMPDIR: Knot's control socket lives in the server's directory, and a
// socket path must stay short.
constexpr char SERVER_TMP_DIR[] = "/tmp";
// Applies to each command separately, the sqlite3 run that loads the schema included.
constexpr util::Duration PDNSUTIL_TIMEOUT = std::chrono::seconds(20);

// Tells apart the namespaces of one process, as the PID tells apart those of several: process 4711
// makes ifddns-4711-0, then ifddns-4711-1. Atomic, so threads may open namespaces at the same
// time.
std::atomic<int> nextNetns{0};

// Resetting to -1 makes a second call harmless and doubles as the mark by which readLoop knows
// that a pipe has ended.
void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Searches PATH and then the usual system directories, since daemons often live in an sbin that a
// user's PATH lacks. A name with a slash is returned unchecked; an empty result means nothing
// executable was found.
std::string findExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string path = env != nullptr ? env : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty element of PATH means the current directory: "/a::/b" is searched as /a, then ".",
    // then /b.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// For messages only: arguments with blanks or quotes are wrapped in single quotes, but a quote
// inside one is not escaped, so the result is not fit for a shell. {"ip", "addr show"} gives ip
// 'addr show'.
std::string joinArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    if (arg.empty() || arg.find_first_of(" \t\n\"'") != std::string::npos) {
      out += '\'' + arg + '\'';
    } else {
      out += arg;
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  const char* space = " \t\r\n";
  size_t b = s.find_first_not_of(space);
  // Text of nothing but white space has to leave here: substr would throw on a start of npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(space);
  return std::string(s.substr(b, e - b + 1));
}

std::string quoteLines(const std::vector<std::string>& lines) {
  std::string out;
  // Keeps the tail, where the cause of a failure usually is: of 250 lines the first 50 are only
  // counted and the last 200 quoted. The comparison also keeps the unsigned subtraction from
  // wrapping for short output.
  size_t first = lines.size() > QUOTED_LINES ? lines.size() - QUOTED_LINES : 0;
  if (first > 0) out += util::StrFormat("  (%zu lines before)\n", first);
  for (size_t i = first; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
  if (lines.empty()) out = "  (nothing)\n";
  return out;
}

// ASCII only and independent of the locale, which is how DNS compares names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Makes a name absolute, as dig prints owners: "host.zone.example" becomes "host.zone.example.",
// and an empty name becomes the root, ".".
std::string complete(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

// Milliseconds for poll(2), rounded up so a short rest is not spun on.
int pollMillis(util::Duration d) {
  // A deadline already passed gives 0, never a negative number, which poll would take as "wait for
  // ever".
  if (d <= util::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  // The cap keeps the value within an int. Wait computes the rest anew on each round, so a longer
  // time-out merely takes several polls.
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

util::Status writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return util::Errorf("write %s: cannot open", path.c_str());
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the last check because the stream buffers: a full disk may show only when the
  // buffer is flushed.
  f.close();
  if (!f) return util::Errorf("write %s: failed", path.c_str());
  return {};
}

// Runs argv and fails unless it exits with status 0.
util::Status checkRun(const util::Result<RunResult>& r,
                      const std::vector<std::string>& argv) {
  // Not ok means that the command could not be started or overran its time; RunCommand reports a
  // non-zero exit as a normal result, which only the next check turns into an error.
  if (!r.ok()) return r.status();
  if (r->exit != Exited(0)) {
    return util::Errorf("%s: %s: %s", joinArgv(argv).c_str(),
                        FormatExit(r->exit).c_str(),
                        trim(r->err + r->out).c_str());
  }
  return {};
}

// Runs the command directly, not inside a namespace; commands that must see the namespace's stack
// go through Netns::Run or name it with "ip -n".
util::Status runOk(const std::vector<std::string>& argv, util::Duration timeout,
                   std::string stdinText = {}) {
  return checkRun(RunCommand(argv, timeout, {}, std::move(stdinText)), argv);
}

// Entries of `dir` named prefix + "<pid>-..." whose process has ended.
std::vector<std::string> staleEntries(const char* dir,
                                      std::string_view prefix) {
  std::vector<std::string> stale;
  DIR* d = opendir(dir);
  // A missing directory simply has no stale entries; /run/netns, for one, does not exist until the
  // first namespace is added.
  if (d == nullptr) return stale;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    int pid = 0;
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // For "ifddns-4711-0" with the prefix "ifddns-" the rest is "4711-0": the PID is 4711 and end
    // points at the hyphen. The test against the end of the text comes before *end is read, since
    // a name may stop after the digits. This process's own entries are passed over.
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-' ||
        pid <= 0 || pid == getpid()) {
      continue;
    }
    // Signal 0 delivers nothing and only asks whether the PID exists. Just ESRCH proves it gone;
    // EPERM would mean a living process of another user, whose entry has to stay.
    if (kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  closedir(d);
  return stale;
}

// What test processes that died without cleaning up (a crash, a SIGKILL from
// the test runner) left behind; their children died with them.
void sweepStaleNamespaces() {
  for (const std::string& name : staleEntries(NETNS_RUN_DIR, NETNS_PREFIX)) {
    // Another test may sweep the same one at the same time; either wins.
    (void)RunCommand({"ip", "netns", "del", name}, IP_TIMEOUT);
    // Taking an error_code keeps remove_all from throwing when the directory is absent or another
    // test removes it at the same moment.
    std::error_code ec;
    std::filesystem::remove_all(std::string(NETNS_ETC_DIR) + "/" + name, ec);
  }
}

}  // namespace

// Signal 0 marks an ordinary exit, which is what FormatExit goes by.
ExitStatus Exited(int code) { return ExitStatus{code, 0}; }
// The code is -1, which no real exit status (0 to 255) can equal, so a killed process never
// compares equal to one that exited.
ExitStatus Signaled(int signal) { return ExitStatus{-1, signal}; }

std::string FormatExit(const ExitStatus& exit) {
  if (exit.signal != 0) {
    return util::StrFormat("killed by signal %d (%s)", exit.signal,
                           strsignal(exit.signal));
  }
  return util::StrFormat("exit status %d", exit.code);
}

// googletest prints an ExitStatus through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& os, const ExitStatus& exit) {
  return os << FormatExit(exit);
}

// Process

util::Result<std::shared_ptr<Process>> Process::Start(
    const std::vector<std::string>& argv, const Env& env,
    std::string stdinText) {
  if (argv.empty()) return util::Errorf("start: empty command");
  // Resolved in the parent because execve does not search PATH; a missing program is thus reported
  // by name without a fork.
  const std::string path = findExecutable(argv[0]);
  if (path.empty()) {
    return util::Errorf("start %s: not found", argv[0].c_str());
  }

  // Everything the child uses is made before fork: the child of a threaded
  // process may only make system calls until it execs.
  std::vector<std::string> envStrings;
  // Variables that env sets again are left out of the inherited ones. Were both passed on, getenv
  // in the child would normally find the first, inherited value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool overridden = std::any_of(
        env.begin(), env.end(), [&](const auto& p) { return p.first == key; });
    if (!overridden) envStrings.emplace_back(kv);
  }
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> cargv;
  for (const std::string& a : argv)
    cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // These pointers reach into the strings of envStrings, as those of cargv do into argv, so
  // neither list may change from here until the child has called execve.
  std::vector<char*> cenv;
  for (std::string& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  std::shared_ptr<Process> p(new Process());
  p->argv_ = argv;
  p->stdinText_ = std::move(stdinText);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int exec[2] = {-1, -1};
  int stop[2] = {-1, -1};
  // For the error paths before and at the fork. Ends never opened are still -1 and are skipped.
  auto closeAll = [&] {
    for (int* fds : {in, out, err, exec, stop}) {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  };
  // Close-on-exec is set as the pipes are made, so a child forked by another thread at the same
  // time cannot carry them through its exec. A stray copy of a write end would keep the reader
  // from ever seeing the end of the output.
  bool piped = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 &&
               pipe2(exec, O_CLOEXEC) == 0 && pipe2(stop, O_CLOEXEC) == 0;
  if (piped) {
    if (p->stdinText_.empty()) {
      // Without input the child reads end-of-file at once instead of sharing the test's own stdin.
      in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
      piped = in[0] >= 0;
    } else {
      // The parent's end does not block because the reader thread feeds stdin and drains the
      // output in one loop. A blocking write to a child that is itself stuck on a full stdout pipe
      // would hang both.
      piped =
          pipe2(in, O_CLOEXEC) == 0 && fcntl(in[1], F_SETFL, O_NONBLOCK) == 0;
    }
  }
  if (!piped) {
    // Saved first, as the closes may overwrite errno.
    int saved = errno;
    closeAll();
    return util::ErrnoError("start: pipe", saved);
  }

  // Read before the fork so that the child can tell whether its parent is still the same.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    closeAll();
    return util::ErrnoError("start: fork", saved);
  }
  if (pid == 0) {
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 survive the
    // exec while the pipe ends they came from close.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Nothing may outlive a test that crashed or was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case the death signal would never
    // come. Linux ties that signal to the thread that forked, not to the whole process, so Start
    // has to be called from a thread that outlives the child.
    if (getppid() != parent) _exit(127);
    // A signal mask survives exec. Were SIGTERM blocked in the thread calling Start, the child
    // would inherit that and Stop could end it only with SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), cargv.data(), cenv.data());
    int e = errno;
    // Tells the parent why exec failed. _exit follows rather than exit, so that the test's exit
    // handlers and unflushed stdio buffers are not run a second time in the child.
    ssize_t ignored = write(exec[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  // The parent must give up the child's ends: a write end left open here would keep both the read
  // of the exec pipe below and the reader thread from seeing end-of-file.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(exec[1]);
  p->pid_ = pid;
  // Becomes readable when the child ends, which lets Wait sleep in poll. Where the kernel lacks
  // the call this is -1 and Wait falls back to short sleeps.
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  // The exec pipe closes on a successful exec, or carries its errno.
  int execErr = 0;
  ssize_t n;
  do {
    // Blocks until the child's exec has succeeded, giving 0 bytes, or failed, giving a whole
    // errno. The caller of Start therefore never sees a process that has yet to exec.
    n = read(exec[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(exec[0]);
  p->stdinFd_ = in[1];
  p->stdoutFd_ = out[0];
  p->stderrFd_ = err[0];
  p->stopRead_ = stop[0];
  p->stopWrite_ = stop[1];
  // Started only once the descriptors are in place, since the thread uses them without a lock. It
  // gets a bare pointer: a shared one would keep the Process alive from its own thread, while the
  // destructor joins the thread before any member goes.
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  // The child is about to _exit(127), so this wait only reaps it.
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    (void)p->Wait(REAP_AFTER_KILL);
    return util::ErrnoError("start: exec " + path, execErr);
  }
  return p;
}

// Asks for the child's state first, so a PID that was already reaped, and may belong to another
// process by now, is not signalled. The reader is stopped after the child, and the members it uses
// outlast it.
Process::~Process() {
  if (pid_ > 0 && !tryReap(WNOHANG)) {
    kill(pid_, SIGKILL);
    (void)Wait(REAP_AFTER_KILL);
  }
  stopReader();
  closeFd(pidfd_);
}

void Process::stopReader() {
  if (reader_.joinable()) {
    char c = 0;
    // One byte wakes the reader's poll, which otherwise has no time-out, for instance while a
    // grandchild still holds the output pipes open. The pipe is closed only after the join,
    // because the reader polls its other end.
    ssize_t ignored = write(stopWrite_, &c, 1);
    (void)ignored;
    reader_.join();
  }
  closeFd(stopRead_);
  closeFd(stopWrite_);
}

// The reader thread's body: feeds stdin and collects stdout and stderr until both outputs have
// ended or stopReader asks it to stop. While it runs it alone uses the three pipe descriptors;
// what it collects is shared with the callers' threads and guarded by mu_.
void Process::readLoop() {
  // A child that exits before reading its stdin must not take the test
  // process down with SIGPIPE; the write then fails with EPIPE instead.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  size_t written = 0;
  char buf[READ_CHUNK];
  while (stdoutFd_ >= 0 || stderrFd_ >= 0) {
    pollfd fds[4];
    nfds_t n = 0;
    // The stop pipe always takes slot 0, so index 0 can mean "not polled" for the others. With
    // stdout ended and the other two open, outIdx is 0, errIdx 1, inIdx 2 and n is 3.
    fds[n++] = {stopRead_, POLLIN, 0};
    const nfds_t outIdx = stdoutFd_ >= 0 ? n : 0;
    if (stdoutFd_ >= 0) fds[n++] = {stdoutFd_, POLLIN, 0};
    const nfds_t errIdx = stderrFd_ >= 0 ? n : 0;
    if (stderrFd_ >= 0) fds[n++] = {stderrFd_, POLLIN, 0};
    const nfds_t inIdx = stdinFd_ >= 0 ? n : 0;
    if (stdinFd_ >= 0) fds[n++] = {stdinFd_, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    if (inIdx != 0 && fds[inIdx].revents != 0) {
      // A pipe may take only part of the text; written remembers how far it got, and the next
      // POLLOUT goes on from there.
      ssize_t w = write(stdinFd_, stdinText_.data() + written,
                        stdinText_.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) ||
          written == stdinText_.size()) {
        // Closing gives the child end-of-file, which programs reading a batch from stdin wait for.
        // A child that stopped reading (EPIPE) lands here too, and its output is still collected.
        closeFd(stdinFd_);
      }
    }
    for (nfds_t idx : {outIdx, errIdx}) {
      // Tests for any event, not just POLLIN: a pipe whose writers are all gone may report only
      // POLLHUP, and the read that returns 0 is what closes it.
      if (idx == 0 || fds[idx].revents == 0) continue;
      // A reference, so that closeFd below resets the member itself and the loop stops polling
      // that pipe.
      int& fd = idx == outIdx ? stdoutFd_ : stderrFd_;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        closeFd(fd);
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(r));
      // Held only while the buffers change, not during poll or read, so callers can fetch output
      // while the child is silent.
      std::lock_guard<std::mutex> lock(mu_);
      if (idx == outIdx) {
        out_ += chunk;
        continue;
      }
      err_ += chunk;
      // Holds the text after the last newline until the rest arrives: a chunk "ab\ncd" yields the
      // line "ab" and leaves "cd", and a following "e\n" then yields "cde".
      partial_ += chunk;
      size_t start = 0;
      for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        lines_.push_back(partial_.substr(start, nl - start));
      }
      partial_.erase(0, start);
      cv_.notify_all();
    }
  }
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  std::lock_guard<std::mutex> lock(mu_);
  // A last line without a newline counts as a line once nothing more can follow.
  if (!partial_.empty()) {
    lines_.push_back(partial_);
    partial_.clear();
  }
  // Set under the same lock as the final lines, so a waiter that sees it has every line in reach.
  readerDone_ = true;
  cv_.notify_all();
}

// The one place that calls waitpid, which can report a child only once; reaped_ and exit_ keep the
// result for later calls. Neither is guarded by mu_, so Wait, Stop, Running and SendSignal are for
// one thread at a time.
bool Process::tryReap(int options) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  // Happens only with WNOHANG, while the child is still running.
  if (r == 0) return false;
  reaped_ = true;
  closeFd(pidfd_);
  if (r < 0) {
    // The status is lost if waitpid fails. The child still counts as ended, or Wait would go on
    // asking until its time-out.
    exit_ = ExitStatus{};
  } else if (WIFSIGNALED(status)) {
    exit_ = Signaled(WTERMSIG(status));
  } else {
    exit_ = Exited(WEXITSTATUS(status));
  }
  return true;
}

util::Result<ExitStatus> Process::Wait(util::Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // The child is tried before the clock is read, so a time-out of zero still fetches the status of
  // one that has ended; Stop and waitReady rely on that. Running out of time leaves the child
  // alive, and the caller decides what becomes of it.
  while (!tryReap(WNOHANG)) {
    auto left = deadline - Clock::now();
    if (left <= util::Duration::zero()) {
      return util::Errorf(
          "%s: still running after %s; stderr:\n%s", joinArgv(argv_).c_str(),
          util::FormatDuration(timeout).c_str(), quoteLines(Lines()).c_str());
    }
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      // The result is not needed: whatever woke the poll, the loop asks waitpid again.
      poll(&fd, 1, pollMillis(left));
    } else {
      std::this_thread::sleep_for(
          std::min<util::Duration>(left, milliseconds(5)));
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The child's last output may still be in the pipes after it was reaped. Waiting for the reader
  // lets the caller find Stdout() and Lines() complete on return.
  cv_.wait_for(lock, READER_DRAIN, [this] { return readerDone_; });
  return exit_;
}

util::Result<ExitStatus> Process::Stop(util::Duration grace) {
  // A process that had already ended is no error: its status is returned as it is, once the reader
  // has had time to drain.
  if (tryReap(WNOHANG)) return Wait(util::Duration::zero());
  RETURN_IF_ERROR(SendSignal(SIGTERM));
  auto exit = Wait(grace);
  if (exit.ok()) return exit;
  // Still succeeds if the child ends just after the grace period, since an unreaped PID can be
  // signalled. A child ended this way is returned as an ok result with signal 9, so callers that
  // care must look at the status.
  RETURN_IF_ERROR(Kill());
  return Wait(REAP_AFTER_KILL);
}

// Reaps the child as a side effect if it has just ended; its status remains available through
// Wait.
bool Process::Running() { return !tryReap(WNOHANG); }

util::Status Process::SendSignal(int sig) {
  // Until it is reaped the PID stays ours, even as a zombie.
  if (reaped_) {
    return util::Errorf("%s: signal %d: process %d has ended (%s)",
                        joinArgv(argv_).c_str(), sig, pid_,
                        FormatExit(exit_).c_str());
  }
  if (kill(pid_, sig) != 0) {
    int saved = errno;
    return util::ErrnoError(util::StrFormat("kill %d", pid_), saved);
  }
  return {};
}

util::Status Process::Kill() { return SendSignal(SIGKILL); }

util::Result<std::string> Process::WaitForLine(std::string_view substring,
                                               util::Duration timeout) {
  std::string what = "line with \"" + std::string(substring) + "\"";
  return waitFor(
      what,
      [substring](const std::string& line) {
        return line.find(substring) != std::string::npos;
      },
      timeout);
}

// The pattern may match anywhere in a line; anchor it to demand the whole line.
util::Result<std::string> Process::WaitForMatch(const std::regex& re,
                                                util::Duration timeout) {
  return waitFor(
      "line matching the pattern",
      [&re](const std::string& line) { return std::regex_search(line, re); },
      timeout);
}

util::Result<std::string> Process::waitFor(
    const std::string& what,
    const std::function<bool(const std::string&)>& match,
    util::Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // A local cursor, so that each wake-up tests only the lines that are new since the last one.
  size_t scan = next_;
  while (true) {
    for (; scan < lines_.size(); ++scan) {
      if (match(lines_[scan])) {
        next_ = scan + 1;
        return lines_[scan];
      }
    }
    // Looked at after the scan, so lines that arrived together with the end of the output still
    // count. It also ends the wait early when the program has died, instead of using up the
    // time-out.
    if (readerDone_) {
      // lines_ is quoted directly: Lines() would lock mu_ again, which this thread already holds.
      return util::Errorf("%s: stderr ended without a %s; stderr:\n%s",
                          joinArgv(argv_).c_str(), what.c_str(),
                          quoteLines(lines_).c_str());
    }
    if (Clock::now() >= deadline) {
      return util::Errorf("%s: no %s within %s; stderr:\n%s",
                          joinArgv(argv_).c_str(), what.c_str(),
                          util::FormatDuration(timeout).c_str(),
                          quoteLines(lines_).c_str());
    }
    // Spurious wake-ups are harmless, as the loop scans and checks the clock again.
    cv_.wait_until(lock, deadline);
  }
}

void Process::SkipToEnd() {
  std::lock_guard<std::mutex> lock(mu_);
  // A line still without its newline is not among these and can be matched later.
  next_ = lines_.size();
}

// Returns a copy taken under the lock, since the reader may append at any time.
std::vector<std::string> Process::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// Runs a command to its end. Any exit status, and death by a signal, is an ok result that the
// caller has to check; an error means that the command could not be started or did not end in
// time.
util::Result<RunResult> RunCommand(const std::vector<std::string>& argv,
                                   util::Duration timeout, const Env& env,
                                   std::string stdinText) {
  auto started = Process::Start(argv, env, std::move(stdinText));
  if (!started.ok()) return started.status();
  Process& p = **started;
  auto exit = p.Wait(timeout);
  if (!exit.ok()) {
    (void)p.Kill();
    (void)p.Wait(REAP_AFTER_KILL);
    // The output is fetched only after the kill and the second wait, so that the message holds as
    // much as possible of what the command wrote.
    return util::Errorf("%s: no exit within %s; stdout:\n%s\nstderr:\n%s",
                        joinArgv(argv).c_str(),
                        util::FormatDuration(timeout).c_str(),
                        p.Stdout().c_str(), p.Stderr().c_str());
  }
  return RunResult{*exit, p.Stdout(), p.Stderr()};
}

// Netns

util::Status Netns::Open(std::string_view resolvConf) {
  // The name is set early in Open, so an object whose Open failed half-way cannot be opened again
  // either; a new one is needed.
  if (!name_.empty())
    return util::Errorf("netns %s: already open", name_.c_str());
  sweepStaleNamespaces();
  name_ = util::StrFormat("%s%d-%d", NETNS_PREFIX, static_cast<int>(getpid()),
                          nextNetns++);
  // The parent directory is shared and may exist already. The namespace's own directory below has
  // to be new, so EEXIST is an error there.
  if (mkdir(NETNS_ETC_DIR, 0755) != 0 && errno != EEXIST) {
    int saved = errno;
    return util::ErrnoError(util::StrFormat("mkdir %s", NETNS_ETC_DIR), saved);
  }
  std::string dir = std::string(NETNS_ETC_DIR) + "/" + name_;
  if (mkdir(dir.c_str(), 0755) != 0) {
    int saved = errno;
    return util::ErrnoError("mkdir " + dir, saved);
  }
  // Recorded only once this object has made the directory, so the destructor removes nothing that
  // was there before.
  etcDir_ = dir;
  // In place before the namespace exists, so no process inside it ever sees
  // the host's resolvers.
  RETURN_IF_ERROR(SetResolvConf(resolvConf));

  RETURN_IF_ERROR(runOk({"ip", "netns", "add", name_}, IP_TIMEOUT));
  // Set before the remaining steps, so that the namespace is deleted even if one of them fails.
  // Run, Start and Ip refuse to work until then.
  created_ = true;
  // Set before the veth pair exists, which takes the default; addresses are
  // then usable at once instead of tentative.
  RETURN_IF_ERROR(checkRun(
      RunCommand(inside({"sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0",
                         "net.ipv6.conf.default.accept_dad=0"}),
                 IP_TIMEOUT),
      {"sysctl"}));
  // Both ends are brought up because a veth end has carrier only while its peer is up too, and the
  // link-local addresses awaited next depend on it.
  RETURN_IF_ERROR(runOk({"ip", "-n", name_, "-batch", "-"}, IP_TIMEOUT,
                        util::StrFormat("link set lo up\n"
                                        "link add %s type veth peer name %s\n"
                                        "link set %s up\n"
                                        "link set %s up\n",
                                        LINK, PEER_LINK, LINK, PEER_LINK)));
  return waitLinkLocal();
}

// The kernel adds the link-local addresses a moment after the links come up;
// waiting for them keeps their notifications out of the test that follows.
util::Status Netns::waitLinkLocal() {
  const auto deadline = Clock::now() + LINK_LOCAL_TIMEOUT;
  std::string last;
  while (true) {
    // With -o each address takes one line, which the search below relies on to tie an address to
    // its link.
    std::vector<std::string> argv = {"ip",   "-n",   name_,   "-6",  "-o",
                                     "addr", "show", "scope", "link"};
    auto r = RunCommand(argv, IP_TIMEOUT);
    RETURN_IF_ERROR(checkRun(r, argv));
    last = r->out;
    int found = 0;
    for (const char* link : {LINK, PEER_LINK}) {
      size_t pos = 0;
      // The blanks on both sides keep a link's name from matching inside a longer one.
      std::string key = std::string(" ") + link + " ";
      while ((pos = last.find(key, pos)) != std::string::npos) {
        size_t eol = last.find('\n', pos);
        std::string line = last.substr(pos, eol - pos);
        if (line.find("fe80::") != std::string::npos &&
            line.find("tentative") == std::string::npos) {
          // Each link counts once however many addresses it has, so a count of 2 really means both
          // links.
          ++found;
          break;
        }
        pos = eol;
      }
    }
    if (found == 2) return {};
    if (Clock::now() >= deadline) {
      return util::Errorf("netns %s: no link-local addresses on %s and %s: %s",
                          name_.c_str(), LINK, PEER_LINK, last.c_str());
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

Netns::~Netns() {
  // Processes go first: a namespace lives on, even without its name, while a process is inside it.
  // They are killed explicitly because a test may still hold a shared pointer to one, so dropping
  // ours need not end it.
  for (const std::shared_ptr<Process>& p : started_) {
    if (p->Running()) {
      (void)p->Kill();
      (void)p->Wait(REAP_AFTER_KILL);
    }
  }
  started_.clear();
  if (created_) {
    util::Status s = runOk({"ip", "netns", "del", name_}, IP_TIMEOUT);
    // A destructor cannot return a status, so what is left behind is reported as a test failure.
    if (!s.ok()) ADD_FAILURE() << "netns cleanup: " << s.message();
  }
  if (!etcDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(etcDir_, ec);
    if (ec)
      ADD_FAILURE() << "netns cleanup: " << etcDir_ << ": " << ec.message();
  }
}

util::Status Netns::SetResolvConf(std::string_view text) {
  if (etcDir_.empty()) return util::Errorf("netns: not open");
  // Rewrites the file in place. Processes already running see it through a bind mount, which stays
  // with the same file; replacing it by a rename would leave them with the old text.
  return writeFile(etcDir_ + "/resolv.conf", text);
}

std::vector<std::string> Netns::inside(
    const std::vector<std::string>& argv) const {
  // ip replaces itself with the command, so the PID in Process is the command's own and signals
  // reach it directly. It also means that Process::Start sees only ip's exec succeed: a missing
  // command shows as an exit status of ip, not as an error from Start.
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

util::Result<RunResult> Netns::Run(const std::vector<std::string>& argv,
                                   util::Duration timeout, const Env& env,
                                   std::string stdinText) {
  if (!created_) return util::Errorf("netns: not open");
  return harness::RunCommand(inside(argv), timeout, env, std::move(stdinText));
}

util::Result<std::shared_ptr<Process>> Netns::Start(
    const std::vector<std::string>& argv, const Env& env) {
  if (!created_) return util::Errorf("netns: not open");
  auto p = Process::Start(inside(argv), env);
  // Kept so that the destructor can end it. Run needs no such entry, as RunCommand does not leave
  // its process running.
  if (p.ok()) started_.push_back(*p);
  return p;
}

util::Status Netns::Ip(const std::vector<std::string>& args) {
  if (!created_) return util::Errorf("netns: not open");
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runOk(argv, IP_TIMEOUT);
}

util::Status Netns::AddAddr(std::string_view link, std::string_view prefix,
                            const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"addr", "add", std::string(prefix), "dev",
                                   std::string(link)};
  // A colon marks IPv6. Without nodad a new address could be tentative, and so unusable, until
  // duplicate address detection is over; IPv4 has no such step.
  if (prefix.find(':') != std::string_view::npos) args.push_back("nodad");
  args.insert(args.end(), extra.begin(), extra.end());
  return Ip(args);
}

util::Status Netns::Sysctl(std::string_view key, std::string_view value) {
  std::vector<std::string> argv = {"sysctl", "-q", "-w",
                                   std::string(key) + "=" + std::string(value)};
  // Has to run inside the namespace, because the net.* keys are separate for each one.
  return checkRun(Run(argv, IP_TIMEOUT), argv);
}

util::Status Netns::DelAddr(std::string_view link, std::string_view prefix) {
  return Ip({"addr", "del", std::string(prefix), "dev", std::string(link)});
}

util::Status Netns::LinkUp(std::string_view link) {
  return Ip({"link", "set", std::string(link), "up"});
}

util::Status Netns::LinkDown(std::string_view link) {
  // The kernel normally drops a link's IPv6 addresses when it goes down but keeps the IPv4 ones,
  // so a later LinkUp does not restore what was there.
  return Ip({"link", "set", std::string(link), "down"});
}

// Server

namespace {

// The starting zone for all server kinds. The primary name in its SOA must agree with PRIMARY,
// because waitReady takes a server as up only when its answer begins with that.
constexpr char ZONE_FILE_TEXT[] =
    "$ORIGIN zone.example.\n"
    "$TTL 300\n"
    "@ IN SOA ns1.zone.example. hostmaster.zone.example. 1 3600 600 86400 "
    "300\n"
    "@ IN NS ns1.zone.example.\n"
    "ns1 IN A 127.0.0.1\n";

// All four kinds of server are set up with this one list, so a test can sign with any of its keys
// whatever the server.
std::vector<Key> allKeys() {
  std::vector<Key> keys(std::begin(KEYS), std::end(KEYS));
  keys.push_back(HOST_KEY);
  return keys;
}

std::string bindConfig(const std::string& dir, const ServerOptions& options) {
  std::string c = util::StrFormat(
      "options {\n"
      "  directory \"%s\";\n"
      "  pid-file \"%s/named.pid\";\n"
      "  session-keyfile \"%s/session.key\";\n"
      "  managed-keys-directory \"%s\";\n"
      "  listen-on port 53 { 127.0.0.1; };\n"
      "  listen-on-v6 port 53 { ::1; };\n"
      "  automatic-interface-scan no;\n"
      "  recursion no;\n"
      "  notify no;\n"
      "  dnssec-validation no;\n"
      "  allow-transfer { 127.0.0.1; ::1; };\n"
      // Tests put arbitrary records at a name; an MX without an address
      // behind it must not be refused, nor make named look anything up.
      "  check-mx ignore;\n"
      "  check-integrity no;\n"
      "};\n"
      "controls { };\n",
      dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  // Grows into the list of who may update: one key clause per key and, when unsigned updates are
  // allowed, the loopback address, from which named then takes them without a signature.
  std::string allow;
  for (const Key& k : allKeys()) {
    c += util::StrFormat("key \"%s\" { algorithm %s; secret \"%s\"; };\n",
                         k.name, k.algorithm, k.secret);
    allow += util::StrFormat(" key \"%s\";", k.name);
  }
  if (options.allowUnsigned) allow += " 127.0.0.1;";
  c += util::StrFormat(
      "zone \"%s\" {\n"
      "  type primary;\n"
      "  file \"%s/zone.example.db\";\n"
      "  allow-update {%s };\n"
      "};\n",
      ZONE, dir.c_str(), allow.c_str());
  return c;
}

std::string knotConfig(const std::string& dir, const ServerOptions& options) {
  std::string c = util::StrFormat(
      "server:\n"
      "  rundir: \"%s\"\n"
      "  pidfile: \"%s/knot.pid\"\n"
      "  listen: [ 127.0.0.1@53, ::1@53 ]\n"
      "  udp-workers: 1\n"
      "  tcp-workers: 1\n"
      "  background-workers: 1\n"
      "database:\n"
      "  storage: \"%s\"\n"
      "  journal-db-max-size: 64M\n"
      "  kasp-db-max-size: 16M\n"
      "  timer-db-max-size: 16M\n"
      "  catalog-db-max-size: 16M\n"
      "log:\n"
      "  - target: stderr\n"
      "    any: info\n"
      "key:\n",
      dir.c_str(), dir.c_str(), dir.c_str());
  std::string names;
  for (const Key& k : allKeys()) {
    c += util::StrFormat(
        "  - id: %s\n"
        "    algorithm: %s\n"
        "    secret: %s\n",
        k.name, k.algorithm, k.secret);
    names += std::string(names.empty() ? "" : ", ") + k.name;
  }
  // The unsigned-update rule is always defined but has no effect unless the zone's acl line names
  // it, which the last argument decides.
  c += util::StrFormat(
      "acl:\n"
      "  - id: signed-update\n"
      "    key: [ %s ]\n"
      "    action: update\n"
      "  - id: unsigned-update\n"
      "    address: 127.0.0.1\n"
      "    action: update\n"
      "  - id: transfer\n"
      "    address: [ 127.0.0.1, ::1 ]\n"
      "    action: transfer\n"
      "zone:\n"
      "  - domain: %s\n"
      "    storage: \"%s\"\n"
      "    file: \"%s/zone.example.zone\"\n"
      "    acl: [ signed-update, transfer%s ]\n",
      names.c_str(), ZONE, dir.c_str(), dir.c_str(),
      options.allowUnsigned ? ", unsigned-update" : "");
  return c;
}

// PowerDNS keeps the zone, its keys and who may update it in a database
// that pdnsutil fills (pdnsConfigure); the file only says where it is and how
// to serve. Caches are off so that a zone transfer right after an update
// shows it.
std::string pdnsConfig(const std::string& dir) {
  return util::StrFormat(
      "launch=gsqlite3\n"
      "gsqlite3-database=%s/pdns.sqlite3\n"
      "local-address=127.0.0.1, ::1\n"
      "local-port=53\n"
      "socket-dir=%s\n"
      "dnsupdate=yes\n"
      "allow-dnsupdate-from=127.0.0.0/8, ::1\n"
      "disable-axfr=no\n"
      "allow-axfr-ips=127.0.0.0/8, ::1\n"
      "security-poll-suffix=\n"
      "cache-ttl=0\n"
      "query-cache-ttl=0\n"
      "negquery-cache-ttl=0\n"
      "receiver-threads=1\n"
      "distributor-threads=1\n",
      dir.c_str(), dir.c_str());
}

// YADIFA reads the zone from its data directory and keeps its journal
// there. One thread per address, so that it answers in arrival order, and
// all of them on the first CPU rather than spread over every core.
std::string yadifaConfig(const std::string& dir, const ServerOptions& options) {
  // The main section denies updates and transfers; the zone section below opens them to its own
  // two lists. The keys and xfr directories named here are made by writeDir.
  std::string c = util::StrFormat(
      "<main>\n"
      "  daemon off\n"
      "  chroot off\n"
      "  user root\n"
      "  group root\n"
      "  logpath \"%s\"\n"
      "  pidfile \"%s/yadifad.pid\"\n"
      "  datapath \"%s\"\n"
      "  keyspath \"%s/keys\"\n"
      "  xfrpath \"%s/xfr\"\n"
      "  listen 127.0.0.1, ::1\n"
      "  port 53\n"
      "  cpu-count-override 1\n"
      "  thread-count-by-address 1\n"
      "  thread-affinity-multiplier 0\n"
      "  statistics off\n"
      "  allow-query any\n"
      "  allow-update none\n"
      "  allow-transfer none\n"
      "  allow-notify none\n"
      "  allow-control none\n"
      "</main>\n"
      "<channels>\n"
      "  stderr STDERR\n"
      "</channels>\n"
      "<loggers>\n"
      "  database EMERG,ALERT,CRIT,ERR,WARNING,NOTICE,INFO stderr\n"
      "  server EMERG,ALERT,CRIT,ERR,WARNING,NOTICE,INFO stderr\n"
      "  system EMERG,ALERT,CRIT,ERR,WARNING,NOTICE stderr\n"
      "  zone EMERG,ALERT,CRIT,ERR,WARNING,NOTICE,INFO stderr\n"
      "</loggers>\n",
      dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  std::string allow;
  for (const Key& k : allKeys()) {
    c += util::StrFormat(
        "<key>\n"
        "  name %s\n"
        "  algorithm %s\n"
        "  secret %s\n"
        "</key>\n",
        k.name, k.algorithm, k.secret);
    allow += util::StrFormat("%skey %s", allow.empty() ? "" : ", ", k.name);
  }
  // The leading comma is right because the list is never empty at this point: allKeys always holds
  // at least HOST_KEY.
  if (options.allowUnsigned) allow += ", 127.0.0.1";
  c += util::StrFormat(
      "<acl>\n"
      "  updaters %s\n"
      "  transferers 127.0.0.1, ::1\n"
      "</acl>\n"
      "<zone>\n"
      "  type primary\n"
      "  domain %s\n"
      "  file zone.example.zone\n"
      "  allow-update updaters\n"
      "  allow-transfer transferers\n"
      "  notify-auto off\n"
      "</zone>\n",
      allow.c_str(), ZONE);
  return c;
}

// Installed along with PowerDNS's SQLite backend; pdnsConfigure fails with this path in its
// message if it cannot be read.
constexpr char PDNS_SCHEMA[] =
    "/usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql";

// "owner ttl class type data..." from dig; data keeps its inner spacing.
bool splitRecord(std::string_view line, std::string (&fields)[4],
                 std::string& data) {
  const char* space = " \t";
  size_t pos = 0;
  for (std::string& f : fields) {
    size_t b = line.find_first_not_of(space, pos);
    // Fewer than four fields means that the line is no record, and the caller skips it.
    if (b == std::string_view::npos) return false;
    size_t e = line.find_first_of(space, b);
    if (e == std::string_view::npos) e = line.size();
    f = std::string(line.substr(b, e - b));
    pos = e;
  }
  // For host.zone.example. 300 IN TXT "old" the fields are the owner, 300, IN and TXT, and data is
  // "old" with its quotes. Data may come out empty.
  data = trim(line.substr(pos));
  return true;
}

}  // namespace

// Besides messages, these names go into the temporary directories' names, by which writeDir finds
// stale ones.
const char* ServerKindName(ServerKind kind) {
  switch (kind) {
    case ServerKind::BIND:
      return "bind";
    case ServerKind::KNOT:
      return "knot";
    case ServerKind::PDNS:
      return "pdns";
    case ServerKind::YADIFA:
      return "yadifa";
  }
  return "?";
}

void PrintTo(ServerKind kind, std::ostream* os) { *os << ServerKindName(kind); }

Server::Server(Netns& ns, ServerKind kind, ServerOptions options)
    : ns_(ns), kind_(kind), options_(options) {}

Server::~Server() {
  // YADIFA takes seconds to shut down cleanly; its directory goes anyway.
  if (kind_ == ServerKind::YADIFA && process_ != nullptr &&
      process_->Running() && process_->Kill().ok()) {
    (void)process_->Wait(SERVER_STOP_GRACE);
  }
  // Does nothing if the kill above has already ended the server. The directory is removed only
  // afterwards, as a running server would still write to it.
  util::Status s = Stop();
  if (!s.ok()) ADD_FAILURE() << ServerKindName(kind_) << ": " << s.message();
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

util::Status Server::writeDir() {
  const std::string prefix =
      util::StrFormat("ifddns-%s-", ServerKindName(kind_));
  // Sweeps the leftovers of every kind, not only its own, so a test run limited to one server
  // still clears up after the others.
  for (ServerKind k : SERVER_KINDS) {
    std::string p = util::StrFormat("ifddns-%s-", ServerKindName(k));
    for (const std::string& name : staleEntries(SERVER_TMP_DIR, p)) {
      std::error_code ec;
      std::filesystem::remove_all(std::string(SERVER_TMP_DIR) + "/" + name, ec);
    }
  }
  std::string tmpl =
      util::StrFormat("%s/%s%d-XXXXXX", SERVER_TMP_DIR, prefix.c_str(),
                      static_cast<int>(getpid()));
  // mkdtemp replaces the six X's in tmpl itself, for example to /tmp/ifddns-knot-4711-a1B2c3, and
  // makes the directory for this user alone.
  if (mkdtemp(tmpl.data()) == nullptr) {
    int saved = errno;
    return util::ErrnoError("mkdtemp " + tmpl, saved);
  }
  dir_ = tmpl;
  switch (kind_) {
    case ServerKind::BIND:
      RETURN_IF_ERROR(writeFile(dir_ + "/zone.example.db", ZONE_FILE_TEXT));
      return writeFile(dir_ + "/named.conf", bindConfig(dir_, options_));
    case ServerKind::KNOT:
      RETURN_IF_ERROR(writeFile(dir_ + "/zone.example.zone", ZONE_FILE_TEXT));
      return writeFile(dir_ + "/knot.conf", knotConfig(dir_, options_));
    case ServerKind::PDNS:
      RETURN_IF_ERROR(writeFile(dir_ + "/zone.example.zone", ZONE_FILE_TEXT));
      RETURN_IF_ERROR(writeFile(dir_ + "/pdns.conf", pdnsConfig(dir_)));
      // Comes last because pdnsutil reads both files just written.
      return pdnsConfigure();
    case ServerKind::YADIFA:
      for (const char* sub : {"/keys", "/xfr"}) {
        std::error_code ec;
        std::filesystem::create_directory(dir_ + sub, ec);
        if (ec)
          return util::Errorf("mkdir %s%s: %s", dir_.c_str(), sub,
                              ec.message().c_str());
      }
      RETURN_IF_ERROR(writeFile(dir_ + "/zone.example.zone", ZONE_FILE_TEXT));
      return writeFile(dir_ + "/yadifad.conf", yadifaConfig(dir_, options_));
  }
  return util::Errorf("unknown server kind");
}

// Fills the database in the order its parts depend on each other: the schema, the zone, then the
// keys and the list of those that may update the zone.
util::Status Server::pdnsConfigure() {
  std::ifstream in(PDNS_SCHEMA);
  if (!in) return util::Errorf("pdns: cannot read %s", PDNS_SCHEMA);
  std::string schema((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
  RETURN_IF_ERROR(
      runOk({"sqlite3", dir_ + "/pdns.sqlite3"}, PDNSUTIL_TIMEOUT, schema));
  const std::string configDir = "--config-dir=" + dir_;
  auto pdnsutil = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"pdnsutil", configDir});
    return runOk(args, PDNSUTIL_TIMEOUT);
  };
  RETURN_IF_ERROR(pdnsutil({"load-zone", ZONE, dir_ + "/zone.example.zone"}));
  // Collected into one command because set-meta replaces the whole list; one call per key would
  // leave only the last key allowed.
  std::vector<std::string> allowed = {"set-meta", ZONE, "TSIG-ALLOW-DNSUPDATE"};
  for (const Key& k : allKeys()) {
    RETURN_IF_ERROR(
        pdnsutil({"import-tsig-key", k.name, k.algorithm, k.secret}));
    allowed.push_back(k.name);
  }
  // Without the list PowerDNS takes any update from the allowed addresses,
  // signed or not; with it, only those signed with a listed key.
  if (options_.allowUnsigned) return {};
  return pdnsutil(allowed);
}

// Starts the server and returns only when it answers for the zone. It may be called again after
// Stop: the directory is kept, so a restarted server finds its zone data and journal there rather
// than a fresh zone.
util::Status Server::Start() {
  const char* name = ServerKindName(kind_);
  if (process_ != nullptr && process_->Running()) {
    return util::Errorf("%s: already running", name);
  }
  if (dir_.empty()) RETURN_IF_ERROR(writeDir());
  std::vector<std::string> argv;
  switch (kind_) {
    case ServerKind::BIND:
      // -g: foreground, log to stderr; one worker thread starts fastest.
      argv = {findExecutable("named"), "-g", "-n", "1", "-c",
              dir_ + "/named.conf"};
      break;
    case ServerKind::KNOT:
      argv = {findExecutable("knotd"), "-c", dir_ + "/knot.conf"};
      break;
    case ServerKind::PDNS:
      argv = {findExecutable("pdns_server"),
              "--config-dir=" + dir_,
              "--daemon=no",
              "--guardian=no",
              "--disable-syslog",
              "--write-pid=no"};
      break;
    case ServerKind::YADIFA:
      argv = {findExecutable("yadifad"), "-c", dir_ + "/yadifad.conf"};
      break;
  }
  // Checked here because a missing program would otherwise surface only as an early exit of "ip
  // netns exec".
  if (argv[0].empty()) return util::Errorf("%s: server binary not found", name);
  auto p = ns_.Start(argv);
  if (!p.ok()) return util::Annotate(name, p.status());
  process_ = *p;
  util::Status ready = waitReady();
  // process_ is kept after the failed start, so Log() can still show what the server said.
  if (!ready.ok()) (void)process_->Stop(SERVER_STOP_GRACE);
  return ready;
}

util::Status Server::waitReady() {
  const auto deadline = Clock::now() + SERVER_READY_TIMEOUT;
  const std::vector<std::string> dig = {
      "dig",     "@127.0.0.1", "-p",     "53", "+norecurse",
      "+time=1", "+tries=1",   "+short", ZONE, "SOA"};
  // With +short dig prints the SOA's data, beginning "ns1.zone.example. hostmaster...". The text
  // has to be checked because dig also exits 0 when the server answers with an error such as
  // SERVFAIL.
  const std::string want = std::string(PRIMARY) + " ";
  std::string last;
  while (true) {
    // Looked at in every round, so a server that rejects its configuration is reported at once
    // with its log instead of after the full time-out.
    if (!process_->Running()) {
      auto exit = process_->Wait(util::Duration::zero());
      return util::Errorf("%s exited (%s) before answering; log:\n%s",
                          ServerKindName(kind_),
                          exit.ok() ? FormatExit(*exit).c_str() : "?",
                          quoteLines(process_->Lines()).c_str());
    }
    auto r = ns_.Run(dig, DIG_TIMEOUT);
    if (r.ok() && r->exit == Exited(0) && r->out.rfind(want, 0) == 0) return {};
    last = r.ok() ? trim(r->out + r->err) : r.status().message();
    if (Clock::now() >= deadline) {
      return util::Errorf(
          "%s: no SOA answer within %s (last dig: %s); log:\n%s",
          ServerKindName(kind_),
          util::FormatDuration(SERVER_READY_TIMEOUT).c_str(), last.c_str(),
          quoteLines(process_->Lines()).c_str());
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

util::Status Server::Stop() {
  // A server that is not running is no error, which makes Stop safe to repeat; the destructor
  // calls it whether or not a test has.
  if (process_ == nullptr || !process_->Running()) return {};
  auto exit = process_->Stop(SERVER_STOP_GRACE);
  if (!exit.ok()) return util::Annotate(ServerKindName(kind_), exit.status());
  return {};
}

bool Server::Running() { return process_ != nullptr && process_->Running(); }

std::vector<std::string> Server::Log() const {
  // Only the lines of the latest process: after a restart those of the one before are gone.
  return process_ != nullptr ? process_->Lines() : std::vector<std::string>{};
}

util::Result<std::vector<std::string>> Server::Records(std::string_view name) {
  // Entries look like TXT "old"; RecordsWithTTL puts the TTL in front, as in 300 TXT "old".
  return records(name, false);
}

util::Result<std::vector<std::string>> Server::RecordsWithTTL(
    std::string_view name) {
  return records(name, true);
}

util::Result<std::vector<std::string>> Server::records(std::string_view name,
                                                       bool withTTL) {
  // A zone transfer shows the records of all types at a name in one answer. It runs over TCP, so
  // tests that drop DNS datagrams do not disturb it.
  const std::vector<std::string> argv = {
      "dig",    "@127.0.0.1", "-p",      "53", "+time=3", "+tries=2",
      "+nocmd", "+noall",     "+answer", ZONE, "AXFR"};
  auto r = ns_.Run(argv, DIG_TIMEOUT);
  RETURN_IF_ERROR(checkRun(r, argv));
  const std::string want = lower(complete(name));
  std::vector<std::string> out;
  bool sawSOA = false;
  size_t start = 0;
  const std::string& text = r->out;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == ';') continue;
    std::string fields[4];
    std::string data;
    if (!splitRecord(line, fields, data)) continue;
    const std::string owner = lower(fields[0]);
    // ZONE is compared with a lowered, absolute owner, so it must itself be in lower case and end
    // in a dot, or every transfer would look failed.
    if (owner == ZONE && fields[3] == "SOA") sawSOA = true;
    if (owner != want) continue;
    std::string rr = withTTL ? fields[1] + " " + fields[3] : fields[3];
    if (!data.empty()) rr += " " + data;
    out.push_back(std::move(rr));
  }
  // A refused or failed transfer still exits 0; only the SOA shows success.
  if (!sawSOA) {
    return util::Errorf("AXFR of %s from %s failed: %s", ZONE,
                        ServerKindName(kind_), trim(r->out + r->err).c_str());
  }
  // Servers differ in the order they send records; sorted, the result can be compared directly
  // with a sorted list.
  std::sort(out.begin(), out.end());
  return out;
}

// Sends one update made of the given commands, signed with key, or unsigned when key is null. The
// server, zone and send lines are added here, so commands holds only what lies between, such as
// "update add ..." lines.
util::Status Server::Nsupdate(const Key* key, std::string_view commands) {
  std::string input = util::StrFormat("server 127.0.0.1 53\nzone %s\n", ZONE);
  input += commands;
  if (!input.empty() && input.back() != '\n') input += '\n';
  input += "send\n";
  // Retries cover Knot's occasional late answer; -t bounds the whole request.
  std::vector<std::string> argv = {"nsupdate", "-t", "10", "-u",
                                   "2",        "-r", "2"};
  if (key != nullptr) {
    argv.push_back("-y");
    // The form that -y expects: algorithm, key name and secret, separated by colons.
    argv.push_back(
        util::StrFormat("%s:%s:%s", key->algorithm, key->name, key->secret));
  }
  auto r = ns_.Run(argv, NSUPDATE_TIMEOUT, {}, std::move(input));
  if (!r.ok()) return r.status();
  // nsupdate exits non-zero when the server refuses the update too, so an ok status means that the
  // server accepted it.
  if (r->exit != Exited(0)) {
    return util::Errorf("nsupdate: %s: %s", FormatExit(r->exit).c_str(),
                        trim(r->err + r->out).c_str());
  }
  return {};
}

util::Status Server::AddRecord(std::string_view record) {
  // Always signed, so it works whether or not the server takes unsigned updates. The record is a
  // full line of owner, TTL, type and data, and joins those already at the name instead of
  // replacing them.
  return Nsupdate(&KEY_SHA256, "update add " + std::string(record) + "\n");
}

// Radvd

Radvd::Radvd(Netns& ns) : ns_(ns) {}

Radvd::~Radvd() {
  if (process_ != nullptr && process_->Running()) {
    (void)process_->Stop(SERVER_STOP_GRACE);
  }
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

util::Status Radvd::writeConfig(std::string_view config) {
  // The directory is made once and later calls overwrite the same file, because radvd reads again
  // the path it was started with.
  if (dir_.empty()) {
    std::string tmpl =
        util::StrFormat("%s/ifddns-radvd-%d-XXXXXX", SERVER_TMP_DIR,
                        static_cast<int>(getpid()));
    if (mkdtemp(tmpl.data()) == nullptr) {
      int saved = errno;
      return util::ErrnoError("mkdtemp " + tmpl, saved);
    }
    dir_ = tmpl;
  }
  // radvd refuses a configuration that others may write.
  std::string path = dir_ + "/radvd.conf";
  RETURN_IF_ERROR(writeFile(path, config));
  if (chmod(path.c_str(), 0644) != 0) {
    int saved = errno;
    return util::ErrnoError("chmod " + path, saved);
  }
  return {};
}

util::Status Radvd::Start(std::string_view config) {
  if (process_ != nullptr && process_->Running()) {
    return util::Errorf("radvd: already running");
  }
  RETURN_IF_ERROR(writeConfig(config));
  std::vector<std::string> check = {"radvd", "-c", "-C", dir_ + "/radvd.conf"};
  // A dry run first, so that a mistake in the configuration comes back as this call's error and
  // not merely as a line in the daemon's log.
  RETURN_IF_ERROR(checkRun(ns_.Run(check, IP_TIMEOUT), check));
  // -n keeps radvd in the foreground, so process_ is the daemon itself and can be signalled and
  // stopped. Start does not wait for the first advertisement.
  auto p = ns_.Start({"radvd", "-n", "-m", "stderr", "-C", dir_ + "/radvd.conf",
                      "-p", dir_ + "/radvd.pid"});
  if (!p.ok()) return util::Annotate("radvd", p.status());
  process_ = *p;
  return {};
}

util::Status Radvd::Reconfigure(std::string_view config) {
  if (process_ == nullptr || !process_->Running()) {
    return util::Errorf("radvd: not running");
  }
  RETURN_IF_ERROR(writeConfig(config));
  // SIGHUP makes radvd read its file again. Success means only that the signal was sent: the new
  // text is not checked first, so a mistake in it shows up in Log() alone.
  return process_->SendSignal(SIGHUP);
}

std::vector<std::string> Radvd::Log() const {
  return process_ != nullptr ? process_->Lines() : std::vector<std::string>{};
}

// Privilege

std::string MissingPrivilege() {
  // An empty answer means that nothing is missing; otherwise the text is the reason to show.
  if (geteuid() == 0) return {};
  return util::StrFormat("needs root to create network namespaces (euid %d)",
                         static_cast<int>(geteuid()));
}

bool InCI() {
  const char* ci = getenv("CI");
  // Only the exact value "true" counts; an unset variable or "1" does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace harness
