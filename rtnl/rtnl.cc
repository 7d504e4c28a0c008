// SPDX-License-Identifier: MIT
#include "rtnl/rtnl.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "util/strfmt.h"

namespace rtnl {
namespace {

// Group g is bit g-1 of a bind mask.
constexpr uint32_t groupBit(unsigned group) { return 1u << (group - 1); }
constexpr uint32_t NO_GROUPS = 0;
constexpr uint32_t LINK_GROUPS = groupBit(RTNLGRP_LINK);
constexpr uint32_t ADDR_GROUPS =
    groupBit(RTNLGRP_IPV4_IFADDR) | groupBit(RTNLGRP_IPV6_IFADDR);
// The asserts check the shift by g-1. The address groups are numbers 5 and 9, so their bits are
// 0x10 and 0x100, together 0x110.
static_assert(LINK_GROUPS == 0x1);
static_assert(ADDR_GROUPS == 0x110);
constexpr uint16_t AWAIT_ANY = 0;

// Shared by every request of the process, so concurrent requests never
// share a sequence number; the first request carries 1.
std::atomic<uint32_t> lastSeq{0};
// fetch_add returns the value before the addition, hence the extra 1. After 2^32 requests the
// unsigned counter wraps round to 0.
uint32_t nextSeq() { return lastSeq.fetch_add(1) + 1; }

// A bound NETLINK_ROUTE socket, closed with its owner.
class NetlinkSocket {
 public:
  static util::Result<NetlinkSocket> Open(uint32_t groups) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return util::ErrnoError(errno);
    // Takes ownership at once, so the error returns below close the descriptor. Their status is
    // built from errno before that close runs.
    NetlinkSocket s(fd);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return util::ErrnoError(errno);
    }
    socklen_t len = sizeof sa;
    // The bind left nl_pid at 0, which asks the kernel to choose a port. It has to be read back
    // because Collect matches replies against it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return util::ErrnoError(errno);
    }
    s.pid = sa.nl_pid;
    return s;
  }

  // The source is left with -1, which its destructor skips. Without that, the descriptor would be
  // closed when the moved-from socket goes, while the new owner still uses it.
  NetlinkSocket(NetlinkSocket&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        pid(other.pid),
        buffer(std::move(other.buffer)) {}
  NetlinkSocket& operator=(NetlinkSocket&&) = delete;
  NetlinkSocket(const NetlinkSocket&) = delete;
  ~NetlinkSocket() {
    if (fd >= 0) ::close(fd);
  }

  uint32_t Pid() const { return pid; }

  util::Status Send(const std::vector<uint8_t>& msg) {
    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n = ::sendto(fd, msg.data(), msg.size(), 0,
                         reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n < 0) return util::ErrnoError(errno);
    if (static_cast<size_t>(n) != msg.size()) return util::ErrnoError(EIO);
    return util::Status();
  }

  // The datagram's bytes live in the socket's own buffer until the next
  // receive. The buffer is made once and never cleared: the kernel's count of
  // written bytes bounds what is read of it.
  util::Result<Datagram> Receive() {
    if (!buffer) buffer.reset(new uint8_t[RECEIVE_BUFFER_LEN]);
    sockaddr_nl from{};
    iovec iov{buffer.get(), RECEIVE_BUFFER_LEN};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 0) return util::ErrnoError(errno);
    // A cut datagram would lose messages without a trace. It reads as
    // EINVAL but carries no error number, so that it is never taken for the
    // kernel's EINVAL refusal of a request.
    if ((mh.msg_flags & MSG_TRUNC) != 0) {
      return util::Status::Error(util::ErrnoError(EINVAL).message());
    }
    // The flags argument of recvmsg is 0, so n is the number of bytes copied and cannot exceed the
    // buffer.
    return Datagram{{buffer.get(), static_cast<size_t>(n)}, from.nl_pid};
  }

 private:
  explicit NetlinkSocket(int fd) : fd(fd) {}

  int fd;
  uint32_t pid = 0;
  std::unique_ptr<uint8_t[]> buffer;
};

Reply request(const std::vector<uint8_t>& msg, uint32_t seq,
              uint16_t awaitType) {
  Reply reply;
  // A fresh socket for each request gives it a port of its own, so answers to concurrent requests
  // arrive on different sockets. The socket and its buffer end with this call, so the messages in
  // the reply must not point into that buffer.
  util::Result<NetlinkSocket> s = NetlinkSocket::Open(NO_GROUPS);
  if (!s.ok()) {
    reply.status = s.status();
    return reply;
  }
  reply.status = s->Send(msg);
  if (!reply.status.ok()) return reply;
  return Collect([&] { return s->Receive(); }, seq, s->Pid(), awaitType);
}

