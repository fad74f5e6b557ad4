// The gateway's identification services: HSFZ on UDP 6811 and DoIP on UDP
// 13400. Each answers an identification request from the interface it arrived
// on (so one simulator in a namespace with several links answers on each link
// with the same gateway address), following the configured fault.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "events.h"
#include "service.h"
#include "vehicle.h"

namespace enetsim {

class IdentificationService : public Service {
 public:
  IdentificationService(boost::asio::io_context& io, EventLog& log, Vehicle vehicle, Behaviour behaviour,
                        boost::asio::ip::address_v4 bindAddress, std::uint16_t port);

  std::optional<std::string> start() override;
  std::uint16_t port() const { return port_; }

 protected:
  // Whether the datagram is this protocol's identification request.
  virtual bool isRequest(std::span<const std::uint8_t> datagram) const = 0;
  virtual std::vector<std::uint8_t> answer(const Vehicle& v) const = 0;
  virtual std::vector<std::uint8_t> malformed(const Vehicle& v) const = 0;

 private:
  void waitReadable();
  void receiveAll();
  void serve(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from,
             int ifindex, std::uint32_t localAddress);
  void sendFrom(int fd, std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& to,
                int ifindex, std::uint32_t localAddress);

  EventLog& log_;
  Vehicle vehicle_;
  Vehicle second_;
  Behaviour behaviour_;
  boost::asio::ip::address_v4 bindAddress_;
  std::uint16_t port_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::socket otherPort_;  // the source of wrong-port answers
};

class HSFZIdentificationService final : public IdentificationService {
 public:
  using IdentificationService::IdentificationService;
  std::string_view name() const override { return "HSFZ"; }

 protected:
  bool isRequest(std::span<const std::uint8_t> datagram) const override;
  std::vector<std::uint8_t> answer(const Vehicle& v) const override { return hsfzAnswer(v); }
  std::vector<std::uint8_t> malformed(const Vehicle& v) const override { return hsfzMalformed(v); }
};

class DoIPIdentificationService final : public IdentificationService {
 public:
  using IdentificationService::IdentificationService;
  std::string_view name() const override { return "DOIP"; }

 protected:
  bool isRequest(std::span<const std::uint8_t> datagram) const override;
  std::vector<std::uint8_t> answer(const Vehicle& v) const override { return doipAnswer(v); }
  std::vector<std::uint8_t> malformed(const Vehicle& v) const override { return doipMalformed(v); }
};

}  // namespace enetsim
