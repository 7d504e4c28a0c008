// SPDX-License-Identifier: MIT
// A DNS server of any kind: its directory, start, readiness, stop, and what
// tests ask of it (records by AXFR, updates by nsupdate). What differs by kind
// lives in harness_bind.cc, harness_knot.cc, harness_pdns.cc and
// harness_yadifa.cc.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {
namespace {

using std::chrono::seconds;

// Servers start in well under a second; Knot now and then answers a query
// about a second late, which the bounds leave room for.
constexpr util::Duration SERVER_READY_TIMEOUT = seconds(10);
constexpr util::Duration DIG_TIMEOUT = seconds(20);
constexpr util::Duration NSUPDATE_TIMEOUT = seconds(30);

// "owner ttl class type data..." from dig; data keeps its inner spacing.
bool splitRecord(std::string_view line, std::string (&fields)[4],
                 std::string& data) {
  // The line 'host.zone.example. 60 IN TXT "x y"' gives the fields host.zone.example., 60, IN and
  // TXT, and the data "x y" with its quotes. Fewer than four fields are refused; with exactly
  // four, data is empty.
  const char* space = " \t";
  size_t pos = 0;
  for (std::string& f : fields) {
    size_t b = line.find_first_not_of(space, pos);
    if (b == std::string_view::npos) return false;
    size_t e = line.find_first_of(space, b);
    if (e == std::string_view::npos) e = line.size();
    f = std::string(line.substr(b, e - b));
    pos = e;
  }
  data = Trim(line.substr(pos));
  return true;
}

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The name also becomes part of directory names and error texts.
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

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
// value.
void PrintTo(ServerKind kind, std::ostream* os) { *os << ServerKindName(kind); }

// Only keeps its settings; the directory and the process come with Start.
Server::Server(Netns& ns, ServerKind kind, ServerOptions options)
    : ns(ns), serverKind(kind), options(options) {}

Server::~Server() {
  // YADIFA takes seconds to shut down cleanly; its directory goes anyway.
  if (serverKind == ServerKind::YADIFA && process != nullptr &&
      process->Running() && process->Kill().ok()) {
    (void)process->Wait(SERVER_STOP_GRACE);
  }
  // After the kill above this finds nothing running and succeeds. A destructor cannot return an
  // error, so a server that would not end becomes a test failure.
  util::Status s = Stop();
  if (!s.ok())
    ADD_FAILURE() << ServerKindName(serverKind) << ": " << s.message();
  process.reset();
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
  }
}

util::Status Server::writeDir() {
  const std::string prefix =
      util::StrFormat("ifddns-%s-", ServerKindName(serverKind));
  // Goes through every kind in SERVER_KINDS, so a run with one kind also removes what StaleEntries
  // lists for the others.
  for (ServerKind k : SERVER_KINDS) {
    std::string p = util::StrFormat("ifddns-%s-", ServerKindName(k));
    for (const std::string& name : StaleEntries(SERVER_TMP_DIR, p)) {
      std::error_code ec;
      std::filesystem::remove_all(std::string(SERVER_TMP_DIR) + "/" + name, ec);
    }
  }
  std::string tmpl =
      util::StrFormat("%s/%s%d-XXXXXX", SERVER_TMP_DIR, prefix.c_str(),
                      static_cast<int>(getpid()));
  if (mkdtemp(tmpl.data()) == nullptr) {
    int saved = errno;
    return util::ErrnoError("mkdtemp " + tmpl, saved);
  }
  // Set before the files are written, so the destructor removes the directory even if writing them
  // fails.
  directory = tmpl;
  switch (serverKind) {
    case ServerKind::BIND:
      return WriteBindDir(directory, options);
    case ServerKind::KNOT:
      return WriteKnotDir(directory, options);
    case ServerKind::PDNS:
      return WritePdnsDir(directory, options);
    case ServerKind::YADIFA:
      return WriteYadifaDir(directory, options);
  }
  return util::Errorf("unknown server kind");
}

util::Status Server::Start() {
  const char* name = ServerKindName(serverKind);
  if (process != nullptr && process->Running()) {
    return util::Errorf("%s: already running", name);
  }
  // A restart skips this and so finds the zone as the stopped server left it.
  if (directory.empty()) RETURN_IF_ERROR(writeDir());
  std::vector<std::string> argv;
  switch (serverKind) {
    case ServerKind::BIND:
      argv = BindArgv(directory);
      break;
    case ServerKind::KNOT:
      argv = KnotArgv(directory);
      break;
    case ServerKind::PDNS:
      argv = PdnsArgv(directory);
      break;
    case ServerKind::YADIFA:
      argv = YadifaArgv(directory);
      break;
  }
  if (argv[0].empty()) return util::Errorf("%s: server binary not found", name);
  auto p = ns.Start(argv);
  if (!p.ok()) return util::Annotate(name, p.status());
  process = *p;
  util::Status ready = waitReady();
  // The server is stopped but process stays set, so Log() can still show what it said.
  if (!ready.ok()) (void)process->Stop(SERVER_STOP_GRACE);
  return ready;
}

