// The pcapng blocks and options the trace writes and rstrace reads, and the RTAC serial-line
// record (Wireshark's link type 250) inside them: one set of numbers for the writer and the
// reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trace::pcapng {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint16_t kLinkTypeRtacSerial = 250;
constexpr uint16_t kOptEndOfOpt = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kIfName = 2;

// RTAC event types.
constexpr uint8_t kStatusChange = 0x00;
constexpr uint8_t kDataTxStart = 0x01;
constexpr uint8_t kDataRxStart = 0x02;
constexpr uint8_t kFramingError = 0x07;
constexpr uint8_t kParityError = 0x08;
constexpr uint8_t kSerialBreak = 0x09;
constexpr uint8_t kSerialOverflow = 0x0A;

// RTAC control-line bits.
constexpr uint8_t kCtrlCts = 0x01;
constexpr uint8_t kCtrlDcd = 0x02;
constexpr uint8_t kCtrlDsr = 0x04;
constexpr uint8_t kCtrlRts = 0x08;
constexpr uint8_t kCtrlDtr = 0x10;
constexpr uint8_t kCtrlRing = 0x20;

// The RTAC record's header: time stamp, event type, control lines, footer.
constexpr std::size_t kRtacHeaderSize = 12;

}  // namespace trace::pcapng
