// SPDX-License-Identifier: MIT
#include "rtnl/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "util/testutil.h"

namespace rtnl {
namespace {

using Bytes = std::vector<uint8_t>;

// Builders for fixtures, in host byte order as netlink is.
template <typename T>
Bytes host(T v) {
  // The width of T becomes the width of the field, so callers name the type where a literal would
  // deduce int: host<uint16_t>(5) gives two bytes, host(5) would give four.
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes pad4(Bytes b) {
  // Rounds the size up to a multiple of 4 with zero bytes: 5 becomes (5 + 3) & ~3 = 8, while 8
  // stays 8 and empty stays empty.
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}

Bytes attr(uint16_t type, const Bytes& data) {
  // The length counts the 4-byte header and the data but not the padding: three data bytes give
  // length 7 in an attribute that takes up 8 bytes.
  return pad4(util::Cat({host<uint16_t>(static_cast<uint16_t>(4 + data.size())),
                         host(type), data}));
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes strz(const std::string& s) { return util::Cat({str(s), Bytes{0}}); }

// Eight bytes in the layout of ifaddrmsg. The third byte, the header's flags, is fixed at 0, so a
// test that needs header flags has to spell out the bytes itself.
Bytes ifaddr(uint8_t family, uint8_t prefix, uint8_t scope, uint32_t index) {
  return util::Cat({Bytes{family, prefix, 0, scope}, host(index)});
}

// Sixteen bytes in the layout of ifinfomsg: family, a pad byte, the device type fixed at 1, index,
// flags, and a zero change mask.
Bytes ifinfo(int32_t index, uint32_t flags) {
  return util::Cat({Bytes{AF_UNSPEC, 0}, host<uint16_t>(1), host(index),
                    host(flags), host<uint32_t>(0)});
}

Bytes msg(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid,
          const Bytes& body) {
  // As with attributes, the length leaves out the final padding: a 3-byte body gives length 19 in
  // a 20-byte message, so the next message in a datagram starts at offset 20.
  return pad4(
      util::Cat({host<uint32_t>(static_cast<uint32_t>(16 + body.size())),
                 host(type), host(flags), host(seq), host(pid), body}));
}

// The message with its length field overwritten.
Bytes withLen(Bytes m, uint32_t len) {
  // The length is the first field of the netlink header, so it lies at offset 0. The vector keeps
  // its size, which is what makes the claimed and the real length disagree. The message must hold
  // at least 4 bytes.
  std::memcpy(m.data(), &len, sizeof len);
  return m;
}

Bytes errorMsg(int32_t code, uint32_t seq, uint32_t pid) {
  // A signed code, then 16 zero bytes where the header of the answered request goes. Code 0 is an
  // ack, and a refusal carries a negated errno such as -ENODEV.
  return msg(NLMSG_ERROR, 0, seq, pid, util::Cat({host(code), Bytes(16, 0)}));
}

Bytes doneMsg(uint32_t seq, uint32_t pid) {
  return msg(NLMSG_DONE, NLM_F_MULTI, seq, pid, host<int32_t>(0));
}

const Bytes V4_A = util::IPBytes("192.0.2.10");
const Bytes V4_LOCAL = util::IPBytes("10.0.0.1");
const Bytes V4_PEER = util::IPBytes("10.0.0.2");
const Bytes V6_A = util::IPBytes("2001:db8::10");
const Bytes V6_LOCAL = util::IPBytes("2001:db8::11");
const Bytes V4_MAPPED = util::IPBytes("::ffff:192.0.2.1");

// Kept as a string of its own because a later strerror call may overwrite the buffer it returned.
const std::string EINVAL_TEXT = std::strerror(EINVAL);

TEST(DecodeAddrTest, ChoosesAddressAndDecodesAttributes) {
  struct Case {
    const char* name;
    Bytes body;
    uint8_t family;
    Bytes ip;
    // The expected length can differ from the header's: an IPv6 row with a local address has 64 in
    // the header but wants 128, and the row without an address has 24 but wants 0.
    int prefixLen;
    // Empty where no peer is expected, including the row whose local and plain addresses are
    // equal.
    Bytes peer;
    uint8_t scope;
  };
  const Case cases[] = {
      {"ipv4 local equals address",
       util::Cat({ifaddr(AF_INET, 24, RT_SCOPE_UNIVERSE, 2),
                  attr(IFA_ADDRESS, V4_A), attr(IFA_LOCAL, V4_A)}),
       AF_INET,
       V4_A,
       24,
       {},
       0},
      {"ipv4 without local",
       util::Cat({ifaddr(AF_INET, 24, 200, 2), attr(IFA_ADDRESS, V4_A)}),
       AF_INET,
       V4_A,
       24,
       {},
       200},
      {"ipv4 point-to-point",
       util::Cat({ifaddr(AF_INET, 32, RT_SCOPE_UNIVERSE, 2),
                  attr(IFA_ADDRESS, V4_PEER), attr(IFA_LOCAL, V4_LOCAL)}),
       AF_INET, V4_LOCAL, 32, V4_PEER, 0},
      {"ipv6 address only",
       util::Cat({ifaddr(AF_INET6, 64, RT_SCOPE_UNIVERSE, 3),
                  attr(IFA_ADDRESS, V6_A)}),
       AF_INET6,
       V6_A,
       64,
       {},
       0},
      {"ipv6 with local takes local at full length",
       util::Cat({ifaddr(AF_INET6, 64, RT_SCOPE_UNIVERSE, 3),
                  attr(IFA_ADDRESS, V6_A), attr(IFA_LOCAL, V6_LOCAL)}),
       AF_INET6, V6_LOCAL, 128, V6_A, 0},
      {"ipv4-mapped kept as 16 bytes",
       util::Cat({ifaddr(AF_INET6, 128, RT_SCOPE_UNIVERSE, 3),
                  attr(IFA_ADDRESS, V4_MAPPED)}),
       AF_INET6,
       V4_MAPPED,
       128,
       {},
       0},
      {"link scope",
       util::Cat(
           {ifaddr(AF_INET6, 64, RT_SCOPE_LINK, 3), attr(IFA_ADDRESS, V6_A)}),
       AF_INET6,
       V6_A,
       64,
       {},
       RT_SCOPE_LINK},
      {"unknown attributes skipped",
       util::Cat({ifaddr(AF_INET, 24, 0, 2), attr(IFA_MULTICAST, Bytes(3, 9)),
                  attr(99, Bytes(5, 1)), attr(IFA_ADDRESS, V4_A)}),
       AF_INET,
       V4_A,
       24,
       {},
       0},
      {"no address at all", ifaddr(AF_INET, 24, 0, 2), AF_INET, {}, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<Addr> a = DecodeAddr(c.body);
    // Without a value there is nothing to dereference below, so a failure here ends the whole test
    // and the later rows do not run.
    ASSERT_OK(a.status());
    EXPECT_EQ(a->family, c.family);
    EXPECT_EQ(a->ipnet.ip, c.ip);
    EXPECT_EQ(a->ipnet.prefixLen, c.prefixLen);
    EXPECT_EQ(a->peer.ip, c.peer);
    EXPECT_EQ(a->scope, c.scope);
  }
}

TEST(DecodeAddrTest, DecodesHeaderAndOptionalAttributes) {
  // Laid out as ifa_cacheinfo, with the preferred lifetime before the valid one. The values 100
  // and 200 differ so that a swap of the two would show.
  Bytes cacheinfo = util::Cat({host<uint32_t>(100), host<uint32_t>(200),
                               host<uint32_t>(0), host<uint32_t>(0)});
  // The header's flag byte is 0 in this fixture, so the flags expected below can come only from
  // IFA_FLAGS. The label is sent with a trailing NUL that must not show up in the decoded string.
  Bytes body = util::Cat(
      {ifaddr(AF_INET, 24, 0, 7), attr(IFA_ADDRESS, V4_A),
       attr(IFA_LABEL, strz("eth0:1")), attr(IFA_BROADCAST, {192, 0, 2, 255}),
       attr(IFA_CACHEINFO, cacheinfo),
       attr(IFA_FLAGS, host<uint32_t>(IFA_F_PERMANENT | IFA_F_NODAD))});
  util::Result<Addr> a = DecodeAddr(body);
  ASSERT_OK(a.status());
  EXPECT_EQ(a->linkIndex, 7u);
  EXPECT_EQ(a->label, "eth0:1");
  EXPECT_EQ(a->broadcast, (Bytes{192, 0, 2, 255}));
  EXPECT_EQ(a->preferredLft, 100u);
  EXPECT_EQ(a->validLft, 200u);
  EXPECT_EQ(a->flags, uint32_t{IFA_F_PERMANENT | IFA_F_NODAD});
}

TEST(DecodeAddrTest, FlagsFromAttributeElseHeader) {
  struct Case {
    const char* name;
    Bytes body;
    uint32_t want;
  };
  // Built by hand because ifaddr leaves the flag byte at 0. Both rows share this header, so the
  // presence of IFA_FLAGS is the one thing that changes the result.
  Bytes tentativeHeader =
      util::Cat({Bytes{AF_INET6, 64, IFA_F_TENTATIVE, 0}, host<uint32_t>(2)});
  const Case cases[] = {
      {"header only", util::Cat({tentativeHeader, attr(IFA_ADDRESS, V6_A)}),
       IFA_F_TENTATIVE},
      // Bits above the header's eight exist only in the attribute.
      {"attribute wins",
       util::Cat({tentativeHeader, attr(IFA_ADDRESS, V6_A),
                  attr(IFA_FLAGS, host<uint32_t>(IFA_F_NOPREFIXROUTE))}),
       IFA_F_NOPREFIXROUTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<Addr> a = DecodeAddr(c.body);
    ASSERT_OK(a.status());
    // The attribute replaces the header's flags and is not merged with them: the second row wants
    // 0x200 alone, where an OR with the tentative bit 0x40 would give 0x240.
    EXPECT_EQ(a->flags, c.want);
  }
}

TEST(DecodeAddrTest, AcceptsUnpaddedLastAttribute) {
  // The body is 8 + 8 + 5 = 21 bytes. The last attribute has length 5, and rounding that up to 8
  // would point past the end, so a decoder has to allow the padding to be absent after the final
  // attribute.
  Bytes body =
      util::Cat({ifaddr(AF_INET, 24, 0, 2), attr(IFA_ADDRESS, V4_A),
                 host<uint16_t>(5), host<uint16_t>(IFA_LABEL), Bytes{'x'}});
  util::Result<Addr> a = DecodeAddr(body);
  ASSERT_OK(a.status());
  EXPECT_EQ(a->label, "x");
}

TEST(DecodeAddrTest, RejectsMalformed) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // Each row breaks one bound. The header has 7 of its 8 bytes; a length of 3 or 0 does not cover
  // the attribute's own 4-byte header, and a walk advancing by 0 would not end; a length of 12
  // claims 8 data bytes where 4 follow. The last three rows are framed correctly but carry a value
  // of a size the decoder must refuse, such as a 17-byte address.
  const Case cases[] = {
      {"header short", Bytes{AF_INET, 24, 0, 0, 2, 0, 0}},
      {"attribute under 4 bytes",
       util::Cat({ifaddr(AF_INET, 24, 0, 2), host<uint16_t>(3),
                  host<uint16_t>(IFA_ADDRESS)})},
      {"attribute length zero",
       util::Cat({ifaddr(AF_INET, 24, 0, 2), host<uint16_t>(0),
                  host<uint16_t>(IFA_ADDRESS)})},
      {"attribute runs past the message",
       util::Cat({ifaddr(AF_INET, 24, 0, 2), host<uint16_t>(12),
                  host<uint16_t>(IFA_ADDRESS), V4_A})},
      {"attribute header cut",
       util::Cat(
           {ifaddr(AF_INET, 24, 0, 2), attr(IFA_ADDRESS, V4_A), Bytes{8, 0}})},
      {"flags too short",
       util::Cat({ifaddr(AF_INET, 24, 0, 2), attr(IFA_FLAGS, Bytes{1, 0})})},
      {"address too long", util::Cat({ifaddr(AF_INET6, 64, 0, 2),
                                      attr(IFA_ADDRESS, Bytes(17, 1))})},
      {"cache info too short", util::Cat({ifaddr(AF_INET, 24, 0, 2),
                                          attr(IFA_CACHEINFO, Bytes(4, 1))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<Addr> a = DecodeAddr(c.body);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.status().message(), EINVAL_TEXT);
  }
}

TEST(DecodeLinkTest, DecodesHeaderFlagsAndName) {
  // Besides the attributes checked below, the body holds a nested IFLA_PROTINFO and the type 500,
  // neither of which may make the decoding fail.
  Bytes body = util::Cat(
      {ifinfo(4, IFF_UP | IFF_BROADCAST | IFF_RUNNING),
       attr(IFLA_IFNAME, strz("veth0")), attr(IFLA_MTU, host<uint32_t>(1500)),
       attr(IFLA_TXQLEN, host<uint32_t>(1000)),
       attr(IFLA_ADDRESS, {2, 0, 0, 0, 0, 1}),
       attr(IFLA_OPERSTATE, {IF_OPER_UP}), attr(IFLA_LINK, host<int32_t>(5)),
       attr(IFLA_MASTER, host<int32_t>(9)),
       attr(IFLA_PROTINFO | NLA_F_NESTED, Bytes(8, 0)),
       attr(500, Bytes(2, 0))});
  util::Result<LinkUpdate> u = DecodeLink(body);
  ASSERT_OK(u.status());
  EXPECT_EQ(u->ifInfo.index, 4);
  EXPECT_EQ(u->ifInfo.type, 1);
  const LinkAttrs& l = u->attrs;
  EXPECT_EQ(l.index, 4);
  // IFF_UP is 0x1, IFF_BROADCAST 0x2 and IFF_RUNNING 0x40, which add up to the 0x43 in the
  // formatted text further down.
  EXPECT_EQ(l.flags, uint32_t{IFF_UP | IFF_BROADCAST | IFF_RUNNING});
  EXPECT_EQ(l.name, "veth0");
  EXPECT_EQ(l.mtu, 1500u);
  EXPECT_EQ(l.txQLen, 1000u);
  EXPECT_EQ(l.hardwareAddr, (Bytes{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(l.operState, IF_OPER_UP);
  EXPECT_EQ(l.parentIndex, 5);
  EXPECT_EQ(l.masterIndex, 9);
  EXPECT_EQ(FormatLink(l),
            "{Index:4 MTU:1500 TxQLen:1000 Name:veth0 "
            "HardwareAddr:02:00:00:00:00:01 Flags:0x43 OperState:6 "
            "MasterIndex:9 ParentIndex:5}");
}

TEST(DecodeLinkTest, NameWithoutNulKeptWhole) {
  // The two name bytes come without a terminator, so a decoder that dropped the last byte
  // unchecked would return "l".
  util::Result<LinkUpdate> u =
      DecodeLink(util::Cat({ifinfo(1, 0), attr(IFLA_IFNAME, str("lo"))}));
  ASSERT_OK(u.status());
  EXPECT_EQ(u->attrs.name, "lo");
}

TEST(DecodeLinkTest, RejectsMalformed) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // The header row is one byte short of the 16 that ifinfo builds. The length of 40 claims 36 data
  // bytes where the name brings 5. The last two rows pin the value sizes: two bytes are too few
  // for the MTU, and four are too many for the operational state, which is a single byte.
  const Case cases[] = {
      {"header short", Bytes(15, 0)},
      {"attribute under 4 bytes", util::Cat({ifinfo(1, 0), host<uint16_t>(2),
                                             host<uint16_t>(IFLA_IFNAME)})},
      {"attribute runs past the message",
       util::Cat({ifinfo(1, 0), host<uint16_t>(40), host<uint16_t>(IFLA_IFNAME),
                  strz("eth0")})},
      {"mtu of two bytes",
       util::Cat({ifinfo(1, 0), attr(IFLA_MTU, Bytes{1, 2})})},
      {"operstate of four bytes",
       util::Cat({ifinfo(1, 0), attr(IFLA_OPERSTATE, Bytes(4, 0))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<LinkUpdate> u = DecodeLink(c.body);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.status().message(), EINVAL_TEXT);
  }
}

TEST(SplitDatagramTest, SplitsPaddedMessages) {
  // The first message is 19 bytes long and padded to 20. The splitter must skip the pad byte to
  // find the second header, yet leave it out of the first body.
  Bytes d = util::Cat({msg(RTM_NEWADDR, NLM_F_MULTI, 1, 9, Bytes{1, 2, 3}),
                       msg(NLMSG_DONE, 0, 1, 9, Bytes(4, 0))});
  util::Result<std::vector<Message>> m = SplitDatagram(d);
  ASSERT_OK(m.status());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].header.type, RTM_NEWADDR);
  EXPECT_EQ((*m)[0].header.len, 19u);
  EXPECT_EQ((*m)[0].header.flags, NLM_F_MULTI);
  EXPECT_EQ((*m)[0].header.seq, 1u);
  EXPECT_EQ((*m)[0].header.pid, 9u);
  EXPECT_EQ((*m)[0].body, (Bytes{1, 2, 3}));
  EXPECT_EQ((*m)[1].header.type, NLMSG_DONE);
}

TEST(SplitDatagramTest, RejectsBadFraming) {
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  // A complete message of 16 + 8 = 24 bytes. Rows below claim 40, which is past its end, or 15,
  // one less than the header alone, or append 8 bytes that cannot hold another header.
  const Bytes good = msg(RTM_NEWADDR, 0, 1, 0, Bytes(8, 0));
  // Data too short for even one header has a text of its own; damage found after that point reads
  // as EINVAL.
  const Case cases[] = {
      {"empty", {}, "Got short response from netlink"},
      {"under one header", Bytes(15, 0), "Got short response from netlink"},
      {"length past the datagram", withLen(good, 40), EINVAL_TEXT},
      {"length under a header", withLen(good, 15), EINVAL_TEXT},
      {"trailing partial header", util::Cat({good, Bytes(8, 0)}), EINVAL_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<Message>> m = SplitDatagram(c.data);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message(), c.want);
  }
}

// What every link request carries after its header: a blank interface info,
// and the mask asking for the VF details.
const Bytes NO_IFINFO(16, 0);
const Bytes EXT_MASK = attr(IFLA_EXT_MASK, host<uint32_t>(RTEXT_FILTER_VF));

TEST(EncodeTest, LinkByName) {
  util::Result<Bytes> m = EncodeLinkByName("eth0", 1);
  ASSERT_OK(m.status());
  const Bytes want =
      msg(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 1, 0,
          util::Cat({NO_IFINFO, EXT_MASK, attr(IFLA_IFNAME, strz("eth0"))}));
  // 16 bytes of header, 16 of interface info, 8 of mask attribute and 12 of name: "eth0" with its
  // NUL is 5 bytes, 9 with the attribute header, padded to 12.
  ASSERT_EQ(want.size(), 52u);
  EXPECT_EQ(*m, want);
}

TEST(EncodeTest, LinkByEmptyNameSendsOneNul) {
  util::Result<Bytes> m = EncodeLinkByName("", 7);
  ASSERT_OK(m.status());
  ASSERT_EQ(m->size(), 48u);
  // The name attribute is the last one, and 4 + 1 bytes padded to 8 make up the tail of the
  // message. The sequence number is read from offset 8 of the header.
  EXPECT_EQ((Bytes(m->end() - 8, m->end())), attr(IFLA_IFNAME, Bytes{0}));
  EXPECT_EQ((Bytes(m->begin() + 8, m->begin() + 12)), host<uint32_t>(7));
}

TEST(EncodeTest, LinkByNameTooLongForAnAttribute) {
  // An attribute's length field has 16 bits. Here 65531 characters, the NUL and the 4-byte header
  // make 65536, one too many, while 65530 characters give exactly 65535 and must still be
  // accepted.
  util::Result<Bytes> m = EncodeLinkByName(std::string(65531, 'x'), 1);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), std::strerror(ERANGE));
  util::Result<Bytes> longest = EncodeLinkByName(std::string(65530, 'x'), 1);
  EXPECT_OK(longest.status());
}

TEST(EncodeTest, LinkDump) {
  // A dump is ended by a done message, so the request asks for no ack, unlike the lookup by name.
  const Bytes want = msg(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 2, 0,
                         util::Cat({NO_IFINFO, EXT_MASK}));
  ASSERT_EQ(want.size(), 40u);
  EXPECT_EQ(EncodeLinkDump(2), want);
}

TEST(EncodeTest, AddrDumpCarriesFamilyInInterfaceInfo) {
  // The family is the first byte of a 16-byte block that is zero otherwise, which gives 16 + 16 =
  // 32 bytes and no attributes.
  const Bytes want = msg(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 3, 0,
                         util::Cat({Bytes{AF_INET6}, Bytes(15, 0)}));
  ASSERT_EQ(want.size(), 32u);
  EXPECT_EQ(EncodeAddrDump(AF_INET6, 3), want);
}

// What one receive gives: a datagram and its sender, or a system error when
// err is set.
struct Received {
  Bytes bytes;
  // Port 0 is the kernel's own address, so a fixture with the default passes a sender check and a
  // nonzero one stands for another process.
  uint32_t senderPid = 0;
  int err = 0;
};

Received fromKernel(Bytes b) { return {std::move(b)}; }

// Replays fixed receives; a receive past the end is a test failure. Like a
// socket, it keeps the last datagram's bytes only until the next receive.
struct FakeKernel {
  std::deque<Received> queue;
  Received last;

  ReceiveFunc func() {
    // The closure holds a pointer to this object, so the FakeKernel has to outlive the function it
    // hands out.
    return [this]() -> util::Result<Datagram> {
      if (queue.empty()) {
        // ADD_FAILURE records the failure but does not leave the function, so the error returned
        // next is what gets the caller out of its receive loop.
        ADD_FAILURE() << "receive after the exchange should have ended";
        return util::Status::Error("no more datagrams");
      }
      // The element is moved out before pop_front destroys it, because the returned datagram
      // refers to the bytes held in last.
      last = std::move(queue.front());
      queue.pop_front();
      if (last.err != 0) return util::ErrnoError(last.err);
      return Datagram{last.bytes, last.senderPid};
    };
  }
};

constexpr uint32_t SEQ = 5;
constexpr uint32_t OWN = 1234;

// The defaults match the exchange the tests collect for; passing another sequence number or port
// turns the message into a stray one.
Bytes newAddr(uint16_t flags, uint32_t seq = SEQ, uint32_t pid = OWN) {
  return msg(RTM_NEWADDR, flags, seq, pid,
             util::Cat({ifaddr(AF_INET, 24, 0, 2), attr(IFA_ADDRESS, V4_A)}));
}

TEST(CollectTest, EndsAsTheAnswerSays) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    uint16_t await;
    size_t messages;
  };
  // The rows show what ends an exchange: a done message, an ack, or a message without NLM_F_MULTI.
  // Messages for another port, or of another type while one is awaited, are neither counted nor
  // taken as the end: in the last row the link message has no multi flag, yet the address after it
  // is still collected. An awaited type of 0 accepts any type.
  const Case cases[] = {
      {"dump over two datagrams",
       {util::Cat({newAddr(NLM_F_MULTI), newAddr(NLM_F_MULTI)}),
        util::Cat({newAddr(NLM_F_MULTI), doneMsg(SEQ, OWN)})},
       RTM_NEWADDR,
       3},
      {"single answer without multi", {newAddr(0)}, 0, 1},
      {"ack ends", {errorMsg(0, SEQ, OWN)}, 0, 0},
      {"done ends empty", {doneMsg(SEQ, OWN)}, RTM_NEWADDR, 0},
      {"other port skipped",
       {util::Cat({newAddr(0, SEQ, OWN + 1), newAddr(NLM_F_MULTI),
                   doneMsg(SEQ, OWN)})},
       RTM_NEWADDR,
       1},
      {"other type skipped when awaiting",
       {util::Cat({msg(RTM_NEWLINK, 0, SEQ, OWN, ifinfo(1, 0)), newAddr(0)})},
       RTM_NEWADDR,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel k;
    for (const Bytes& d : c.datagrams) k.queue.push_back(fromKernel(d));
    Reply r = Collect(k.func(), SEQ, OWN, c.await);
    EXPECT_OK(r.status);
    EXPECT_EQ(r.status.errorNumber(), 0);
    EXPECT_EQ(r.messages.size(), c.messages);
    // An empty queue shows that every datagram was read, and the fake fails on one receive too
    // many, so together they fix the exact number of receives.
    EXPECT_TRUE(k.queue.empty());
  }
}

TEST(CollectTest, Fails) {
  struct Case {
    const char* name;
    Received datagram;
    std::string want;
    int errorNumber;  // only the kernel's refusals and system calls set one
  };
  // Not const, because the loop moves each datagram into the fake. The row with sequence 8 also
  // has a foreign port, and must fail on the sequence where the port alone would have it skipped.
  // INT32_MIN has no positive counterpart in 32 bits, so negating it would overflow, and EINVAL is
  // wanted in its place.
  Case cases[] = {
      {"wrong sender",
       {newAddr(0), 42},
       "Wrong sender portid 42, expected 0",
       0},
      {"wrong sequence", fromKernel(newAddr(0, 7)),
       "Wrong Seq nr 7, expected 5", 0},
      {"wrong sequence checked before port", fromKernel(newAddr(0, 8, OWN + 1)),
       "Wrong Seq nr 8, expected 5", 0},
      {"short datagram", fromKernel(Bytes(12, 0)),
       "Got short response from netlink", 0},
      {"bad framing", fromKernel(util::Cat({newAddr(0), Bytes(4, 0)})),
       EINVAL_TEXT, 0},
      {"receive error", Received{{}, 0, ENOBUFS}, std::strerror(ENOBUFS),
       ENOBUFS},
      {"kernel error", fromKernel(errorMsg(-ENODEV, SEQ, OWN)),
       std::strerror(ENODEV), ENODEV},
      {"kernel error without code",
       fromKernel(msg(NLMSG_ERROR, 0, SEQ, OWN, Bytes{1, 2})), EINVAL_TEXT,
       EINVAL},
      {"kernel error code unnegatable",
       fromKernel(errorMsg(INT32_MIN, SEQ, OWN)), EINVAL_TEXT, EINVAL},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel k;
    k.queue.push_back(std::move(c.datagram));
    Reply r = Collect(k.func(), SEQ, OWN, 0);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.message(), c.want);
    // Bad framing has the same text as EINVAL but number 0. LinkByName relies on that difference,
    // since number EINVAL makes it fall back to a dump.
    EXPECT_EQ(r.status.errorNumber(), c.errorNumber);
  }
}

Bytes linkMsg(uint16_t type, int32_t index, uint32_t flags,
              const std::string& name) {
  // Sequence and port are 0, unlike in the replies above, since a notification answers no request.
  return msg(type, 0, 0, 0,
             util::Cat({ifinfo(index, flags), attr(IFLA_IFNAME, strz(name))}));
}

Bytes addrMsg(uint16_t type, uint8_t family, const Bytes& ip, uint8_t scope) {
  // Prefix length 24 and link index 2 are fixed, and the address test's callback checks for that
  // index.
  return msg(type, 0, 0, 0,
             util::Cat({ifaddr(family, 24, scope, 2), attr(IFA_ADDRESS, ip)}));
}

TEST(HandleLinkDatagramTest, FollowsListenerRules) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t sender;
    bool keepGoing;
    std::vector<std::string> names;
  };
  // An error from the kernel or a link that cannot be decoded ends the listening, but links ahead
  // of it in the datagram have been handed over by then, as "eth0" shows. Bad framing differs: the
  // whole datagram is split before any delivery, so even the valid first link is withheld.
  const Case cases[] = {
      {"new and deleted links handed over",
       util::Cat({linkMsg(RTM_NEWLINK, 2, IFF_UP, "eth0"),
                  linkMsg(RTM_DELLINK, 3, 0, "eth1")}),
       0,
       true,
       {"eth0", "eth1"}},
      {"other sender skipped",
       linkMsg(RTM_NEWLINK, 2, 0, "eth0"),
       77,
       true,
       {}},
      {"done and ack skipped",
       util::Cat({doneMsg(0, 0), errorMsg(0, 0, 0)}),
       0,
       true,
       {}},
      {"kernel error stops",
       util::Cat(
           {errorMsg(-ENOBUFS, 0, 0), linkMsg(RTM_NEWLINK, 2, 0, "eth0")}),
       0,
       false,
       {}},
      {"undecodable link stops",
       util::Cat({linkMsg(RTM_NEWLINK, 2, 0, "eth0"),
                  msg(RTM_NEWLINK, 0, 0, 0, Bytes(8, 0))}),
       0,
       false,
       {"eth0"}},
      {"short datagram stops", Bytes(8, 0), 0, false, {}},
      {"bad framing stops",
       util::Cat({linkMsg(RTM_NEWLINK, 2, 0, "eth0"), Bytes(3, 0)}),
       0,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    bool keepGoing = HandleLinkDatagram(c.data, c.sender, [&](LinkUpdate u) {
      EXPECT_EQ(u.header.type == RTM_NEWLINK || u.header.type == RTM_DELLINK,
                true);
      got.push_back(u.attrs.name);
      // Accepting each link means that a false result in a row comes from the datagram and not
      // from the receiver.
      return true;
    });
    EXPECT_EQ(keepGoing, c.keepGoing);
    EXPECT_EQ(got, c.names);
  }
}

TEST(HandleAddrDatagramTest, FollowsListenerRules) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t sender;
    bool keepGoing;
    std::vector<std::pair<Bytes, bool>> got;  // address, new
  };
  // More lenient than the link rules: a kernel error or an undecodable address is passed over and
  // the address after it still arrives. Framing errors stop here too. The 20 bytes of 0xff read as
  // a length of 0xffffffff, far past the end of the datagram.
  const Case cases[] = {
      {"new and deleted handed over",
       util::Cat({addrMsg(RTM_NEWADDR, AF_INET, V4_A, 0),
                  addrMsg(RTM_DELADDR, AF_INET6, V6_A, 0)}),
       0,
       true,
       {{V4_A, true}, {V6_A, false}}},
      {"other sender skipped",
       addrMsg(RTM_NEWADDR, AF_INET, V4_A, 0),
       5,
       true,
       {}},
      {"kernel error skipped",
       util::Cat(
           {errorMsg(-ENOBUFS, 0, 0), addrMsg(RTM_NEWADDR, AF_INET, V4_A, 0)}),
       0,
       true,
       {{V4_A, true}}},
      {"other types skipped",
       util::Cat({linkMsg(RTM_NEWLINK, 2, 0, "eth0"), doneMsg(0, 0)}),
       0,
       true,
       {}},
      {"undecodable address skipped",
       util::Cat({msg(RTM_NEWADDR, 0, 0, 0, Bytes(3, 0)),
                  addrMsg(RTM_NEWADDR, AF_INET, V4_A, 0)}),
       0,
       true,
       {{V4_A, true}}},
      {"short datagram stops", Bytes(15, 0), 0, false, {}},
      {"bad framing stops",
       util::Cat({addrMsg(RTM_NEWADDR, AF_INET, V4_A, 0), Bytes(20, 0xff)}),
       0,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<Bytes, bool>> got;
    bool keepGoing = HandleAddrDatagram(c.data, c.sender, [&](AddrUpdate u) {
      EXPECT_EQ(u.linkIndex, 2u);
      got.emplace_back(u.ipnet.ip, u.newAddr);
      return true;
    });
    EXPECT_EQ(keepGoing, c.keepGoing);
    EXPECT_EQ(got, c.got);
  }
}

TEST(HandleAddrDatagramTest, StopsWhenNobodyTakes) {
  int calls = 0;
  Bytes d = util::Cat({addrMsg(RTM_NEWADDR, AF_INET, V4_A, 0),
                       addrMsg(RTM_NEWADDR, AF_INET, V4_A, 0)});
  // The datagram holds two good addresses, so a single call shows that the first refusal ends the
  // delivery at once instead of just changing the result.
  EXPECT_FALSE(HandleAddrDatagram(d, 0, [&](AddrUpdate) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // The link handler gets one message, so this half checks that a refusal is passed on as false.
  EXPECT_FALSE(
      HandleLinkDatagram(linkMsg(RTM_NEWLINK, 1, 0, "a"), 0, [&](LinkUpdate) {
        ++calls;
        return false;
      }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace rtnl
