// Shared state behind VideoTrack and RemoteTrack; the peer creates and closes
// it, the public track classes read and write it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "core/queue.h"
#include "rtc/rtp.h"

namespace korvel::rtcimpl {

// Packets waiting for the pacer at most; about four large frames.
inline constexpr std::size_t kPacingQueueCapacity = 4096;
// Packets waiting for the remote track's reader at most.
inline constexpr std::size_t kRemoteQueueCapacity = 8192;

struct LocalTrackState {
  LocalTrackState(GstElement* appsrc, std::uint8_t payloadType, std::uint32_t ssrc);
  ~LocalTrackState();

  // Rewrites payload type and SSRC in `wire` (a complete RTP packet) and
  // queues it for the pacer. False once closed.
  bool enqueue(std::vector<std::uint8_t> wire, std::uint32_t timestamp);
  // Stops the pacer and drops what is queued; writes fail afterwards.
  void close();

  GstElement* const appsrc;  // owned reference
  const std::uint8_t payloadType;
  const std::uint32_t ssrc;

  std::atomic<std::uint64_t> packetsSent{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint32_t> packetsDiscarded{0};

 private:
  struct Queued {
    std::vector<std::uint8_t> wire;
    std::chrono::steady_clock::time_point enqueued;
  };
  void pace(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Queued> queue_;
  bool closed_ = false;
  bool haveTimestamp_ = false;
  std::uint32_t lastTimestamp_ = 0;
  double frameInterval_ = 1.0 / 30;  // seconds, from RTP timestamp steps
  std::jthread pacer_;
};

struct RemoteTrackState {
  RemoteTrackState(std::string codec, std::uint8_t payloadType)
      : codec(std::move(codec)), payloadType(payloadType) {}

  // Called on GStreamer's streaming thread; never blocks.
  void deliver(RTPPacket packet, std::size_t wireSize);
  void close() { packets.close(); }

  const std::string codec;  // "video/VP8"
  const std::uint8_t payloadType;
  Queue<RTPPacket> packets{kRemoteQueueCapacity};

  std::atomic<std::uint64_t> packetsReceived{0};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint32_t> framesReceived{0};
  std::atomic<std::uint64_t> packetsDropped{0};
  std::atomic<std::uint32_t> ssrc{0};  // of the last packet
  std::atomic<int> frameWidth{0};
  std::atomic<int> frameHeight{0};
};

}  // namespace korvel::rtcimpl
