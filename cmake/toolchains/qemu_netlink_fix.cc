// SPDX-License-Identifier: MIT
// Preloaded into the target's programs under qemu-user where guest and host
// differ in byte order. qemu converts routing-netlink replies attribute by
// attribute, but its loop stops before a final attribute that is a bare
// header (the empty nests recent kernels end every link message with), so
// that one arrives in the host's order: its length then reads as 1024 and a
// careful decoder rightly refuses the whole message. This puts that one
// header into the guest's order, as a kernel of the target would have sent
// it; nothing else is touched.
#include <dlfcn.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

uint16_t swap16(uint16_t v) {
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// Where the attributes of a message of this type start, or 0 for a type
// whose attributes qemu does not convert.
size_t attrOffset(uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return NLMSG_LENGTH(sizeof(ifinfomsg));
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return NLMSG_LENGTH(sizeof(ifaddrmsg));
    default:
      return 0;
  }
}

void fixMessage(uint8_t* msg, size_t len) {
  nlmsghdr h;
  std::memcpy(&h, msg, sizeof h);
  size_t off = attrOffset(h.nlmsg_type);
  if (off == 0 || len < off) return;
  off = NLMSG_ALIGN(off);
  while (len >= off + sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, msg + off, sizeof a);
    if (len - off == sizeof(rtattr)) {
      a.rta_len = swap16(a.rta_len);
      a.rta_type = swap16(a.rta_type);
      std::memcpy(msg + off, &a, sizeof a);
      return;
    }
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len - off) return;
    off += RTA_ALIGN(a.rta_len);
  }
}

bool isRouteSocket(int fd) {
  int protocol = -1;
  socklen_t n = sizeof protocol;
  sockaddr_storage sa{};
  socklen_t salen = sizeof sa;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &salen) == 0 &&
         sa.ss_family == AF_NETLINK &&
         getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &n) == 0 &&
         protocol == NETLINK_ROUTE;
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* mh, int flags) {
  using recvmsgFunc = ssize_t (*)(int, msghdr*, int);
  static const recvmsgFunc real =
      reinterpret_cast<recvmsgFunc>(dlsym(RTLD_NEXT, "recvmsg"));
  ssize_t n = real(fd, mh, flags);
  if (n <= 0 || mh->msg_iovlen != 1 || !isRouteSocket(fd)) return n;
  auto* buf = static_cast<uint8_t*>(mh->msg_iov[0].iov_base);
  size_t len = std::min(static_cast<size_t>(n), mh->msg_iov[0].iov_len);
  for (size_t off = 0; len - off >= sizeof(nlmsghdr);) {
    nlmsghdr h;
    std::memcpy(&h, buf + off, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
    fixMessage(buf + off, h.nlmsg_len);
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (off > len) break;
  }
  return n;
}