// Asks for the zone's SOA until the answer starts with PRIMARY. Each round first checks that the
// server still runs, so a crash is reported at once and not after the full timeout. The clock is
// read after a failed query, so a live server is asked at least once.
util::Status Server::waitReady() {
  const auto deadline = Clock::now() + SERVER_READY_TIMEOUT;
  const std::vector<std::string> dig = {
      "dig",     "@127.0.0.1", "-p",     "53", "+norecurse",
      "+time=1", "+tries=1",   "+short", ZONE, "SOA"};
  const std::string want = std::string(PRIMARY) + " ";
  std::string last;
  while (true) {
    if (!process->Running()) {
      // Running() has just reaped the child, so zero time is enough; Wait still lets the reader
      // collect the last log lines.
      auto exit = process->Wait(util::Duration::zero());
      return util::Errorf("%s exited (%s) before answering; log:\n%s",
                          ServerKindName(serverKind),
                          exit.ok() ? FormatExit(*exit).c_str() : "?",
                          QuoteLines(process->Lines()).c_str());
    }
    auto r = ns.Run(dig, DIG_TIMEOUT);
    // rfind from position 0 is a prefix test, and the space in want makes sure the whole name
    // matched.
    if (r.ok() && r->exit == Exited(0) && r->out.rfind(want, 0) == 0) return {};
    last = r.ok() ? Trim(r->out + r->err) : r.status().message();
    if (Clock::now() >= deadline) {
      return util::Errorf(
          "%s: no SOA answer within %s (last dig: %s); log:\n%s",
          ServerKindName(serverKind),
          util::FormatDuration(SERVER_READY_TIMEOUT).c_str(), last.c_str(),
          QuoteLines(process->Lines()).c_str());
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

util::Status Server::Stop() {
  if (process == nullptr || !process->Running()) return {};
  auto exit = process->Stop(SERVER_STOP_GRACE);
  if (!exit.ok())
    return util::Annotate(ServerKindName(serverKind), exit.status());
  return {};
}

bool Server::Running() { return process != nullptr && process->Running(); }

std::vector<std::string> Server::Log() const {
  return process != nullptr ? process->Lines() : std::vector<std::string>{};
}

util::Result<std::vector<std::string>> Server::Records(std::string_view name) {
  return records(name, false);
}

util::Result<std::vector<std::string>> Server::RecordsWithTTL(
    std::string_view name) {
  return records(name, true);
}

// Transfers the whole zone and filters it here, which finds every type at the name without asking
// for each. A name without records gives an empty list, not an error.
util::Result<std::vector<std::string>> Server::records(std::string_view name,
                                                       bool withTTL) {
  const std::vector<std::string> argv = {
      "dig",    "@127.0.0.1", "-p",      "53", "+time=3", "+tries=2",
      "+nocmd", "+noall",     "+answer", ZONE, "AXFR"};
  auto r = ns.Run(argv, DIG_TIMEOUT);
  RETURN_IF_ERROR(CheckRun(r, argv));
  const std::string want = Lower(Complete(name));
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
    const std::string owner = Lower(fields[0]);
    // The owner is in lower case and dig prints it with its final dot, so ZONE has to be written
    // that way too.
    if (owner == ZONE && fields[3] == "SOA") sawSOA = true;
    if (owner != want) continue;
    std::string rr = withTTL ? fields[1] + " " + fields[3] : fields[3];
    if (!data.empty()) rr += " " + data;
    out.push_back(std::move(rr));
  }
  // A refused or failed transfer still exits 0; only the SOA shows success.
  if (!sawSOA) {
    return util::Errorf("AXFR of %s from %s failed: %s", ZONE,
                        ServerKindName(serverKind),
                        Trim(r->out + r->err).c_str());
  }
  // Sorted as text, so callers need not depend on the order in which a server sends its records.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a script for nsupdate's stdin: server and zone, the caller's commands, then send. A null
// key leaves the update unsigned. nsupdate exits nonzero when the server refuses, so a refusal
// comes back as an error.
util::Status Server::Nsupdate(const Key* key, std::string_view commands) {
  std::string input = util::StrFormat("server 127.0.0.1 53\nzone %s\n", ZONE);
  input += commands;
  // Without the line break, send would run into the caller's last command.
  if (!input.empty() && input.back() != '\n') input += '\n';
  input += "send\n";
  // Retries cover Knot's occasional late answer; -t bounds the whole request.
  std::vector<std::string> argv = {"nsupdate", "-t", "10", "-u",
                                   "2",        "-r", "2"};
  if (key != nullptr) {
    argv.push_back("-y");
    argv.push_back(
        util::StrFormat("%s:%s:%s", key->algorithm, key->name, key->secret));
  }
  auto r = ns.Run(argv, NSUPDATE_TIMEOUT, {}, std::move(input));
  if (!r.ok()) return r.status();
  if (r->exit != Exited(0)) {
    return util::Errorf("nsupdate: %s: %s", FormatExit(r->exit).c_str(),
                        Trim(r->err + r->out).c_str());
  }
  return {};
}

util::Status Server::AddRecord(std::string_view record) {
  return Nsupdate(&KEY_SHA256, "update add " + std::string(record) + "\n");
}
}  // namespace harness
