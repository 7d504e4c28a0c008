// SPDX-License-Identifier: MIT
// The whole path of one update without the socket: a name and a list of
// addresses become a state, an UPDATE and its signed wire form; the server's
// side decodes and verifies that request, signs a reply to it, and the reply
// is verified as the exchange does, once as signed and once with one octet
// changed. Both messages are also rendered as the verbose log shows them.
// What the program signs must verify; a changed octet that the MAC covers
// must not; the time window must hold exactly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnsmsg/id.h"
#include "dnsmsg/message.h"
#include "dnsmsg/tsig.h"
#include "dnsmsg/wire.h"
#include "dnstext/text.h"
#include "fuzz/base64_reference.h"
#include "src/update.h"
#include "util/ipaddr.h"

namespace {

// Reads the input front to back; past its end everything reads as zero.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : unread(in) {}

  uint8_t U8() {
    if (unread.empty()) return 0;
    uint8_t v = unread[0];
    unread = unread.subspan(1);
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, unread.size());
    std::vector<uint8_t> out(unread.begin(), unread.begin() + n);
    unread = unread.subspan(n);
    return out;
  }
  std::string Text() {
    std::vector<uint8_t> b = Bytes(U8());
    return std::string(b.begin(), b.end());
  }
  std::span<const uint8_t> Rest() const { return unread; }

 private:
  std::span<const uint8_t> unread;
};

constexpr std::string_view ALGORITHMS[] = {
    "hmac-md5.sig-alg.reg.int.",
    "hmac-sha1.",
    "hmac-sha256.",
    "hmac-sha512.",
    "hmac-sha224.",  // verifies but never signs
};
constexpr uint8_t SIGNED = 1;
constexpr uint8_t RAW_SECRET = 2;  // the secret text as given, not encoded
constexpr uint8_t RAW_REPLY = 4;   // the rest of the input is the reply
constexpr size_t MAX_ADDRS = 32;
constexpr uint8_t CASE_BIT = 0x20;
constexpr size_t TYPE_SIZE = 2;
constexpr size_t CLASS_SIZE = 2;
constexpr uint8_t POINTER_BITS = 0xC0;

struct AddrList {
  std::vector<std::vector<uint8_t>> ips;

  template <typename F>
  void Each(F&& f) const {
    for (const std::vector<uint8_t>& ip : ips) f(ip);
  }
};

