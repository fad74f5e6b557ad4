// The byte formats the simulated gateway speaks on TCP, written from the
// protocol descriptions (HSFZ, ISO 13400-2) independently of the agent's
// own codec so that a mistake there is not mirrored here.
//
//   HSFZ frame:   length (4, bytes after the header) | control word (2) | payload
//   DoIP header:  version (1) | ~version (1) | payload type (2) | length (4) | payload
//
// All multi-byte fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace enetsim::wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t HSFZHeaderBytes = 6;
inline constexpr std::size_t DoIPHeaderBytes = 8;
// Largest payload the gateway takes; a longer frame is refused (HSFZ 0x0044,
// DoIP generic NACK 0x02) and the connection closed.
inline constexpr std::uint32_t MaxPayloadBytes = 4096;

// HSFZ control words.
inline constexpr std::uint16_t HSFZDiagnostic = 0x0001;
inline constexpr std::uint16_t HSFZAck = 0x0002;
inline constexpr std::uint16_t HSFZTerminal15 = 0x0010;
inline constexpr std::uint16_t HSFZAliveCheck = 0x0012;
inline constexpr std::uint16_t HSFZAliveCheckResponse = 0x0013;
// Gateway errors (0x0040 and above: "the request is refused").
inline constexpr std::uint16_t HSFZIncorrectControlWord = 0x0041;
inline constexpr std::uint16_t HSFZIncorrectFormat = 0x0042;
inline constexpr std::uint16_t HSFZIncorrectDestination = 0x0043;
inline constexpr std::uint16_t HSFZMessageTooLarge = 0x0044;

// DoIP payload types.
inline constexpr std::uint16_t DoIPGenericNack = 0x0000;
inline constexpr std::uint16_t DoIPRoutingActivationRequest = 0x0005;
inline constexpr std::uint16_t DoIPRoutingActivationResponse = 0x0006;
inline constexpr std::uint16_t DoIPAliveCheckRequest = 0x0007;
inline constexpr std::uint16_t DoIPAliveCheckResponse = 0x0008;
inline constexpr std::uint16_t DoIPDiagnosticMessage = 0x8001;
inline constexpr std::uint16_t DoIPDiagnosticAck = 0x8002;
inline constexpr std::uint16_t DoIPDiagnosticNack = 0x8003;

// Generic header NACK codes (ISO 13400-2).
inline constexpr std::uint8_t DoIPNackIncorrectPattern = 0x00;  // the socket is closed
inline constexpr std::uint8_t DoIPNackUnknownPayloadType = 0x01;
inline constexpr std::uint8_t DoIPNackMessageTooLarge = 0x02;
inline constexpr std::uint8_t DoIPNackInvalidPayloadLength = 0x04;  // the socket is closed
// Diagnostic message NACK codes.
inline constexpr std::uint8_t DoIPDiagInvalidSourceAddress = 0x02;  // the socket is closed
inline constexpr std::uint8_t DoIPDiagUnknownTargetAddress = 0x03;
// Routing activation response codes.
inline constexpr std::uint8_t DoIPActivationDifferentSource = 0x02;
inline constexpr std::uint8_t DoIPActivationUnsupportedType = 0x06;
inline constexpr std::uint8_t DoIPActivationSuccess = 0x10;
inline constexpr std::uint8_t DoIPActivationConfirmationRequired = 0x11;

// UDS.
inline constexpr std::uint8_t UDSNegative = 0x7F;
inline constexpr std::uint8_t UDSPositiveOffset = 0x40;
inline constexpr std::uint8_t UDSReadDataByIdentifier = 0x22;
inline constexpr std::uint8_t UDSTesterPresent = 0x3E;
inline constexpr std::uint8_t OBDCurrentData = 0x01;
inline constexpr std::uint8_t NRCServiceNotSupported = 0x11;
inline constexpr std::uint8_t NRCIncorrectLength = 0x13;
inline constexpr std::uint8_t NRCRequestOutOfRange = 0x31;
inline constexpr std::uint8_t NRCResponsePending = 0x78;

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at);
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at);
void put16(Bytes& out, std::uint16_t v);
void put32(Bytes& out, std::uint32_t v);

Bytes hsfzFrame(std::uint16_t control, std::span<const std::uint8_t> payload);
Bytes doipFrame(std::uint8_t version, std::uint16_t type, std::span<const std::uint8_t> payload);

// Upper-case hexadecimal text, two digits a byte, no separators.
std::string hex(std::span<const std::uint8_t> bytes);
// Hexadecimal digits (either case; blanks between pairs allowed) to bytes;
// nullopt for anything else or an odd number of digits.
std::optional<Bytes> parseHex(std::string_view text);

}  // namespace enetsim::wire
