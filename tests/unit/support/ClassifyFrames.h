// Crafted frames and filters for the classifier's tests, fuzzer and benchmark.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/Classifier.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "schema/Records.h"

namespace classify_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v >> 16));
    Put16(out, static_cast<uint16_t>(v));
}
inline void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

constexpr Mac kDstMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr Mac kSrcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};

// An Ethernet frame: MACs, then VLAN tags and MPLS label runs in the order pushed (each MPLS run
// ends with its bottom-of-stack label and an inner Ethernet header), then `type` and `payload`.
class FrameMaker {
  public:
    FrameMaker& Macs(const Mac& dst, const Mac& src) {
        dst_ = dst;
        src_ = src;
        return *this;
    }
    // A tag with its whole control word: the priority and drop-eligible bits above the 12-bit ID
    // travel as given.
    FrameMaker& Vlan(uint16_t tci) {
        layers_.push_back({true, tci});
        return *this;
    }
    FrameMaker& Mpls(uint32_t label) {
        layers_.push_back({false, label});
        return *this;
    }
    Bytes Build(uint16_t type, const Bytes& payload) const {
        Bytes out(dst_.begin(), dst_.end());
        out.insert(out.end(), src_.begin(), src_.end());
        bool needType = true;
        for (size_t k = 0; k < layers_.size(); ++k) {
            const Layer& layer = layers_[k];
            if (layer.vlan) {
                if (needType) Put16(out, 0x8100);
                Put16(out, static_cast<uint16_t>(layer.value));
                needType = true;
                continue;
            }
            if (needType) Put16(out, 0x8847);
            bool bottom = k + 1 == layers_.size() || layers_[k + 1].vlan;
            Put32(out, (layer.value << 12) | (bottom ? 0x100u : 0u) | 64u);
            needType = false;
            if (bottom) {
                out.insert(out.end(), dst_.begin(), dst_.end());
                out.insert(out.end(), src_.begin(), src_.end());
                needType = true;
            }
        }
        Put16(out, type);
        Append(out, payload);
        return out;
    }

  private:
    struct Layer {
        bool vlan;
        uint32_t value;
    };
    Mac dst_ = kDstMac, src_ = kSrcMac;
    std::vector<Layer> layers_;
};

inline std::array<uint8_t, 4> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {a, b, c, d};
}

inline Bytes Udp(uint16_t sport, uint16_t dport, size_t payload = 8) {
    Bytes out;
    Put16(out, sport);
    Put16(out, dport);
    Put16(out, static_cast<uint16_t>(8 + payload));
    Put16(out, 0);
    out.resize(out.size() + payload, 0x5A);
    return out;
}

inline Bytes Tcp(uint16_t sport, uint16_t dport, uint8_t dataWords = 5, uint8_t flags = 0x18,
                 size_t payload = 8) {
    Bytes out;
    Put16(out, sport);
    Put16(out, dport);
    Put32(out, 1);
    Put32(out, 0);
    out.push_back(static_cast<uint8_t>(dataWords << 4));
    out.push_back(flags);
    Put16(out, 1024);
    Put32(out, 0);
    if (dataWords > 5) out.resize(out.size() + (dataWords - 5) * 4u, 1);
    out.resize(out.size() + payload, 0x5A);
    return out;
}

inline Bytes Ipv4(uint8_t protocol, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                  const Bytes& l4, uint8_t tos = 0, uint8_t ihl = 5) {
    Bytes out = {static_cast<uint8_t>(0x40 | ihl), tos};
    Put16(out, static_cast<uint16_t>(ihl * 4 + l4.size()));
    Put32(out, 0);
    out.push_back(64);
    out.push_back(protocol);
    Put16(out, 0);
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
    if (ihl > 5) out.resize(out.size() + (ihl - 5) * 4u, 1);
    Append(out, l4);
    return out;
}

using V6Addr = std::array<uint8_t, 16>;
inline V6Addr V6(std::initializer_list<uint16_t> groups) {
    V6Addr a{};
    int k = 0;
    for (uint16_t g : groups) {
        a[2 * k] = static_cast<uint8_t>(g >> 8);
        a[2 * k + 1] = static_cast<uint8_t>(g);
        ++k;
    }
    return a;
}

// An IPv6 packet; `chain` holds the extension headers and upper layer already encoded.
inline Bytes Ipv6(uint8_t next, const V6Addr& src, const V6Addr& dst, const Bytes& chain,
                  uint8_t trafficClass = 0) {
    Bytes out = {static_cast<uint8_t>(0x60 | trafficClass >> 4),
                 static_cast<uint8_t>(trafficClass << 4), 0, 0};
    Put16(out, static_cast<uint16_t>(chain.size()));
    out.push_back(next);
    out.push_back(64);
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
    Append(out, chain);
    return out;
}

