// SPDX-License-Identifier: MIT
#include "rtnl/message.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include "util/ipaddr.h"
#include "util/strfmt.h"
#include "util/wire_cursor.h"

namespace rtnl {
namespace {

// Messages and attributes start on 4-byte boundaries.
constexpr size_t NL_ALIGNTO = 4;
// An attribute's length field is 16 bits wide.
constexpr size_t NLA_MAX_LEN = UINT16_MAX;
// The longest link-layer address the kernel reports.
constexpr size_t MAX_HWADDR_LEN = 32;
constexpr size_t BITS_PER_BYTE = 8;
constexpr uint8_t FAMILY_INET = 2;  // AF_INET, as ifa_family carries it
// Header fields the decoders pass over.
constexpr size_t IFI_PAD_LEN = 1;

constexpr uint16_t FLAGS_LINK_BY_NAME = NLM_F_REQUEST | NLM_F_ACK;
constexpr uint16_t FLAGS_DUMP = NLM_F_REQUEST | NLM_F_DUMP;
constexpr uint32_t EXT_MASK_VALUE = RTEXT_FILTER_VF;

static_assert(NLMSG_HEADER_LEN == sizeof(nlmsghdr));
static_assert(IFINFOMSG_LEN == sizeof(ifinfomsg));
static_assert(IFADDRMSG_LEN == sizeof(ifaddrmsg));
static_assert(NLA_HEADER_LEN == sizeof(nlattr));

size_t align(size_t n) { return (n + NL_ALIGNTO - 1) & ~(NL_ALIGNTO - 1); }

// Malformed input reads as EINVAL, as the kernel's own refusals do, but is no
// system error: a caller testing errorNumber() for the kernel's EINVAL must
// not take a garbled answer for one.
util::Status invalid() {
  return util::Status::Error(util::ErrnoError(EINVAL).message());
}

void pad(util::WireWriter* w) { w->Zeros(align(w->size()) - w->size()); }

// Attribute lengths that would not fit their 16-bit field are refused by the
// callers before anything is written.
// Requires: NLA_HEADER_LEN + data.size() <= NLA_MAX_LEN.
void writeAttr(util::WireWriter* w, uint16_t type,
               std::span<const uint8_t> data) {
  w->HostU16(static_cast<uint16_t>(NLA_HEADER_LEN + data.size()));
  w->HostU16(type);
  w->Bytes(data);
  pad(w);
}

void writeU32Attr(util::WireWriter* w, uint16_t type, uint32_t v) {
  w->HostU16(static_cast<uint16_t>(NLA_HEADER_LEN + sizeof v));
  w->HostU16(type);
  w->HostU32(v);
  pad(w);
}

// The header, with its length field patched by finish once the body is in.
void writeHeader(util::WireWriter* w, uint16_t type, uint16_t flags,
                 uint32_t seq) {
  w->HostU32(0);
  w->HostU16(type);
  w->HostU16(flags);
  w->HostU32(seq);
  w->HostU32(0);  // nlmsg_pid: the kernel fills in the sender
}

std::vector<uint8_t> finish(util::WireWriter* w) {
  w->PatchHostU32(0, static_cast<uint32_t>(w->size()));
  return std::move(*w).Take();
}

struct Attr {
  uint16_t type;
  std::span<const uint8_t> data;
};

// Splits an attribute run. Fails on a length under the header's or one that
// runs past the end; the last attribute may lack its padding.
std::optional<std::vector<Attr>> splitAttrs(std::span<const uint8_t> data) {
  std::vector<Attr> out;
  util::WireReader c(data);
  while (c.remaining() > 0) {
    size_t room = c.remaining();
    size_t len = c.HostU16();
    uint16_t type = static_cast<uint16_t>(c.HostU16() & NLA_TYPE_MASK);
    if (!c.ok() || len < NLA_HEADER_LEN || len > room) return std::nullopt;
    out.push_back({type, c.Bytes(len - NLA_HEADER_LEN)});
    c.Skip(std::min(align(len), room) - len);
  }
  return out;
}

// Accepted data sizes of the attributes a decoder reads, indexed by type.
// Types beyond a table, and rows left at the default, are skipped unchecked.
struct SizeRule {
  size_t min = 0;
  size_t max = SIZE_MAX;
};

template <size_t N>
bool sizeOk(const std::array<SizeRule, N>& table, const Attr& a) {
  if (a.type >= N) return true;
  const SizeRule& r = table[a.type];
  return a.data.size() >= r.min && a.data.size() <= r.max;
}

constexpr SizeRule EXACT_U8 = {1, 1};
constexpr SizeRule EXACT_U32 = {4, 4};
// Two 32-bit lifetimes lead the cache info; the kernel sends more behind.
constexpr SizeRule CACHEINFO = {8, SIZE_MAX};
constexpr SizeRule IP_ADDR = {0, util::IPV6_LEN};

constexpr std::array<SizeRule, IFLA_OPERSTATE + 1> LINK_ATTR_SIZES = [] {
  std::array<SizeRule, IFLA_OPERSTATE + 1> t{};
  t[IFLA_ADDRESS] = {0, MAX_HWADDR_LEN};
  t[IFLA_MTU] = EXACT_U32;
  t[IFLA_LINK] = EXACT_U32;
  t[IFLA_MASTER] = EXACT_U32;
  t[IFLA_TXQLEN] = EXACT_U32;
  t[IFLA_OPERSTATE] = EXACT_U8;
  return t;
}();

constexpr std::array<SizeRule, IFA_FLAGS + 1> ADDR_ATTR_SIZES = [] {
  std::array<SizeRule, IFA_FLAGS + 1> t{};
  t[IFA_ADDRESS] = IP_ADDR;
  t[IFA_LOCAL] = IP_ADDR;
  t[IFA_BROADCAST] = IP_ADDR;
  t[IFA_CACHEINFO] = CACHEINFO;
  t[IFA_FLAGS] = EXACT_U32;
  return t;
}();

std::string withoutFinalNul(std::span<const uint8_t> b) {
  if (!b.empty() && b.back() == 0) b = b.first(b.size() - 1);
  return std::string(b.begin(), b.end());
}

uint32_t readU32(std::span<const uint8_t> b) {
  return util::WireReader(b).HostU32();
}

// The error number an NLMSG_ERROR carries, negated back to positive; one
// too short to hold its code counts as malformed.
int errorCode(const Message& m) {
  util::WireReader c(m.body);
  int32_t code = c.HostI32();
  if (!c.ok()) return EINVAL;
  if (code == INT32_MIN) return EINVAL;  // has no positive counterpart
  return -code;
}

bool isDone(const Message& m) { return m.header.type == NLMSG_DONE; }
bool isError(const Message& m) { return m.header.type == NLMSG_ERROR; }

}  // namespace

std::string FormatLink(const LinkAttrs& link) {
  std::string hw;
  for (uint8_t b : link.hardwareAddr) {
    if (!hw.empty()) hw += ':';
    hw += util::StrFormat("%02x", b);
  }
  return util::StrFormat(
      "{Index:%d MTU:%u TxQLen:%u Name:%s HardwareAddr:%s Flags:0x%x "
      "OperState:%u MasterIndex:%d ParentIndex:%d}",
      link.index, link.mtu, link.txQLen, link.name.c_str(), hw.c_str(),
      link.flags, link.operState, link.masterIndex, link.parentIndex);
}

util::Result<LinkUpdate> DecodeLink(std::span<const uint8_t> body) {
  LinkUpdate u;
  util::WireReader c(body);
  u.ifInfo.family = c.U8();
  c.Skip(IFI_PAD_LEN);
  u.ifInfo.type = c.HostU16();
  u.ifInfo.index = c.HostI32();
  u.ifInfo.flags = c.HostU32();
  u.ifInfo.change = c.HostU32();
  if (!c.ok()) return invalid();
  std::optional<std::vector<Attr>> attrs =
      splitAttrs(body.subspan(IFINFOMSG_LEN));
  if (!attrs) return invalid();

  LinkAttrs& l = u.attrs;
  l.index = u.ifInfo.index;
  l.flags = u.ifInfo.flags;
  for (const Attr& a : *attrs) {
    if (!sizeOk(LINK_ATTR_SIZES, a)) return invalid();
    switch (a.type) {
      case IFLA_IFNAME:
        l.name = withoutFinalNul(a.data);
        break;
      case IFLA_ADDRESS:
        l.hardwareAddr.assign(a.data.begin(), a.data.end());
        break;
      case IFLA_MTU:
        l.mtu = readU32(a.data);
        break;
      case IFLA_TXQLEN:
        l.txQLen = readU32(a.data);
        break;
      case IFLA_OPERSTATE:
        l.operState = a.data[0];
        break;
      case IFLA_MASTER:
        l.masterIndex = static_cast<int32_t>(readU32(a.data));
        break;
      case IFLA_LINK:
        l.parentIndex = static_cast<int32_t>(readU32(a.data));
        break;
      default:
        break;  // newer kernels add attributes
    }
  }
  return u;
}

util::Result<Addr> DecodeAddr(std::span<const uint8_t> body) {
  Addr out;
  util::WireReader c(body);
  out.family = c.U8();
  uint8_t prefixLen = c.U8();
  // The header has room for the low 8 flag bits only; IFA_FLAGS, when
  // present, carries all of them and takes their place.
  out.flags = c.U8();
  out.scope = c.U8();
  out.linkIndex = c.HostU32();
  if (!c.ok()) return invalid();
  std::optional<std::vector<Attr>> attrs =
      splitAttrs(body.subspan(IFADDRMSG_LEN));
  if (!attrs) return invalid();

  std::optional<std::span<const uint8_t>> address, local;
  for (const Attr& a : *attrs) {
    if (!sizeOk(ADDR_ATTR_SIZES, a)) return invalid();
    switch (a.type) {
      case IFA_ADDRESS:
        address = a.data;
        break;
      case IFA_LOCAL:
        local = a.data;
        break;
      case IFA_LABEL:
        out.label = withoutFinalNul(a.data);
        break;
      case IFA_BROADCAST:
        out.broadcast.assign(a.data.begin(), a.data.end());
        break;
      case IFA_CACHEINFO: {
        util::WireReader ci(a.data);
        out.preferredLft = ci.HostU32();
        out.validLft = ci.HostU32();
        break;
      }
      case IFA_FLAGS:
        out.flags = readU32(a.data);
        break;
      default:
        break;
    }
  }

  auto net = [](std::span<const uint8_t> ip, int len) {
    return IPNet{std::vector<uint8_t>(ip.begin(), ip.end()), len};
  };
  // On point-to-point links IFA_ADDRESS is the peer and IFA_LOCAL our end;
  // elsewhere IPv4 sends both equal and IPv6 only IFA_ADDRESS.
  bool sameV4 = local && address && out.family == FAMILY_INET &&
                std::equal(local->begin(), local->end(), address->begin(),
                           address->end());
  if (!local || sameV4) {
    if (address) out.ipnet = net(*address, prefixLen);
  } else {
    out.ipnet = net(*local, static_cast<int>(local->size() * BITS_PER_BYTE));
    if (address) out.peer = net(*address, prefixLen);
  }
  return out;
}

util::Result<std::vector<Message>> SplitDatagram(
    std::span<const uint8_t> data) {
  if (data.size() < NLMSG_HEADER_LEN) {
    return util::Status::Error("Got short response from netlink");
  }
  std::vector<Message> out;
  util::WireReader c(data);
  while (c.remaining() > 0) {
    size_t room = c.remaining();
    Message m;
    m.header.len = c.HostU32();
    m.header.type = c.HostU16();
    m.header.flags = c.HostU16();
    m.header.seq = c.HostU32();
    m.header.pid = c.HostU32();
    if (!c.ok() || m.header.len < NLMSG_HEADER_LEN || m.header.len > room) {
      return invalid();
    }
    std::span<const uint8_t> body = c.Bytes(m.header.len - NLMSG_HEADER_LEN);
    m.body.assign(body.begin(), body.end());
    c.Skip(std::min(align(m.header.len), room) - m.header.len);
    out.push_back(std::move(m));
  }
  return out;
}

util::Result<std::vector<uint8_t>> EncodeLinkByName(std::string_view name,
                                                    uint32_t seq) {
  // The name and its NUL must fit one attribute.
  if (name.size() > NLA_MAX_LEN - NLA_HEADER_LEN - 1) {
    return util::ErrnoError(ERANGE);
  }
  util::WireWriter w;
  writeHeader(&w, RTM_GETLINK, FLAGS_LINK_BY_NAME, seq);
  w.Zeros(IFINFOMSG_LEN);
  writeU32Attr(&w, IFLA_EXT_MASK, EXT_MASK_VALUE);
  std::vector<uint8_t> ifname(name.begin(), name.end());
  ifname.push_back(0);
  writeAttr(&w, IFLA_IFNAME, ifname);
  return finish(&w);
}

std::vector<uint8_t> EncodeLinkDump(uint32_t seq) {
  util::WireWriter w;
  writeHeader(&w, RTM_GETLINK, FLAGS_DUMP, seq);
  w.Zeros(IFINFOMSG_LEN);
  writeU32Attr(&w, IFLA_EXT_MASK, EXT_MASK_VALUE);
  return finish(&w);
}

std::vector<uint8_t> EncodeAddrDump(uint8_t family, uint32_t seq) {
  util::WireWriter w;
  writeHeader(&w, RTM_GETADDR, FLAGS_DUMP, seq);
  // The kernel reads only the family byte, and accepts the longer
  // interface-info header in place of the address header.
  w.U8(family);
  w.Zeros(IFINFOMSG_LEN - 1);
  return finish(&w);
}

Reply Collect(const ReceiveFunc& receive, uint32_t seq, uint32_t ownPid,
              uint16_t awaitType) {
  Reply reply;
  for (;;) {
    util::Result<Datagram> d = receive();
    if (!d.ok()) {
      reply.status = d.status();
      return reply;
    }
    util::Result<std::vector<Message>> msgs = SplitDatagram(d->bytes);
    if (!msgs.ok()) {
      reply.status = msgs.status();
      return reply;
    }
    if (d->senderPid != 0) {
      reply.status =
          util::Errorf("Wrong sender portid %u, expected %d", d->senderPid, 0);
      return reply;
    }
    for (Message& m : *msgs) {
      if (m.header.seq != seq) {
        reply.status =
            util::Errorf("Wrong Seq nr %u, expected %u", m.header.seq, seq);
        return reply;
      }
      if (m.header.pid != ownPid) continue;
      if (isDone(m)) return reply;
      if (isError(m)) {
        int err = errorCode(m);
        if (err != 0) reply.status = util::ErrnoError(err);
        return reply;
      }
      if (awaitType != 0 && m.header.type != awaitType) continue;
      bool multi = (m.header.flags & NLM_F_MULTI) != 0;
      reply.messages.push_back(std::move(m));
      if (!multi) return reply;
    }
  }
}

bool HandleLinkDatagram(std::span<const uint8_t> data, uint32_t senderPid,
                        const std::function<bool(LinkUpdate)>& deliver) {
  util::Result<std::vector<Message>> msgs = SplitDatagram(data);
  if (!msgs.ok()) return false;
  if (senderPid != 0) return true;
  for (const Message& m : *msgs) {
    if (isDone(m)) continue;
    if (isError(m)) {
      if (errorCode(m) != 0) return false;
      continue;
    }
    util::Result<LinkUpdate> u = DecodeLink(m.body);
    if (!u.ok()) return false;
    u->header = m.header;
    if (!deliver(std::move(*u))) return false;
  }
  return true;
}

bool HandleAddrDatagram(std::span<const uint8_t> data, uint32_t senderPid,
                        const std::function<bool(AddrUpdate)>& deliver) {
  util::Result<std::vector<Message>> msgs = SplitDatagram(data);
  if (!msgs.ok()) return false;
  if (senderPid != 0) return true;
  for (const Message& m : *msgs) {
    if (m.header.type != RTM_NEWADDR && m.header.type != RTM_DELADDR) continue;
    util::Result<Addr> a = DecodeAddr(m.body);
    if (!a.ok()) continue;
    AddrUpdate u;
    u.ipnet = std::move(a->ipnet);
    u.linkIndex = a->linkIndex;
    u.newAddr = m.header.type == RTM_NEWADDR;
    u.flags = a->flags;
    u.scope = a->scope;
    u.preferredLft = a->preferredLft;
    u.validLft = a->validLft;
    if (!deliver(std::move(u))) return false;
  }
  return true;
}

}  // namespace rtnl
