#include "platform/Checksum.h"

namespace {

constexpr uint32_t kIpOffset = 14;

// The IPv4 packet of a frame, when its stated lengths fit the frame.
struct Packet {
    uint8_t* ip = nullptr;
    uint32_t headerLength = 0;
    uint32_t totalLength = 0;
    uint8_t protocol = 0;
};

bool FindPacket(FrameBuffer* frame, Packet* packet) {
    if (frame == nullptr) return false;
    const uint32_t length =
        frame->Length < sizeof frame->Frame ? frame->Length : sizeof frame->Frame;
    if (length < kIpOffset + 20) return false;
    uint8_t* ip = frame->Frame + kIpOffset;
    const uint32_t header = (ip[0] & 0x0F) * 4u;
    const uint32_t total = uint32_t{ip[2]} << 8 | ip[3];
    if (header < 20 || total < header || kIpOffset + total > length) return false;
    *packet = {ip, header, total, ip[9]};
    return true;
}

uint32_t SumWords(const uint8_t* bytes, uint32_t count, uint32_t sum) {
    for (uint32_t k = 0; k + 1 < count; k += 2) sum += uint32_t{bytes[k]} << 8 | bytes[k + 1];
    if (count % 2 != 0) sum += uint32_t{bytes[count - 1]} << 8;
    return sum;
}

uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void Store(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// The checksum of the payload (with the pseudo-header for TCP and UDP) at payload offset
// `field`, stored there.
uint16_t PayloadChecksum(FrameBuffer* frame, uint8_t protocol, uint32_t field, bool pseudo) {
    Packet p;
    if (!FindPacket(frame, &p) || p.protocol != protocol) return 0;
    uint8_t* payload = p.ip + p.headerLength;
    const uint32_t size = p.totalLength - p.headerLength;
    if (size < field + 2) return 0;
    Store(payload + field, 0);
    // An odd count is summed with a zero byte after it, written there when the frame has room.
    const uint32_t end = kIpOffset + p.totalLength;
    if (size % 2 != 0 && end < sizeof frame->Frame) frame->Frame[end] = 0;
    uint32_t sum = SumWords(payload, size, 0);
    if (pseudo) {
        sum = SumWords(p.ip + 12, 8, sum);  // source and destination addresses
        sum += protocol;
        sum += size;
    }
    const uint16_t checksum = Fold(sum);
    Store(payload + field, checksum);
    return checksum;
}

}  // namespace

uint16_t RecomputeIpHeaderChecksum(FrameBuffer* frame) {
    Packet p;
    if (!FindPacket(frame, &p)) return 0;
    Store(p.ip + 10, 0);
    const uint16_t checksum = Fold(SumWords(p.ip, p.headerLength, 0));
    Store(p.ip + 10, checksum);
    return checksum;
}

uint16_t RecomputeIcmpChecksum(FrameBuffer* frame) {
    return PayloadChecksum(frame, 1, 2, false);
}

uint16_t RecomputeTcpChecksum(FrameBuffer* frame) {
    return PayloadChecksum(frame, 6, 16, true);
}

uint16_t RecomputeUdpChecksum(FrameBuffer* frame) {
    return PayloadChecksum(frame, 17, 6, true);
}
