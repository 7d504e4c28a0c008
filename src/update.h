// SPDX-License-Identifier: MIT
// The updater: the update target and settings fixed at start-up, the UPDATE
// message built from a snapshot of the interface's addresses, its signed
// exchange with the update server, and the worker thread that publishes each
// snapshot and retries failures (or, for a single snapshot, the same retries
// on the caller's thread). The settings are written on the main thread
// before Start and only read afterwards; an updateState belongs to the worker
// once handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chan/chan.h"
#include "dnsmsg/exchange.h"
#include "dnsmsg/message.h"
#include "dnsmsg/tsig.h"
#include "dnsmsg/update.h"
#include "src/addr_record.h"
#include "src/dns.h"
#include "util/duration.h"
#include "util/status.h"

namespace ifddns {

constexpr uint16_t TSIG_FUDGE_SECONDS = 300;

// One desired state of the name: everything at each of removeNames is
// deleted, then inserts are added as records of the updater's name, class IN
// and its TTL.
struct updateState {
  std::string updateZone;
  std::vector<dnsmsg::RR> removeNames;  // only the owner names count
  std::vector<AddrRecord> inserts;
};

// Where discovery finds its resolvers; tests point it elsewhere.
struct ResolverConfig {
  const char* confPath = RESOLV_CONF_PATH;
  const char* port = DNS_PORT;
};

struct Update {
  int64_t ttl = 0;  // seconds; the records carry its low 32 bits
  util::Duration timeout{};
  util::Duration retry{};
  bool verbose = false;
  std::string zone;
  std::string name;
  std::optional<dnsmsg::KeyTable> tsig;
  std::string tsigAlgo;
  std::string server;  // host and port joined by ":"
  std::unique_ptr<chan::Chan<updateState>> updateChan;
  std::unique_ptr<chan::Chan<util::Status>> doneChan;

  Update() = default;
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;
  ~Update();

  // Completes name and zone and fixes the server, discovering it from the
  // zone's SOA record when server is empty. Errors: "Missing name",
  // "Missing zone", "Failed to discver server".
  util::Status Init(std::string_view name, std::string_view zone,
                    std::string_view server,
                    const ResolverConfig& resolver = ResolverConfig());
  // Installs a key table holding the one key; the secret is checked only when
  // the first message is signed.
  void InitTSIG(std::string_view keyName, std::string_view secret,
                std::string_view algo);

  // An A record for a 4-octet or IPv4-mapped address, an AAAA record for any
  // other 16-octet one, nothing for other lengths.
  std::optional<AddrRecord> buildAddr(std::span<const uint8_t> ip) const;

  // A snapshot of what addrs.Each visits (nothing while the link is down).
  template <typename AddrSource>
  updateState buildState(AddrSource& addrs) const {
    updateState state;
    state.updateZone = zone;
    state.removeNames.push_back(dnsmsg::RR{name, 0, 0, 0, dnsmsg::RawData{}});
    // Collected first so that the records, which are large, are placed once
    // rather than moved on every growth of the list.
    std::vector<std::span<const uint8_t>> ips;
    addrs.Each([&](const auto& ip) { ips.emplace_back(ip.data(), ip.size()); });
    state.inserts.reserve(ips.size());
    for (std::span<const uint8_t> ip : ips) {
      std::optional<AddrRecord> rr = buildAddr(ip);
      if (rr) state.inserts.push_back(*rr);
    }
    return state;
  }

  // The UPDATE for one attempt: a new ID and the current time.
  dnsmsg::Message buildQuery(const updateState& state) const;
  // The UPDATE with the given ID and, with a key, an unsigned TSIG record
  // stamped with timeSigned, as --verbose shows it.
  dnsmsg::Message buildQuery(const updateState& state, uint16_t id,
                             uint64_t timeSigned) const;
  // The wire form of buildQuery(state, id, timeSigned), signed when a key is
  // set.
  util::Result<dnsmsg::SignedMessage> encodeQuery(const updateState& state,
                                                  uint16_t id,
                                                  uint64_t timeSigned) const;
  // One exchange with the server; a reply whose rcode is not NOERROR fails
  // with "rcode=<mnemonic>".
  util::Result<dnsmsg::Message> query(const dnsmsg::Message& message) const;
  // One attempt at publishing state, logging the query and the answer.
  util::Status update(const updateState& state) const;

  // Starts the worker. Requires: Init (and InitTSIG) done.
  void Start();
  // Builds the state from addrs and hands it to the worker, blocking until the
  // worker takes it.
  template <typename AddrSource>
  void Publish(AddrSource& addrs) {
    updateChan->Send(buildState(addrs));
  }
  // Closes the hand-off and waits until the worker has published the last
  // state successfully, however many retries that takes. Fails only when the
  // last state's message cannot be sent (IsUnsendable).
  util::Status Done();

  // Publishes a snapshot of addrs on the calling thread, retrying it just as
  // the worker would until an attempt succeeds. For a run that publishes one
  // state and so needs no worker; Start is not called. Fails with the
  // attempt's error, IsUnsendable, when the message cannot be sent at all.
  template <typename AddrSource>
  [[nodiscard]] util::Status PublishOnce(AddrSource& addrs) {
    return retryUntilDone(buildState(addrs));
  }

  // A seam for tests only; the program never sets it. When set, each attempt
  // calls it in place of update(), so that a test scripts the outcomes
  // without a server.
  std::function<util::Status(const updateState&)> attempt;

 private:
  // One attempt at state, logged and reported to the service manager.
  // retries counts the failed attempts before it and lastError holds the
  // latest failure; both are brought up to date. Returns the delay before the
  // state is due again; nothing once it is published, or when its message
  // cannot be sent.
  std::optional<util::Duration> attemptOnce(const updateState& state,
                                            int64_t& retries,
                                            util::Status& lastError) const;
  util::Status retryUntilDone(const updateState& state) const;
  void run();
  // True when the UPDATE carries a TSIG record.
  bool signs() const { return tsig && !tsig->empty(); }
  // What the builder needs of state; records and key hold what it points to.
  dnsmsg::UpdateRequest request(const updateState& state, uint16_t id,
                                uint64_t timeSigned,
                                std::vector<dnsmsg::UpdateRecord>& records,
                                dnsmsg::UpdateKey& key) const;
  dnsmsg::ExchangeConfig exchangeConfig() const;
  // The reply of an exchange, or its failure named after the server; a reply
  // whose rcode is not NOERROR fails with "rcode=<mnemonic>".
  util::Result<dnsmsg::Message> checkReply(
      util::Result<dnsmsg::Message> reply) const;

  std::thread worker;
};

}  // namespace ifddns