// An 8-byte extension header (hop-by-hop, routing, destination options) followed by `rest`.
inline Bytes Ext(uint8_t next, const Bytes& rest) {
    Bytes out = {next, 0, 1, 4, 0, 0, 0, 0};
    Append(out, rest);
    return out;
}

// An authentication header with an ICV of `icvWords` 32-bit words, followed by `rest`; its length
// field counts 32-bit words less two.
inline Bytes Ah(uint8_t next, int icvWords, const Bytes& rest) {
    Bytes out = {next, static_cast<uint8_t>(3 + icvWords - 2), 0, 0};
    Put32(out, 0x1000);  // security parameters index
    Put32(out, 7);       // sequence number
    out.resize(out.size() + icvWords * 4u, 0xA5);
    Append(out, rest);
    return out;
}

inline Bytes Fragment(uint8_t next, uint16_t offsetField, uint32_t id, const Bytes& rest) {
    Bytes out = {next, 0};
    Put16(out, offsetField);
    Put32(out, id);
    Append(out, rest);
    return out;
}

inline Bytes Arp(uint16_t operation) {
    Bytes out;
    Put16(out, 1);
    Put16(out, 0x0800);
    out.push_back(6);
    out.push_back(4);
    Put16(out, operation);
    out.resize(28, 0x11);
    return out;
}

// Filter building.
inline sMaskParameter& Slot(sMaskList& filter, int set, int slot) {
    return set == 0 ? filter.sBasic.sParam[slot] : filter.sAddParam[set - 1][slot];
}
inline void SetText(sMaskParameter& p, const char* text, int op = 0) {
    p.bDefined = true;
    p.nOperator = op;
    p.bOpenValues = 1;
    std::memset(p.anOpenValues, 0, sizeof p.anOpenValues);
    std::strncpy(reinterpret_cast<char*>(p.anOpenValues), text, sizeof p.anOpenValues - 1);
}
inline void SetItems(sMaskParameter& p, std::initializer_list<int> items, int op = 0) {
    p.bDefined = true;
    p.nOperator = op;
    p.bOpenValues = 0;
    p.nNumOfItem = 0;
    for (int item : items) p.anValues[p.nNumOfItem++] = static_cast<unsigned char>(item);
}
inline void SetPattern(sPatternParameters& pattern, int32_t offset, const char* mask,
                       const char* result) {
    pattern.bDefined = true;
    pattern.lOffset = offset;
    std::memset(pattern.abPattern, 0, sizeof pattern.abPattern);
    std::memset(pattern.abResult, 0, sizeof pattern.abResult);
    std::memcpy(pattern.abPattern, mask, std::min(std::strlen(mask), sizeof pattern.abPattern));
    std::memcpy(pattern.abResult, result, std::min(std::strlen(result), sizeof pattern.abResult));
    pattern.lPatternLength = static_cast<int32_t>(std::strlen(mask));
}

inline std::unique_ptr<sMaskList> NewFilter(int sensOrigine = 0) {
    auto filter = std::make_unique<sMaskList>();
    std::strcpy(filter->sBasic.Identification, "test");
    filter->sBasic.cSensOrigine = sensOrigine;
    return filter;
}

// Installs `filter` for the flow and side; the result of the installation.
inline bool Install(const sMaskList& filter, int flow, int side, int32_t aggregate = 0) {
    auto request = std::make_unique<IPFLOWREQUEST>();
    BuildFlowRequest(filter, aggregate, flow, side, *request);
    return InstallFlowRequest(*request);
}

// Installs `filter` for the flow on both sides and starts the flow; aborts when it cannot (the
// fuzzers' and benchmarks' set-up, where a failure has no test to report to).
inline void InstallOnBothSidesOrDie(const sMaskList& filter, int flow) {
    for (int side = 0; side < kSideCount; ++side) {
        if (!Install(filter, flow, side)) std::abort();
    }
    abFlowActive[flow].store(true);
}

struct Classified {
    bool ok;
    int flow;
    uint32_t type;
    uint32_t payloadOffset;
};

inline Classified Classify(int side, Bytes frame) {
    Classified c{};
    c.ok = S_ReceiveFrame(side, static_cast<uint32_t>(frame.size()), frame.data(), &c.flow, &c.type,
                          &c.payloadOffset);
    return c;
}

}  // namespace classify_test
