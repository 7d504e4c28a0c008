// SPDX-License-Identifier: MIT
// What one UPDATE costs to prepare as the address count grows: the snapshot
// of the addresses (BuildState) and its signed wire form (QueryWire), both
// together, which is what an attempt does before it sends; and, for
// comparison, the general path through a Message (QueryMessage, then Encode
// or Sign), which only --verbose takes to show the query. Half the addresses
// are IPv4, half IPv6.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dnsmsg/tsig.h"
#include "dnsmsg/wire.h"
#include "src/test_fakes.h"
#include "src/update.h"
#include "util/ipaddr.h"

namespace {

constexpr char NAME[] = "host.zone.example.";
constexpr char ZONE[] = "zone.example.";
constexpr char ALGORITHM[] = "hmac-sha256.";
// Any base64 secret signs; the MAC's cost does not depend on it.
constexpr char SECRET[] = "c2l4dHktZm91ciBiaXRzIG9mIHNlY3JldCBmb3IgYmVuY2g=";
constexpr int64_t TTL_SECONDS = 60;
constexpr unsigned OCTET_BITS = 8;
constexpr unsigned OCTET_MASK = 0xFF;

std::vector<uint8_t> parseIP(int family, const char* text) {
  std::vector<uint8_t> ip(family == AF_INET ? util::IPV4_LEN : util::IPV6_LEN);
  if (inet_pton(family, text, ip.data()) != 1) std::abort();
  return ip;
}

// The addresses count up from these: the IPv4 ones in their last octet, the
// IPv6 ones in their last two.
const std::vector<uint8_t> V4_BASE = parseIP(AF_INET, "192.0.2.0");
const std::vector<uint8_t> V6_BASE = parseIP(AF_INET6, "2001:db8::");

ifddns::FakeAddrs addrs(int64_t count) {
  ifddns::FakeAddrs a;
  for (int64_t i = 0; i < count; i++) {
    auto low = static_cast<uint8_t>(i & OCTET_MASK);
    auto high = static_cast<uint8_t>((i >> OCTET_BITS) & OCTET_MASK);
    std::vector<uint8_t> ip = i % 2 == 0 ? V4_BASE : V6_BASE;
    if (i % 2 != 0) ip[ip.size() - 2] = high;
    ip.back() = low;
    a.addrs.push_back(std::move(ip));
  }
  return a;
}

// The settings as start-up leaves them.
struct Updater {
  ifddns::UpdateSettings u;
  Updater() {
    u.name = NAME;
    u.zone = ZONE;
    u.ttl = TTL_SECONDS;
    u.tsig = dnsmsg::KeyTable{{NAME, SECRET}};
    u.tsigAlgo = ALGORITHM;
  }
};

constexpr uint16_t ID = 0x1234;
constexpr uint64_t TIME_SIGNED = 1700000000;

dnsmsg::Message queryMessage(const Updater& up,
                             const ifddns::updateState& state) {
  return ifddns::QueryMessage(up.u, state, ID, TIME_SIGNED);
}

// The size of the signed UPDATE, reported by every benchmark (the CSV output
// wants the same counters on every row).
void reportWire(benchmark::State& st, Updater& up, const ifddns::FakeAddrs& a) {
  util::Result<dnsmsg::SignedMessage> s =
      dnsmsg::Sign(queryMessage(up, ifddns::BuildState(a)), up.u.tsig);
  st.counters["wire_bytes"] = s.ok() ? static_cast<double>(s->wire.size()) : 0;
  st.SetComplexityN(st.range(0));
}

void BM_BuildState(benchmark::State& st) {
  Updater up;
  ifddns::FakeAddrs a = addrs(st.range(0));
  for (auto _ : st) {
    benchmark::DoNotOptimize(ifddns::BuildState(a));
  }
  reportWire(st, up, a);
}

void BM_BuildQuery(benchmark::State& st) {
  Updater up;
  ifddns::FakeAddrs a = addrs(st.range(0));
  ifddns::updateState state = ifddns::BuildState(a);
  for (auto _ : st) {
    benchmark::DoNotOptimize(queryMessage(up, state));
  }
  reportWire(st, up, a);
}

void BM_Encode(benchmark::State& st) {
  Updater up;
  ifddns::FakeAddrs a = addrs(st.range(0));
  dnsmsg::Message m = queryMessage(up, ifddns::BuildState(a));
  m.additional.clear();
  for (auto _ : st) {
    benchmark::DoNotOptimize(dnsmsg::Encode(m));
  }
  reportWire(st, up, a);
}

void BM_SignEncode(benchmark::State& st) {
  Updater up;
  ifddns::FakeAddrs a = addrs(st.range(0));
  dnsmsg::Message m = queryMessage(up, ifddns::BuildState(a));
  for (auto _ : st) {
    util::Result<dnsmsg::SignedMessage> s = dnsmsg::Sign(m, up.u.tsig);
    if (!s.ok()) {
      st.SkipWithError(s.status().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  reportWire(st, up, a);
}

void BM_EncodeQuery(benchmark::State& st) {
  Updater up;
  ifddns::FakeAddrs a = addrs(st.range(0));
  ifddns::updateState state = ifddns::BuildState(a);
  for (auto _ : st) {
    util::Result<dnsmsg::SignedMessage> s =
        ifddns::QueryWire(up.u, state, ID, TIME_SIGNED);
    if (!s.ok()) {
      st.SkipWithError(s.status().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  reportWire(st, up, a);
}

void BM_BuildSignEncode(benchmark::State& st) {
  Updater up;
  ifddns::FakeAddrs a = addrs(st.range(0));
  for (auto _ : st) {
    util::Result<dnsmsg::SignedMessage> s =
        ifddns::QueryWire(up.u, ifddns::BuildState(a), ID, TIME_SIGNED);
    if (!s.ok()) {
      st.SkipWithError(s.status().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  reportWire(st, up, a);
}

// The same through a Message, as --verbose builds it.
void BM_BuildSignEncodeViaMessage(benchmark::State& st) {
  Updater up;
  ifddns::FakeAddrs a = addrs(st.range(0));
  for (auto _ : st) {
    dnsmsg::Message m = queryMessage(up, ifddns::BuildState(a));
    util::Result<dnsmsg::SignedMessage> s = dnsmsg::Sign(m, up.u.tsig);
    if (!s.ok()) {
      st.SkipWithError(s.status().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  reportWire(st, up, a);
}

void counts(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1, 10, 100, 1000}) b->Arg(n);
  b->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BuildState)->Apply(counts);
BENCHMARK(BM_BuildQuery)->Apply(counts);
BENCHMARK(BM_Encode)->Apply(counts);
BENCHMARK(BM_SignEncode)->Apply(counts);
BENCHMARK(BM_EncodeQuery)->Apply(counts);
BENCHMARK(BM_BuildSignEncode)->Apply(counts);
BENCHMARK(BM_BuildSignEncodeViaMessage)->Apply(counts);

}  // namespace

BENCHMARK_MAIN();
