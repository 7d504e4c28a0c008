// SPDX-License-Identifier: MIT
// Routing-netlink messages as values: the records the client hands out, the
// request encodings, the link and address decoders, and the rules that turn a
// request's answer datagrams into collected messages or an error. Everything
// here is a pure function over bytes, so it runs without a kernel; any thread
// may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace rtnl {

// Framing sizes; the kernel's own structs are never laid over received bytes.
constexpr size_t NLMSG_HEADER_LEN = 16;
constexpr size_t IFINFOMSG_LEN = 16;
constexpr size_t IFADDRMSG_LEN = 8;
constexpr size_t NLA_HEADER_LEN = 4;
constexpr size_t NLMSGERR_CODE_LEN = 4;
// Answers and notifications are read into a buffer of this size.
constexpr size_t RECEIVE_BUFFER_LEN = 65536;

// The netlink message header, in host byte order as on the wire.
struct Header {
  uint32_t len = 0;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
};

// One message of a datagram: its header and the bytes behind it.
struct Message {
  Header header;
  std::vector<uint8_t> body;
};

// The interface-info header that starts a link message.
struct IfInfo {
  uint8_t family = 0;
  uint16_t type = 0;  // ARPHRD_*
  int32_t index = 0;
  uint32_t flags = 0;  // IFF_*
  uint32_t change = 0;
};

// A link's decoded attributes. Absent attributes stay zero or empty.
struct LinkAttrs {
  int32_t index = 0;
  uint32_t flags = 0;  // IFF_*; bit 0 is IFF_UP
  std::string name;
  uint32_t mtu = 0;
  uint32_t txQLen = 0;
  std::vector<uint8_t> hardwareAddr;
  uint8_t operState = 0;  // IF_OPER_*
  int32_t masterIndex = 0;
  int32_t parentIndex = 0;  // IFLA_LINK
};

// A readable rendering for error texts, "{Index:2 Name:eth0 ...}".
std::string FormatLink(const LinkAttrs& link);

// A link notification (RTM_NEWLINK or RTM_DELLINK).
struct LinkUpdate {
  Header header;
  IfInfo ifInfo;
  LinkAttrs attrs;
};

// An address with its prefix length; bits beyond the address's width mean
// the kernel sent an inconsistent length and are kept as given.
struct IPNet {
  std::vector<uint8_t> ip;
  int prefixLen = 0;
};

// One address entry, from a listing or a notification.
struct Addr {
  uint8_t family = 0;  // ifa_family
  uint32_t linkIndex = 0;
  IPNet ipnet;  // the local address for point-to-point links
  std::string label;
  uint32_t flags = 0;  // IFA_FLAGS, else the header's 8 bits (IFA_F_*)
  uint8_t scope = 0;
  IPNet peer;  // the other end of a point-to-point link
  std::vector<uint8_t> broadcast;
  uint32_t preferredLft = 0;  // seconds, 0 when absent
  uint32_t validLft = 0;
};

// An address notification: new for RTM_NEWADDR, not for RTM_DELADDR.
struct AddrUpdate {
  IPNet ipnet;
  uint32_t linkIndex = 0;
  bool newAddr = false;
  uint32_t flags = 0;  // as in Addr
  uint8_t scope = 0;
  uint32_t preferredLft = 0;
  uint32_t validLft = 0;
};

// Decodes the body of a link message: the interface-info header, then the
// attributes. Fails with EINVAL's text on a short header, a malformed
// attribute or an attribute of the wrong size.
util::Result<LinkUpdate> DecodeLink(std::span<const uint8_t> body);
// Decodes the body of an address message: the address header, then the
// attributes. Fails like DecodeLink.
util::Result<Addr> DecodeAddr(std::span<const uint8_t> body);

// Splits a datagram into its messages. Fails with "Got short response from
// netlink" under one header's length and with EINVAL's text when the messages'
// lengths do not tile the datagram.
util::Result<std::vector<Message>> SplitDatagram(std::span<const uint8_t> data);

// The requests. seq is the request's sequence number.
// Looks a link up by name; fails with ERANGE's text when the name does not fit
// in an attribute, as the kernel answers for any name too long.
util::Result<std::vector<uint8_t>> EncodeLinkByName(std::string_view name,
                                                    uint32_t seq);
// Dumps every link.
std::vector<uint8_t> EncodeLinkDump(uint32_t seq);
// Dumps the addresses of one family (0 for all).
std::vector<uint8_t> EncodeAddrDump(uint8_t family, uint32_t seq);

// One received datagram and the port id of its sender (0 for the kernel). The
// bytes belong to the receiver and hold only until its next receive.
struct Datagram {
  std::span<const uint8_t> bytes;
  uint32_t senderPid = 0;
};
using ReceiveFunc = std::function<util::Result<Datagram>()>;

// The outcome of one request. A kernel NLMSG_ERROR answer that failed it,
// and a failed system call, leave a system error whose errorNumber callers
// can test (ENODEV, EINVAL); a malformed answer fails with the text of
// EINVAL but no error number, as nothing in the system failed.
struct Reply {
  util::Status status;
  std::vector<Message> messages;
};

// Receives a request's answer datagram by datagram until the exchange ends,
// collecting the messages of type awaitType (of any type when 0). seq and
// ownPid are the request's sequence number and the socket's port id.
Reply Collect(const ReceiveFunc& receive, uint32_t seq, uint32_t ownPid,
              uint16_t awaitType);

// What a listener does with one notification datagram. deliver hands a record
// over and returns false when nobody will take it any more. Both return false
// when the listener must stop.
bool HandleLinkDatagram(std::span<const uint8_t> data, uint32_t senderPid,
                        const std::function<bool(LinkUpdate)>& deliver);
bool HandleAddrDatagram(std::span<const uint8_t> data, uint32_t senderPid,
                        const std::function<bool(AddrUpdate)>& deliver);

}  // namespace rtnl
