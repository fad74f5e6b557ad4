/*
 * Answers UDP identification requests; the HSFZ and DoIP subclasses supply the name, the test for
 * a request and the bytes of an answer. start() opens two sockets and arms waitReadable(), which
 * calls receiveAll() when data arrives; that drains the socket and passes each datagram to
 * serve(). serve() picks the answers by the configured fault, and sendFrom() sends them with the
 * interface index and local address taken from the request. After start() everything runs inside
 * handlers of the io_context.
 */
#include "identification.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "enet/doip.h"
#include "enet/vehicle_transport.h"

namespace enetsim {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t ReceiveBytes = 2048;

std::string endpointText(const udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// Gives an empty name for index 0 or an interface that has gone, so the event is still written.
std::string interfaceName(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (ifindex > 0 && ::if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr) return name;
  return "";
}

}  // namespace

// second_ is copied from vehicle_, which works because the header declares vehicle_ first. Its
// last EID byte and last MAC digit are then changed: an EID ending in 5E ends in 5F, a MAC ending
// in 0 ends in 1, and any other MAC ends in 0. An empty EID or MAC stays empty.
IdentificationService::IdentificationService(asio::io_context& io, EventLog& log, Vehicle vehicle,
                                             Behaviour behaviour, asio::ip::address_v4 bindAddress,
                                             std::uint16_t port)
    : log_(log),
      vehicle_(std::move(vehicle)),
      second_(vehicle_),
      behaviour_(std::move(behaviour)),
      bindAddress_(bindAddress),
      port_(port),
      socket_(io),
      otherPort_(io) {
  second_.vin = behaviour_.secondVin;
  if (!second_.eid.empty()) second_.eid.back() ^= 0x01;
  if (!second_.mac.empty()) second_.mac.back() = second_.mac.back() == '0' ? '1' : '0';
}

// Each step runs only while ec is clear, so the first failure skips the rest and supplies the
// message.
std::optional<std::string> IdentificationService::start() {
  boost::system::error_code ec;
  socket_.open(udp::v4(), ec);
  if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket_.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) {
    const int on = 1;
    // Makes the kernel attach the arrival interface and local address to each datagram;
    // receiveAll() reads them so that the answer can leave the same way.
    if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (!ec) socket_.bind(udp::endpoint(bindAddress_, port_), ec);
  // Port 0 lets the kernel choose, so the real port is read back for port(). After a failed bind
  // the requested port stays for the message.
  if (!ec) port_ = socket_.local_endpoint().port();
  // receiveAll() loops until recvmsg() fails; on a blocking socket it would hang the io_context
  // once the queue was empty.
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) otherPort_.open(udp::v4(), ec);
  if (!ec) otherPort_.bind(udp::endpoint(bindAddress_, 0), ec);
  if (ec) return std::string(name()) + " on " + bindAddress_.to_string() + ":" + std::to_string(port_) + ": " +
                 ec.message();
  waitReadable();
  return std::nullopt;
}

void IdentificationService::waitReadable() {
  // Only readiness is awaited, because the control data needs recvmsg(). Destroying the socket
  // completes the wait with an error, so the check of ec must come before any use of this.
  socket_.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;
    receiveAll();
    waitReadable();
  });
}

void IdentificationService::receiveAll() {
  std::uint8_t buffer[ReceiveBytes];
  for (;;) {
    sockaddr_in from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buffer, sizeof buffer};
    // Built anew for each datagram, since recvmsg() overwrites the name and control lengths with
    // what it delivered.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
    if (n < 0) return;  // drained (EAGAIN) or failed: wait for the next datagram
    int ifindex = 0;
    std::uint32_t local = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = info.ipi_ifindex;
        // Stays in network byte order all the way to sendFrom(), unlike the source address below,
        // which is converted for asio.
        local = info.ipi_spec_dst.s_addr;
      }
    }
    const udp::endpoint source(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    // The span points into buffer, so serve() must be done with it before the next recvmsg(). An
    // empty datagram (n is 0) is passed on too.
    serve(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), source, ifindex, local);
  }
}

void IdentificationService::serve(std::span<const std::uint8_t> datagram, const udp::endpoint& from, int ifindex,
                                  std::uint32_t localAddress) {
  const std::string protocol(name());
  if (!isRequest(datagram)) {
    log_.write("ignored", {{"protocol", protocol},
                           {"from", endpointText(from)},
                           {"bytes", static_cast<std::int64_t>(datagram.size())}});
    return;
  }
  log_.write("request", {{"protocol", protocol},
                         {"from", endpointText(from)},
                         {"interface", interfaceName(ifindex)},
                         {"ms", monotonicMs()}});

  std::vector<std::vector<std::uint8_t>> out;
  int fd = socket_.native_handle();
  // The fault applies per protocol; a service it is not set for answers as if there were none.
  const bool faulty = name() == "HSFZ" ? behaviour_.faultHSFZ : behaviour_.faultDoIP;
  const Fault fault = faulty ? behaviour_.fault : Fault::None;
  switch (fault) {
    case Fault::Silent:
      break;
    case Fault::None:
      out.push_back(answer(vehicle_));
      break;
    case Fault::Malformed:
      out.push_back(malformed(vehicle_));
      break;
    case Fault::WrongPort:
      out.push_back(answer(vehicle_));
      fd = otherPort_.native_handle();
      break;
    case Fault::SecondVehicle:
      out.push_back(answer(vehicle_));
      out.push_back(answer(second_));
      break;
    case Fault::Flood:
      for (int i = 0; i < behaviour_.floodCount; ++i) out.push_back(answer(vehicle_));
      break;
  }
  for (const auto& d : out) sendFrom(fd, d, from, ifindex, localAddress);
  // Written even when nothing was sent: a silent fault or a flood count of 0 gives "datagrams" 0.
  log_.write("answer", {{"protocol", protocol},
                        {"to", endpointText(from)},
                        {"datagrams", static_cast<std::int64_t>(out.size())},
                        {"fault", std::string(faultName(fault))}});
}

void IdentificationService::sendFrom(int fd, std::span<const std::uint8_t> datagram, const udp::endpoint& to,
                                     int ifindex, std::uint32_t localAddress) {
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(to.port());
  dest.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &dest;
  msg.msg_namelen = sizeof dest;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (ifindex > 0) {
    // Out through the link the request came in on, from that link's address.
    msg.msg_control = control;
    // CMSG_FIRSTHDR() returns null unless the control length is already set.
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // CMSG_LEN() leaves out the trailing padding that CMSG_SPACE() reserved in the buffer.
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = ifindex;
    info.ipi_spec_dst.s_addr = localAddress;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // A full send buffer drops the datagram, as a real network may.
  (void)::sendmsg(fd, &msg, MSG_DONTWAIT);
}

// The frame must fill the datagram exactly, so trailing bytes make it no request.
bool HSFZIdentificationService::isRequest(std::span<const std::uint8_t> datagram) const {
  enet::HSFZFrame frame;
  return enet::DecodeHSFZFrame(datagram, 0, frame) == enet::FrameStatus::Complete &&
         frame.Size == datagram.size() && frame.Control == enet::HSFZControlIdentification;
}

bool DoIPIdentificationService::isRequest(std::span<const std::uint8_t> datagram) const {
  enet::DoIPFrame frame;
  return enet::DecodeDoIPFrame(datagram, 0, frame) == enet::FrameStatus::Complete &&
         frame.Size == datagram.size() &&
         frame.Header.PayloadType == enet::DoIPVehicleIdentificationRequest;
}

}  // namespace enetsim
