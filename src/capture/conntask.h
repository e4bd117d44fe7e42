// Connection decoding tasks and closing: an async connection is decoded by a task of its own,
// fed through a bounded queue of packet copies, with a flush timer for a message that stays
// incomplete. The tasks are serial tasks of a worker pool (core/kit/workers.h): a fixed set of
// threads for all connections, one timer heap for all flush timers. The mode switch is a
// TcpConnectionSniffer member (sniffer.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/stream.h"
#include "core/kit/budget.h"

namespace qz::sniffer {

// All packet copies queued for decoding tasks, of every sniffer, weigh at most this many bytes
// together (payload and record); past it the capture waits as on a full queue.
inline constexpr size_t kQueuedPacketBytes = size_t(256) << 20;
core::ByteBudget& PacketQueueBudget();
// What one queued copy of p counts against the bound.
inline size_t QueuedWeight(const pkt::TcpPacket& p) { return sizeof(pkt::TcpPacket) + p.Payload.size(); }

// Flush timer of a decoding task, in nominal milliseconds (scaled by the sniffer's unit).
inline constexpr int64_t kFlushFirstSpanMs = 200;
inline constexpr int64_t kFlushForceAfterMs = 5000;

// Ends a connection in any mode: an inline one is flushed and released at once; an async one
// is told to finish through its queue (waits while the queue is full).
void closeConnection(tcpConnection& c);

// Queues the end marker for an async connection's task and wakes it; waits while the queue is
// full (the task is hurried). False when the task has ended.
bool sendEndToTask(tcpConnection& c);
// Queues a copy of a packet for an async connection's task when that needs no wait; while the
// thread delivers a batch (handoff.h) the wake is put off to its end. False when the queue is full
// or the bound of queued bytes is reached (or the task has ended): nothing was queued.
bool queueWithoutWait(tcpConnection& c, const pkt::TcpPacket& p);
// Queues a copy, waiting for room in the queue (the task is hurried) and under the bound (the
// workers are hastened). Put-off sends are flushed first.
void queueWaiting(tcpConnection& c, const pkt::TcpPacket& p);

}  // namespace qz::sniffer
