// SPDX-License-Identifier: MIT
// Child processes: starting them, collecting their output, waiting for
// lines, stopping and reaping them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

// Runs child processes for the tests. Start forks and execs a command; from then on a reader
// thread owns the pipe ends, feeds stdin and appends output to out, err and lines under mu, while
// the caller's side reaps the child through tryReap. Waits for a line sleep on cv, which the
// reader signals on new stderr and at its end. reaped, exitStatus and pidfd are not guarded by mu,
// so calls that reap or signal must not overlap between threads. RunCommand joins start, wait and
// collection for short commands.
extern char** environ;

namespace harness {
namespace {

using std::chrono::milliseconds;

// Time the reader gets to drain the pipes after the child was reaped; a
// grandchild that still holds them open is not waited for longer.
constexpr util::Duration READER_DRAIN = std::chrono::seconds(2);
constexpr size_t READ_CHUNK = 4096;

// Leaves -1 behind, so a second call does nothing; closing the old number again could hit a
// descriptor another thread has since opened.
void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Milliseconds for poll(2), rounded up so a short rest is not spun on.
int pollMillis(util::Duration d) {
  if (d <= util::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  // Caps one poll at a minute so that the cast to int cannot overflow; Wait loops, so longer
  // timeouts still hold.
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

// Signal 0 stands for an ordinary exit, which is how FormatExit tells the two forms apart; a
// killed process has code -1.
ExitStatus Exited(int code) { return ExitStatus{code, 0}; }
ExitStatus Signaled(int signal) { return ExitStatus{-1, signal}; }

std::string FormatExit(const ExitStatus& exit) {
  if (exit.signal != 0) {
    return util::StrFormat("killed by signal %d (%s)", exit.signal,
                           strsignal(exit.signal));
  }
  return util::StrFormat("exit status %d", exit.code);
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& exit) {
  return os << FormatExit(exit);
}

// Process

util::Result<std::shared_ptr<Process>> Process::Start(
    const std::vector<std::string>& argv, const Env& env,
    std::string stdinText) {
  if (argv.empty()) return util::Errorf("start: empty command");
  const std::string path = FindExecutable(argv[0]);
  if (path.empty()) {
    return util::Errorf("start %s: not found", argv[0].c_str());
  }

  // Everything the child uses is made before fork: the child of a threaded
  // process may only make system calls until it execs.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    // An inherited variable that env also sets is left out, because with two entries of one name
    // it would be up to the program which one counts.
    bool overridden = std::any_of(
        env.begin(), env.end(), [&](const auto& p) { return p.first == key; });
    if (!overridden) envStrings.emplace_back(kv);
  }
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> cargv;
  for (const std::string& a : argv)
    cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  // These pointers refer into envStrings, so they are taken after its last push_back; a later one
  // could move the strings.
  for (std::string& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  std::shared_ptr<Process> p(new Process());
  p->command = argv;
  p->stdinText = std::move(stdinText);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int exec[2] = {-1, -1};
  int stop[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fds : {in, out, err, exec, stop}) {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  };
  // Close-on-exec keeps these ends out of children that other threads fork meanwhile; one that
  // held out[1] would keep the reader from seeing end of file. The copies that dup2 makes for the
  // child's 0, 1 and 2 do not have the flag.
  bool piped = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 &&
               pipe2(exec, O_CLOEXEC) == 0 && pipe2(stop, O_CLOEXEC) == 0;
  if (piped) {
    if (p->stdinText.empty()) {
      in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
      piped = in[0] >= 0;
    } else {
      // The write end must not block: a child that reads slowly would otherwise stall the reader
      // thread, and with it the draining of stdout and stderr.
      piped =
          pipe2(in, O_CLOEXEC) == 0 && fcntl(in[1], F_SETFL, O_NONBLOCK) == 0;
    }
  }
  if (!piped) {
    int saved = errno;
    closeAll();
    return util::ErrnoError("start: pipe", saved);
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    closeAll();
    return util::ErrnoError("start: fork", saved);
  }
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Nothing may outlive a test that crashed or was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will come. The child then has a
    // new parent, and the changed PID tells it to leave.
    if (getppid() != parent) _exit(127);
    // The signal mask survives exec; a SIGTERM blocked in the calling thread would stay blocked in
    // the program and Stop would have to kill it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), cargv.data(), cenv.data());
    int e = errno;
    ssize_t ignored = write(exec[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  // The parent gives up the child's ends, since a read reports end of file only when no write end
  // is open. Without this the read on the exec pipe would never return after a successful exec.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(exec[1]);
  p->childPid = pid;
  // On failure this is -1, and Wait then sleeps in short steps instead.
  p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  // The exec pipe closes on a successful exec, or carries its errno.
  int execErr = 0;
  ssize_t n;
  do {
    n = read(exec[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(exec[0]);
  p->stdinFd = in[1];
  p->stdoutFd = out[0];
  p->stderrFd = err[0];
  p->stopRead = stop[0];
  p->stopWrite = stop[1];
  // The plain pointer stays valid because the destructor joins the thread. The descriptors are set
  // before this line, as readLoop uses them without the lock.
  p->reader = std::thread([raw = p.get()] { raw->readLoop(); });
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    (void)p->Wait(REAP_AFTER_KILL);
    return util::ErrnoError("start: exec " + path, execErr);
  }
  return p;
}

// The child is reaped before the reader is stopped, so that its last output can still drain.
Process::~Process() {
  if (childPid > 0 && !tryReap(WNOHANG)) {
    kill(childPid, SIGKILL);
    (void)Wait(REAP_AFTER_KILL);
  }
  stopReader();
  closeFd(pidfd);
}

// The byte on the stop pipe wakes poll even while a grandchild holds stdout open; without it join
// could block for as long as that process lives.
void Process::stopReader() {
  if (reader.joinable()) {
    char c = 0;
    ssize_t ignored = write(stopWrite, &c, 1);
    (void)ignored;
    reader.join();
  }
  closeFd(stopRead);
  closeFd(stopWrite);
}

void Process::readLoop() {
  // A child that exits before reading its stdin must not take the test
  // process down with SIGPIPE; the write then fails with EPIPE instead.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  size_t written = 0;
  char buf[READ_CHUNK];
  while (stdoutFd >= 0 || stderrFd >= 0) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {stopRead, POLLIN, 0};
    // Slot 0 is the stop pipe, so index 0 can mean "not polled". With stdout closed, for example,
    // stderr gets slot 1 and stdin slot 2.
    const nfds_t outIdx = stdoutFd >= 0 ? n : 0;
    if (stdoutFd >= 0) fds[n++] = {stdoutFd, POLLIN, 0};
    const nfds_t errIdx = stderrFd >= 0 ? n : 0;
    if (stderrFd >= 0) fds[n++] = {stderrFd, POLLIN, 0};
    const nfds_t inIdx = stdinFd >= 0 ? n : 0;
    if (stdinFd >= 0) fds[n++] = {stdinFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    if (inIdx != 0 && fds[inIdx].revents != 0) {
      ssize_t w = write(stdinFd, stdinText.data() + written,
                        stdinText.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A full pipe (EAGAIN) keeps stdin open for the next round. Closing it after the last byte
      // is what gives the child its end of file.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) ||
          written == stdinText.size()) {
        closeFd(stdinFd);
      }
    }
    for (nfds_t idx : {outIdx, errIdx}) {
      if (idx == 0 || fds[idx].revents == 0) continue;
      int& fd = idx == outIdx ? stdoutFd : stderrFd;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        closeFd(fd);
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(r));
      std::lock_guard<std::mutex> lock(mu);
      if (idx == outIdx) {
        out += chunk;
        continue;
      }
      err += chunk;
      partial += chunk;
      // With partial "on" and chunk "e\ntwo\nth", lines gains "one" and "two", and "th" waits for
      // the next read.
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        lines.push_back(partial.substr(start, nl - start));
      }
      partial.erase(0, start);
      cv.notify_all();
    }
  }
  closeFd(stdinFd);
  closeFd(stdoutFd);
  closeFd(stderrFd);
  std::lock_guard<std::mutex> lock(mu);
  if (!partial.empty()) {
    lines.push_back(partial);
    partial.clear();
  }
  // Set under the lock and after the last line is stored, so a waiter that sees it has all of
  // stderr to search.
  readerDone = true;
  cv.notify_all();
}

bool Process::tryReap(int options) {
  // After waitpid has collected the child its PID may be reused, so later calls answer from here
  // and do not ask the system again.
  if (reaped) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(childPid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped = true;
  closeFd(pidfd);
  if (r < 0) {
    exitStatus = ExitStatus{};
  } else if (WIFSIGNALED(status)) {
    exitStatus = Signaled(WTERMSIG(status));
  } else {
    exitStatus = Exited(WEXITSTATUS(status));
  }
  return true;
}

// Looks at the child before the clock, so a zero timeout is a plain check. Running out of time
// leaves the child alive, and Wait may be called again.
util::Result<ExitStatus> Process::Wait(util::Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!tryReap(WNOHANG)) {
    auto left = deadline - Clock::now();
    if (left <= util::Duration::zero()) {
      return util::Errorf(
          "%s: still running after %s; stderr:\n%s", JoinArgv(command).c_str(),
          util::FormatDuration(timeout).c_str(), QuoteLines(Lines()).c_str());
    }
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      poll(&fd, 1, pollMillis(left));
    } else {
      std::this_thread::sleep_for(
          std::min<util::Duration>(left, milliseconds(5)));
    }
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, READER_DRAIN, [this] { return readerDone; });
  return exitStatus;
}

util::Result<ExitStatus> Process::Stop(util::Duration grace) {
  // Already ended: Wait returns the kept status, after letting the reader finish.
  if (tryReap(WNOHANG)) return Wait(util::Duration::zero());
  RETURN_IF_ERROR(SendSignal(SIGTERM));
  auto exit = Wait(grace);
  if (exit.ok()) return exit;
  RETURN_IF_ERROR(Kill());
  return Wait(REAP_AFTER_KILL);
}

bool Process::Running() { return !tryReap(WNOHANG); }

util::Status Process::SendSignal(int sig) {
  // Until it is reaped the PID stays ours, even as a zombie.
  if (reaped) {
    return util::Errorf("%s: signal %d: process %d has ended (%s)",
                        JoinArgv(command).c_str(), sig, childPid,
                        FormatExit(exitStatus).c_str());
  }
  if (kill(childPid, sig) != 0) {
    int saved = errno;
    return util::ErrnoError(util::StrFormat("kill %d", childPid), saved);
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
  std::unique_lock<std::mutex> lock(mu);
  size_t scan = next;
  while (true) {
    // scan keeps its place between wakeups, so a call tests each line once. next moves only on a
    // match; after a failed wait the same lines can be searched again.
    for (; scan < lines.size(); ++scan) {
      if (match(lines[scan])) {
        next = scan + 1;
        return lines[scan];
      }
    }
    if (readerDone) {
      // Reads lines directly: mu is held here, and Lines() would lock it a second time.
      return util::Errorf("%s: stderr ended without a %s; stderr:\n%s",
                          JoinArgv(command).c_str(), what.c_str(),
                          QuoteLines(lines).c_str());
    }
    if (Clock::now() >= deadline) {
      return util::Errorf("%s: no %s within %s; stderr:\n%s",
                          JoinArgv(command).c_str(), what.c_str(),
                          util::FormatDuration(timeout).c_str(),
                          QuoteLines(lines).c_str());
    }
    cv.wait_until(lock, deadline);
  }
}

void Process::SkipToEnd() {
  std::lock_guard<std::mutex> lock(mu);
  next = lines.size();
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard<std::mutex> lock(mu);
  return lines;
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu);
  return out;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu);
  return err;
}

// A nonzero exit code is a result, not an error. On a timeout the child is killed first, so the
// message can show what it had written until then.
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
    return util::Errorf("%s: no exit within %s; stdout:\n%s\nstderr:\n%s",
                        JoinArgv(argv).c_str(),
                        util::FormatDuration(timeout).c_str(),
                        p.Stdout().c_str(), p.Stderr().c_str());
  }
  return RunResult{*exit, p.Stdout(), p.Stderr()};
}

}  // namespace harness
