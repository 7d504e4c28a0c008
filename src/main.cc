// SPDX-License-Identifier: MIT
// ifddns: keeps the A and AAAA records of one DNS name in step with the
// addresses of one network interface. Start-up and the main loop run on the
// main thread; only this file ends the process.
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "src/addr.h"
#include "src/notify.h"
#include "src/options.h"
#include "src/update.h"
#include "src/worker.h"
#include "util/log.h"

namespace ifddns {
namespace {

// The secret must not stay readable to every local user through the process's
// command line (ps, /proc/PID/cmdline) for as long as a watch runs.
void hideSecretInArgs(int argc, char** argv) {
  constexpr std::string_view FLAG = "--tsig-secret";
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") break;
    if (word.substr(0, FLAG.size()) != FLAG) continue;
    if (word.size() > FLAG.size() && word[FLAG.size()] == '=') {
      std::memset(argv[i] + FLAG.size() + 1, 'x',
                  word.size() - FLAG.size() - 1);
    } else if (word.size() == FLAG.size() && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    }
  }
}

int run(int argc, char** argv) {
  util::Result<Options> parsed = ParseOptions(argc, argv);
  if (!parsed.ok()) util::Fatal("flags.Parse: " + parsed.status().message());
  const Options& opts = *parsed;
  // From here on the secret sits in this process's memory. A non-dumpable
  // process leaves no core file and cannot be traced or have its memory read
  // through /proc by other processes of the same user.
  if (!opts.TSIGSecret.empty() && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    util::Fatal(std::string("prctl: ") + std::strerror(errno));
  }
  hideSecretInArgs(argc, argv);

  util::Result<UpdateSettings> settings = MakeUpdateSettings(opts);
  if (!settings.ok()) util::Fatal("init: " + settings.status().message());
  // A single publish logs on this thread alone, and waits only in the
  // exchange and the back-off, which flush first: its entries go out in a
  // write or two, not one write each.
  std::optional<util::LogHold> hold;
  if (!opts.Watch) hold.emplace();
  if (!settings->tsig.empty()) {
    util::Logf("using TSIG: %s (algo=%s)",
               (opts.TSIGName.empty() ? opts.Args.Name : opts.TSIGName).c_str(),
               settings->tsigAlgo.c_str());
  }
  AttemptFunc attempt = [&s = *settings](const updateState& state) {
    return Attempt(s, state);
  };

  // A single publish has nothing to follow: no listeners, no worker, and
  // the attempts run here.
  util::Result<std::unique_ptr<AddrSet>> scanned =
      InterfaceAddrs(opts.Interface, opts.InterfaceFamily, opts.Watch);
  if (!scanned.ok()) util::Fatal("addrs scan: " + scanned.status().message());
  // The listeners hand notifications into queues the set owns and run until
  // the process exits, so the set is never destroyed.
  AddrSet& addrs = *scanned->release();
  NotifyReady();

  if (!opts.Watch) {
    util::Log("update...");
    util::Log("wait...");
    // A message that cannot be sent would fail the same way until killed.
    util::Status published =
        PublishOnce(attempt, NotifyAttempt, settings->retry, BuildState(addrs));
    if (!published.ok()) util::Fatal("update: " + published.message());
    util::Log("update done");
    return 0;
  }

  Worker worker(attempt, NotifyAttempt, settings->retry);
  for (;;) {
    util::Log("update...");
    worker.Publish(BuildState(addrs));
    util::Status read = addrs.Read();
    if (!read.ok()) util::Fatal("addrs read: " + read.message());
    util::Log("addrs update...");
  }
}

}  // namespace
}  // namespace ifddns

int main(int argc, char** argv) { return ifddns::run(argc, argv); }
