// The netfilter queue that the nftables rule hands packets to: packets
// arrive here with an id and wait in the kernel until a verdict (accept or
// drop) names that id. Only the start of each packet (its headers) is copied
// to us; the packet itself stays in the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model.h"

struct mnl_socket;

namespace linkemu {

struct QueuedPacket {
  std::uint32_t id = 0;
  Direction direction = Direction::Out;
  const std::uint8_t* data = nullptr;  // the packet's first bytes, from its network header
  std::size_t length = 0;
};

class PacketQueue {
 public:
  PacketQueue() = default;
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Binds queue `number` of this network namespace; "" or why not (another
  // program holds the number: EBUSY). At most `maxLength` packets wait in the
  // kernel; further ones are dropped there, as a full router queue would.
  std::string open(std::uint16_t number, std::uint32_t maxLength);
  // Every packet of this queue travels in `direction`, whatever hook queued it.
  void setDirection(Direction direction) { direction_ = direction; }
  int fd() const;

  // Takes every packet waiting on the socket, without blocking, in arrival
  // order. "" or the error.
  std::string receive(const std::function<void(const QueuedPacket&)>& onPacket);

  std::string accept(std::uint32_t id) { return verdict(id, true, false); }
  std::string drop(std::uint32_t id) { return verdict(id, false, false); }
  // Accepts every packet still waiting in the kernel whose id is `id` or
  // before it, in the order they were queued.
  std::string acceptUpTo(std::uint32_t id) { return verdict(id, true, true); }

 private:
  std::string verdict(std::uint32_t id, bool accept, bool batch);
  std::string configure(bool withParameters, std::uint32_t maxLength);

  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint16_t number_ = 0;
  std::vector<char> buffer_;
  std::optional<Direction> direction_;
};

}  // namespace linkemu
