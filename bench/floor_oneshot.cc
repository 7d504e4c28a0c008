// SPDX-License-Identifier: MIT
// The least a one-shot client can do, as a yardstick for ifddns's one-shot
// run: it sends one UPDATE (delete the name, add one A and one AAAA record)
// signed with hmac-sha256 to a server on an address given as digits, waits
// for the answer and exits 0 when its rcode is NOERROR. Everything a real
// client needs beyond that is left out: no interface to read, no name
// lookup, no retries, no logging, and the answer's signature is not checked.
//
//   bench-floor-oneshot SERVER-IPV4 PORT ZONE NAME KEY-NAME BASE64-SECRET
//                       IPV4 IPV6
//
// ZONE, NAME and KEY-NAME are fully qualified, lower case, without escapes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

constexpr uint16_t OPCODE_UPDATE_FLAGS = 5 << 11;
constexpr uint16_t TYPE_SOA = 6;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t TYPE_ANY = 255;
constexpr uint16_t TYPE_TSIG = 250;
constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t CLASS_ANY = 255;
constexpr uint32_t TTL = 60;
constexpr uint16_t FUDGE = 300;
constexpr size_t HEADER_SIZE = 12;
constexpr size_t OFFSET_ARCOUNT = 10;
constexpr int ANSWER_WAIT_MS = 5000;
constexpr size_t ANSWER_BUFFER = 4096;
constexpr uint16_t RCODE_MASK = 0xF;
constexpr int ARGS = 9;

struct Writer {
  std::vector<uint8_t> out;
  void u8(unsigned v) { out.push_back(static_cast<uint8_t>(v)); }
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u48(uint64_t v) {
    u16(static_cast<unsigned>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  // "a.b." as 1 a 1 b 0.
  void name(std::string_view n) {
    while (!n.empty()) {
      size_t dot = n.find('.');
      u8(static_cast<unsigned>(dot));
      bytes(n.data(), dot);
      n.remove_prefix(dot + 1);
    }
    u8(0);
  }
};

int fail(const char* what) {
  fprintf(stderr, "bench-floor-oneshot: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != ARGS) return fail("usage");
  const char* zone = argv[3];
  const char* name = argv[4];
  const char* keyName = argv[5];
  std::string_view secretText = argv[6];
  in_addr server{};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, argv[1], &server) != 1 ||
      inet_pton(AF_INET, argv[7], &v4) != 1 ||
      inet_pton(AF_INET6, argv[8], &v6) != 1) {
    return fail("bad address");
  }

  std::vector<uint8_t> secret(BASE64_DECODE_LENGTH(secretText.size()));
  base64_decode_ctx b64;
  base64_decode_init(&b64);
  size_t secretLen = secret.size();
  if (base64_decode_update(&b64, &secretLen, secret.data(), secretText.size(),
                           secretText.data()) != 1 ||
      base64_decode_final(&b64) != 1) {
    return fail("bad secret");
  }

  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != sizeof id) return fail("getrandom");
  uint64_t now = static_cast<uint64_t>(time(nullptr));

  Writer m;
  m.u16(id);
  m.u16(OPCODE_UPDATE_FLAGS);
  m.u16(1);  // zone
  m.u16(0);  // prerequisites
  m.u16(3);  // updates
  m.u16(0);  // additional, until the TSIG record is appended
  m.name(zone);
  m.u16(TYPE_SOA);
  m.u16(CLASS_IN);
  m.name(name);
  m.u16(TYPE_ANY);
  m.u16(CLASS_ANY);
  m.u32(0);
  m.u16(0);
  m.name(name);
  m.u16(TYPE_A);
  m.u16(CLASS_IN);
  m.u32(TTL);
  m.u16(sizeof v4);
  m.bytes(&v4, sizeof v4);
  m.name(name);
  m.u16(TYPE_AAAA);
  m.u16(CLASS_IN);
  m.u32(TTL);
  m.u16(sizeof v6);
  m.bytes(&v6, sizeof v6);

  Writer vars;  // the TSIG variables the MAC covers after the message
  vars.name(keyName);
  vars.u16(CLASS_ANY);
  vars.u32(0);
  vars.name("hmac-sha256.");
  vars.u48(now);
  vars.u16(FUDGE);
  vars.u16(0);  // error
  vars.u16(0);  // other length

  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, secretLen, secret.data());
  hmac_sha256_update(&ctx, m.out.size(), m.out.data());
  hmac_sha256_update(&ctx, vars.out.size(), vars.out.data());
  uint8_t mac[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof mac, mac);

  Writer rdata;
  rdata.name("hmac-sha256.");
  rdata.u48(now);
  rdata.u16(FUDGE);
  rdata.u16(sizeof mac);
  rdata.bytes(mac, sizeof mac);
  rdata.u16(id);
  rdata.u16(0);  // error
  rdata.u16(0);  // other length
  m.name(keyName);
  m.u16(TYPE_TSIG);
  m.u16(CLASS_ANY);
  m.u32(0);
  m.u16(static_cast<unsigned>(rdata.out.size()));
  m.bytes(rdata.out.data(), rdata.out.size());
  m.out[OFFSET_ARCOUNT + 1] = 1;

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  to.sin_addr = server;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return fail("connect");
  }
  if (send(fd, m.out.data(), m.out.size(), 0) !=
      static_cast<ssize_t>(m.out.size())) {
    return fail("send");
  }
  uint8_t answer[ANSWER_BUFFER];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ANSWER_WAIT_MS) != 1) return fail("no answer");
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(HEADER_SIZE)) return fail("recv");
    if (memcmp(answer, &m.out[0], 2) != 0) continue;  // not our ID
    return (answer[3] & RCODE_MASK) == 0 ? 0 : fail("rcode");
  }
}