bool isLetter(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the class of the record at offset starts; its owner name is read as
// the decoder reads it. Only called for records that decoded.
size_t classOffset(std::span<const uint8_t> wire, size_t offset) {
  while (wire[offset] != 0 && (wire[offset] & POINTER_BITS) != POINTER_BITS)
    offset += 1 + wire[offset];
  offset += (wire[offset] & POINTER_BITS) == POINTER_BITS ? 2 : 1;
  return offset + TYPE_SIZE;
}

void render(const dnsmsg::Message& m) {
  std::string text = dnstext::MessageText(m);
  if (text.empty() || text.back() != '\n') __builtin_trap();
}

// As the exchange treats a datagram that answers a signed request.
util::Status verifyReply(std::span<const uint8_t> wire,
                         const dnsmsg::KeyTable& keys,
                         std::span<const uint8_t> requestMac, int64_t now,
                         bool* checked) {
  *checked = false;
  dnsmsg::DecodeLayout layout;
  util::Result<dnsmsg::Message> reply = dnsmsg::Decode(wire, &layout);
  if (!reply.ok()) return reply.status();
  render(*reply);
  if (!dnsmsg::HasTSIG(*reply)) return util::Status::Error("unsigned");
  *checked = true;
  return dnsmsg::Verify(wire, *reply, layout.lastAdditionalOffset, &keys,
                        requestMac, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::span<const uint8_t>(data, size));
  uint8_t switches = in.U8();
  std::string_view algorithm = ALGORITHMS[in.U8() % std::size(ALGORITHMS)];
  std::string name = in.Text();
  std::string zone = in.Text();
  std::string key = in.Text();
  std::string secret = in.Text();
  if ((switches & RAW_SECRET) == 0)
    secret = fuzz::ReferenceBase64(
        std::vector<uint8_t>(secret.begin(), secret.end()));

  ifddns::Options opts;
  opts.TTL = std::chrono::seconds(static_cast<int64_t>(in.U32()) - INT32_MAX);
  opts.Args.Name = name;
  opts.Zone = zone;
  opts.Server = "127.0.0.1:53";
  if ((switches & SIGNED) != 0) {
    opts.TSIGName = key.empty() ? "." : key;
    opts.TSIGSecret = secret;
    opts.TSIGAlgorithm.value = std::string(algorithm);
  }
  util::Result<ifddns::UpdateSettings> u = ifddns::MakeUpdateSettings(opts);
  if (!u.ok()) return 0;

  AddrList addrs;
  size_t expected = 0;
  for (size_t n = in.U8() % MAX_ADDRS; n > 0; --n) {
    addrs.ips.push_back(in.Bytes(in.U8() % (util::IPV6_LEN + 2)));
    size_t len = addrs.ips.back().size();
    if (len == util::IPV4_LEN || len == util::IPV6_LEN) ++expected;
  }
  ifddns::updateState state = ifddns::BuildState(addrs);
  if (state.inserts.size() != expected) __builtin_trap();

  uint16_t id = dnsmsg::RandomID();
  auto now = static_cast<uint64_t>(std::time(nullptr));
  dnsmsg::Message request = ifddns::QueryMessage(*u, state, id, now);
  render(request);
  // What is sent is the message shown, encoded (and signed).
  util::Result<dnsmsg::SignedMessage> signedRequest =
      ifddns::QueryWire(*u, state, id, now);
  util::Result<std::vector<uint8_t>> encoded = dnsmsg::Encode(request);
  if (u->tsig.empty()) {
    if (signedRequest.ok() != encoded.ok() ||
        (encoded.ok() && signedRequest->wire != *encoded)) {
      __builtin_trap();
    }
    return 0;
  }
  util::Result<dnsmsg::SignedMessage> viaMessage =
      dnsmsg::Sign(request, u->tsig);
  if (signedRequest.ok() != viaMessage.ok() ||
      (viaMessage.ok() && signedRequest->wire != viaMessage->wire)) {
    __builtin_trap();
  }
  if (!signedRequest.ok()) return 0;

  // The server's side: what was signed decodes and verifies.
  dnsmsg::DecodeLayout layout;
  util::Result<dnsmsg::Message> received =
      dnsmsg::Decode(signedRequest->wire, &layout);
  if (!received.ok() || !dnsmsg::HasTSIG(*received)) __builtin_trap();
  const auto& sentTsig =
      std::get<dnsmsg::TSIGData>(received->additional.back().data);
  if (!dnsmsg::Verify(signedRequest->wire, *received,
                      layout.lastAdditionalOffset, &u->tsig, {},
                      static_cast<int64_t>(sentTsig.timeSigned))
           .ok()) {
    __builtin_trap();
  }
  const std::vector<uint8_t>& requestMac = signedRequest->mac;

  if ((switches & RAW_REPLY) != 0) {
    bool checked;
    (void)verifyReply(in.Rest(), u->tsig, requestMac,
                      static_cast<int64_t>(sentTsig.timeSigned), &checked);
    return 0;
  }

  dnsmsg::Message reply;
  reply.id = request.id;
  reply.qr = true;
  reply.opcode = dnsmsg::OPCODE_UPDATE;
  reply.rcode = in.U8() & 0xF;
  reply.question = request.question;
  dnsmsg::TSIGData t;
  t.algorithm = std::string(algorithm);
  t.timeSigned = static_cast<uint64_t>(in.U32()) << 16 | in.U16();
  t.fudge = in.U16();
  t.originalId = request.id;
  t.error = in.U16();
  t.otherData = in.Bytes(in.U8() % 8);
  reply.additional.push_back(dnsmsg::RR{request.additional.back().name,
                                        dnsmsg::TYPE_TSIG, dnsmsg::CLASS_ANY, 0,
                                        t});
  util::Result<dnsmsg::SignedMessage> signedReply =
      dnsmsg::Sign(reply, u->tsig, requestMac);
  if (!signedReply.ok()) return 0;
  std::vector<uint8_t> wire = signedReply->wire;

  int64_t at = static_cast<int64_t>(t.timeSigned);
  int64_t skew = static_cast<int16_t>(in.U16());
  bool checked;
  util::Status verified =
      verifyReply(wire, u->tsig, requestMac, at + skew, &checked);
  bool inTime = skew >= -static_cast<int64_t>(t.fudge) && skew <= t.fudge;
  if (!checked) __builtin_trap();
  if (reply.rcode == dnsmsg::RCODE_NOTAUTH) {
    if (verified.message() != "dns: bad authentication") __builtin_trap();
  } else if (inTime ? !verified.ok() : verified.message() != "dns: bad time") {
    __builtin_trap();
  }

  // Against another request's MAC the reply must fail.
  std::vector<uint8_t> otherMac = requestMac;
  otherMac[0] ^= 1;
  if (verifyReply(wire, u->tsig, otherMac, at, &checked).ok()) __builtin_trap();

  // One octet changed. The MAC covers it, except the header ID (replaced by
  // the original ID), the TSIG record's class (always ANY in the MAC) and
  // the case of a letter (names enter the MAC in lower case).
  size_t offset = in.U16() % wire.size();
  uint8_t flip = in.U8();
  if (flip == 0) return 0;
  dnsmsg::DecodeLayout replyLayout;
  (void)dnsmsg::Decode(wire, &replyLayout);
  size_t cls = classOffset(wire, replyLayout.lastAdditionalOffset);
  uint8_t before = wire[offset];
  wire[offset] ^= flip;
  bool exempt = offset < dnsmsg::OFFSET_FLAGS ||
                (offset >= cls && offset < cls + CLASS_SIZE) ||
                (flip == CASE_BIT && isLetter(before));
  if (verifyReply(wire, u->tsig, requestMac, at, &checked).ok() && !exempt)
    __builtin_trap();
  return 0;
}