// For kernels that cannot look a link up by name: every link, filtered here.
util::Result<LinkAttrs> linkByNameDump(std::string_view name) {
  uint32_t seq = nextSeq();
  Reply r = request(EncodeLinkDump(seq), seq, RTM_NEWLINK);
  if (!r.status.ok()) return r.status;
  std::optional<LinkAttrs> found;
  for (const Message& m : r.messages) {
    util::Result<LinkUpdate> u = DecodeLink(m.body);
    // The loop also runs on after a match, so one undecodable link fails the lookup even when the
    // name was found earlier.
    if (!u.ok()) return u.status();
    if (!found && u->attrs.name == name) found = std::move(u->attrs);
  }
  if (!found) {
    // A string_view need not end in NUL, which %s requires, hence the copy.
    return util::Errorf("Link %s not found", std::string(name).c_str());
  }
  return *std::move(found);
}

template <typename T>
using HandleFunc = bool (*)(std::span<const uint8_t>, uint32_t,
                            const std::function<bool(T)>&);

template <typename T>
util::Status subscribe(uint32_t groups, std::shared_ptr<chan::Chan<T>> queue,
                       HandleFunc<T> handle) {
  // Opened on the caller's thread, so a failure to subscribe is returned directly. On success the
  // groups are already joined, and changes made after the return are queued on the socket even if
  // the thread has not started yet.
  util::Result<NetlinkSocket> s = NetlinkSocket::Open(groups);
  if (!s.ok()) return s.status();
  std::thread([sock = std::move(*s), queue = std::move(queue),
               handle]() mutable {
    // A false from Send goes through the handler and ends the loop below. The captured reference
    // to queue stays valid because deliver lives inside the thread's own function.
    std::function<bool(T)> deliver = [&](T u) {
      return queue->Send(std::move(u));
    };
    for (;;) {
      util::Result<Datagram> d = sock.Receive();
      if (!d.ok() || !handle(d->bytes, d->senderPid, deliver)) break;
    }
    // Reached after a receive error as well as after a handler's stop, so the reader learns of the
    // end either way.
    queue->Close();
  }).detach();
  return util::Status();
}

}  // namespace

util::Result<LinkAttrs> LinkByName(std::string_view name) {
  uint32_t seq = nextSeq();
  util::Result<std::vector<uint8_t>> msg = EncodeLinkByName(name, seq);
  if (!msg.ok()) return msg.status();
  Reply r = request(*msg, seq, AWAIT_ANY);
  // Both number checks must come before the general status check, which would return these errors
  // unchanged. EINVAL is taken as a kernel that cannot search by name.
  if (r.status.errorNumber() == ENODEV) {
    return util::Status::Error("Link not found");
  }
  if (r.status.errorNumber() == EINVAL) return linkByNameDump(name);
  if (!r.status.ok()) return r.status;
  // A bare ack ends the exchange successfully with no messages, so an empty reply has to be caught
  // before messages[0] is read.
  if (r.messages.empty()) return util::Status::Error("Link not found");
  if (r.messages.size() > 1) {
    return util::Status::Error("More than one link found");
  }
  util::Result<LinkUpdate> u = DecodeLink(r.messages[0].body);
  if (!u.ok()) return u.status();
  return std::move(u->attrs);
}

util::Result<std::vector<Addr>> AddrList(int32_t linkIndex, uint8_t family) {
  uint32_t seq = nextSeq();
  Reply r = request(EncodeAddrDump(family, seq), seq, RTM_NEWADDR);
  if (!r.status.ok()) return r.status;
  std::vector<Addr> out;
  for (const Message& m : r.messages) {
    util::Result<Addr> a = DecodeAddr(m.body);
    if (!a.ok()) return a.status();
    // The request names a family but no link, so the dump covers other links too and the selection
    // happens here. Family 0 accepts addresses of either kind.
    if (a->linkIndex != static_cast<uint32_t>(linkIndex)) continue;
    if (family != 0 && a->family != family) continue;
    out.push_back(std::move(*a));
  }
  return out;
}

util::Status LinkSubscribe(std::shared_ptr<chan::Chan<LinkUpdate>> queue) {
  return subscribe<LinkUpdate>(LINK_GROUPS, std::move(queue),
                               &HandleLinkDatagram);
}

util::Status AddrSubscribe(std::shared_ptr<chan::Chan<AddrUpdate>> queue) {
  // The handler decides how long the subscription lasts: this one passes over kernel errors and
  // undecodable messages, where the link handler stops and the queue is closed.
  return subscribe<AddrUpdate>(ADDR_GROUPS, std::move(queue),
                               &HandleAddrDatagram);
}

}  // namespace rtnl
