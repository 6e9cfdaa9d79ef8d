// BatchCounts: the counts of one adapter thread's batch of frames, added up locally and added to
// the bridge's statistics block in one go: one atomic add per field of the side's totals and per
// field of each flow row the batch touched, in place of some ten atomic adds per frame.
//
// Thread safety: none; an instance belongs to the one thread that counts a batch, on its stack.
// What it applies goes through the bridge's by-side counter operations, which are atomic read-
// modify-writes (the statistics reader clears the block field by field with an exchange).
//
// Ordering: a reader of the statistics sees a batch's counts only once Apply ran. The adapter
// threads apply the receive-side counts of each 64-frame chunk of a read batch before any frame of
// that chunk is queued or sent, and the per-flow sent counts of a send batch before it is sent, so
// received counts are never behind what was sent. Apply clears what it applied: the instance may
// count on.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"

class BatchCounts {
  public:
    explicit BatchCounts(int side) : side_{side} {}
    ~BatchCounts() = default;
    BatchCounts(const BatchCounts&) = delete;
    BatchCounts& operator=(const BatchCounts&) = delete;

    // A frame read by the side: its received and filtered totals.
    void Received(uint32_t length) {
        totals_.packets += 1;
        totals_.bytes += length;
        any_ = true;
    }
    // A read frame classified into `flow` (a row below kStatRows): received and filtered.
    void FlowReceived(int flow, uint32_t length) {
        Row& row = Touch(flow);
        row.received += 1;
        row.receivedBytes += length;
    }
    // A frame (or duplicate) of `flow` counted lost; `total` also counts it in the side's totals.
    void Lost(int flow, uint32_t length, bool total) {
        Row& row = Touch(flow);
        row.lost += 1;
        row.lostBytes += length;
        if (total) {
            totals_.lost += 1;
            totals_.lostBytes += length;
            any_ = true;
        }
    }
    // A frame of `flow` delayed (flow row and totals).
    void Delayed(int flow) {
        Touch(flow).delayed += 1;
        totals_.delayed += 1;
        any_ = true;
    }
    void Impaired(int flow) { Touch(flow).impaired += 1; }
    // A frame of `flow` taken for sending out of the side (per flow only: the totals count what
    // the driver took, when the batch is sent).
    void Sent(int flow, uint32_t length) {
        Row& row = Touch(flow);
        row.sent += 1;
        row.sentBytes += length;
    }
    // Frames refused on the side (its alarm record).
    void Alarm(uint32_t packets, uint64_t bytes) {
        totals_.alarm += packets;
        totals_.alarmBytes += bytes;
        any_ = true;
    }

    // Adds everything counted since the last Apply to the bridge's counters and clears it.
    void Apply() {
        const EthernetBridge::CountedSide s{side_};
        while (touched_ != 0) {
            const int flow = __builtin_ctz(touched_);
            touched_ &= touched_ - 1;
            const Row& row = rows_[flow];
            if (row.received != 0) {
                Split(row.received, row.receivedBytes, [&](uint32_t p, uint32_t b) {
                    EthernetBridge::fAddReceived(s, flow, p, b);
                    EthernetBridge::fAddFiltered(s, flow, b, p);
                });
            }
            if (row.lost != 0) {
                Split(row.lost, row.lostBytes,
                      [&](uint32_t p, uint32_t b) { EthernetBridge::fAddLost(s, flow, b, p); });
            }
            if (row.delayed != 0) EthernetBridge::fAddPacketDelayed(s, flow, row.delayed);
            if (row.impaired != 0) EthernetBridge::fAddPacketImpaired(s, flow, row.impaired);
            if (row.sent != 0) {
                Split(row.sent, row.sentBytes,
                      [&](uint32_t p, uint32_t b) { EthernetBridge::fAddSent(s, flow, p, b); });
            }
        }
        if (!any_) return;
        if (totals_.packets != 0) {
            Split(totals_.packets, totals_.bytes, [&](uint32_t p, uint32_t b) {
                EthernetBridge::fAddTotalReceived(s, p, b);
                EthernetBridge::fAddTotalFiltered(s, p, b);
            });
        }
        if (totals_.lost != 0) {
            Split(totals_.lost, totals_.lostBytes,
                  [&](uint32_t p, uint32_t b) { EthernetBridge::fAddTotalLost(s, b, p); });
        }
        if (totals_.delayed != 0) EthernetBridge::fAddTotalDelayed(s, totals_.delayed);
        if (totals_.alarm != 0 || totals_.alarmBytes != 0) {
            Split(totals_.alarm, totals_.alarmBytes,
                  [&](uint32_t p, uint32_t b) { EthernetBridge::fAddSendAlarm(s, p, b); });
        }
        totals_ = Totals{};
        any_ = false;
    }

  private:
    // Packet counts of a batch fit 32 bits (a batch is at most a few thousand frames, with their
    // duplicates); byte counts may not, and are added in 32-bit steps.
    struct Row {
        uint32_t received, delayed, impaired, lost, sent;
        uint64_t receivedBytes, lostBytes, sentBytes;
    };
    struct Totals {
        uint32_t packets = 0, lost = 0, delayed = 0, alarm = 0;
        uint64_t bytes = 0, lostBytes = 0, alarmBytes = 0;
    };
    static_assert(kStatRows <= 32, "the touched rows are a 32-bit mask");

    // A row is cleared when the batch first touches it: rows the batch does not touch cost
    // nothing.
    Row& Touch(int flow) {
        const uint32_t bit = 1u << flow;
        Row& row = rows_[flow];
        if ((touched_ & bit) == 0) {
            touched_ |= bit;
            row = Row{};
        }
        return row;
    }
    // Calls add(packets, bytes) once, or more when the bytes exceed 32 bits (the packets go
    // with the first call).
    template <class Add>
    static void Split(uint32_t packets, uint64_t bytes, Add add) {
        constexpr uint64_t kStep = std::numeric_limits<uint32_t>::max();
        while (bytes > kStep) {
            add(packets, static_cast<uint32_t>(kStep));
            packets = 0;
            bytes -= kStep;
        }
        add(packets, static_cast<uint32_t>(bytes));
    }

    const int side_;
    uint32_t touched_ = 0;
    bool any_ = false;
    Totals totals_;
    Row rows_[kStatRows];  // only the touched ones are initialised
};
