#include "queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <cerrno>
#include <cstring>

namespace linkemu {

namespace {

// Enough of each packet for the IPv6 header and the transport ports.
constexpr int CopiedBytes = 128;
// Room for many packets' notices before the kernel has to drop any: each is a
// few hundred bytes, and a burst arrives while verdicts go out.
constexpr int ReceiveBufferBytes = 8 << 20;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Received {
  const std::function<void(const QueuedPacket&)>* onPacket;
  std::optional<Direction> direction;
};

int onMessage(const nlmsghdr* message, void* data) {
  auto* received = static_cast<Received*>(data);
  nlattr* attributes[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) return MNL_CB_OK;
  const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
  QueuedPacket packet;
  packet.id = ntohl(header->packet_id);
  // The rule queues from prerouting (arriving) and postrouting (leaving) only.
  packet.direction = received->direction ? *received->direction
                     : header->hook == NF_INET_PRE_ROUTING ? Direction::In
                                                           : Direction::Out;
  if (attributes[NFQA_PAYLOAD]) {
    packet.data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD]));
    packet.length = mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]);
  }
  (*received->onPacket)(packet);
  return MNL_CB_OK;
}

}  // namespace

PacketQueue::~PacketQueue() {
  if (socket_) mnl_socket_close(socket_);
}

int PacketQueue::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

std::string PacketQueue::open(std::uint16_t number, std::uint32_t maxLength) {
  number_ = number;
  buffer_.assign(MNL_SOCKET_BUFFER_SIZE + CopiedBytes + 1024, 0);
  socket_ = mnl_socket_open(NETLINK_NETFILTER);
  if (!socket_) return systemError("netlink socket");
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) return systemError("netlink bind");
  portId_ = mnl_socket_get_portid(socket_);
  if (auto err = configure(false, 0); !err.empty()) return err;
  if (auto err = configure(true, maxLength); !err.empty()) return err;
  // A notice the socket has no room for makes the kernel drop that packet
  // (a tail drop); the socket itself must not turn into an error for it.
  int on = 1;
  mnl_socket_setsockopt(socket_, NETLINK_NO_ENOBUFS, &on, sizeof on);
  int size = ReceiveBufferBytes;
  if (setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
    setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int flags = fcntl(fd(), F_GETFL);
  if (flags < 0 || fcntl(fd(), F_SETFL, flags | O_NONBLOCK) < 0) return systemError("netlink non-blocking");
  return "";
}

// Sends one configuration message and waits for the kernel's answer to it.
std::string PacketQueue::configure(bool withParameters, std::uint32_t maxLength) {
  nlmsghdr* message = nfq_nlmsg_put(buffer_.data(), NFQNL_MSG_CONFIG, number_);
  if (!withParameters) {
    nfq_nlmsg_cfg_put_cmd(message, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
  } else {
    nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, CopiedBytes);
    nfq_nlmsg_cfg_put_qmaxlen(message, maxLength);
    // Without NFQA_CFG_F_GSO the kernel splits large offloaded packets into
    // the segments a real link would carry, so loss and order act on those.
    mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(0));
    mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN));
  }
  message->nlmsg_flags |= NLM_F_ACK;
  const unsigned sequence = withParameters ? 2 : 1;
  message->nlmsg_seq = sequence;
  if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) return systemError("queue configuration");
  const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
  if (n < 0) return systemError("queue configuration answer");
  if (mnl_cb_run(buffer_.data(), static_cast<std::size_t>(n), sequence, portId_, nullptr, nullptr) < 0) {
    return systemError(withParameters ? "queue parameters" : "queue bind");
  }
  return "";
}

std::string PacketQueue::receive(const std::function<void(const QueuedPacket&)>& onPacket) {
  Received received{&onPacket, direction_};
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return "";
      if (errno == EINTR || errno == ENOBUFS) continue;
      return systemError("queue receive");
    }
    if (mnl_cb_run(buffer_.data(), static_cast<std::size_t>(n), 0, portId_, onMessage, &received) < 0) {
      return systemError("queue message");
    }
  }
}

std::string PacketQueue::verdict(std::uint32_t id, bool accept, bool batch) {
  char buffer[256];
  nlmsghdr* message = nfq_nlmsg_put(buffer, batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, number_);
  nfq_nlmsg_verdict_put(message, static_cast<int>(id), accept ? NF_ACCEPT : NF_DROP);
  for (;;) {
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) >= 0) return "";
    if (errno != EINTR) return systemError("verdict");
  }
}

}  // namespace linkemu
