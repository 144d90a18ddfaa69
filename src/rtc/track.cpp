/*
 * Implements the pacing behind VideoTrack and the counters behind RemoteTrack. A write stamps the
 * packet's payload type and SSRC, updates the frame-interval estimate and appends the packet with
 * its enqueue time to a bounded queue under mu_. A pacer thread pops one packet at a time and
 * pushes it into the appsrc, timing packets so the newest queued one leaves within 80% of the
 * estimated frame interval. close() stops and joins that thread. RemoteTrackState::deliver counts
 * each incoming packet and pushes it to the bounded queue that ReadRTP drains.
 */
#include "rtc/track.h"

#include <algorithm>

#include <gst/app/gstappsrc.h>

#include "rtc/track_internal.h"

namespace korvel {
namespace rtcimpl {

namespace {
// Share of the frame interval over which a frame's packets are spread: the
// frame is out before the next one arrives, with some slack for jitter in
// the sender's own timing.
constexpr double kPacingShare = 0.8;
// Sleeps shorter than this are not worth a wake-up: the packets go out as a
// small burst instead and the schedule stays on average.
constexpr auto kMinSleep = std::chrono::microseconds(250);
// A pacer that fell behind does not catch up by more than this in one burst.
constexpr auto kMaxDebt = std::chrono::milliseconds(2);
}  // namespace

LocalTrackState::LocalTrackState(GstElement* appsrc, std::uint8_t payloadType, std::uint32_t ssrc)
    : appsrc(appsrc), payloadType(payloadType), ssrc(ssrc) {
  // Started in the constructor body, after every member is initialised, because the pacer uses
  // mu_, cv_ and queue_ at once.
  pacer_ = std::jthread([this](std::stop_token stop) { pace(stop); });
}

LocalTrackState::~LocalTrackState() {
  // close() joins the pacer first, so no push into appsrc can overlap the unref that follows.
  close();
  gst_object_unref(appsrc);
}

bool LocalTrackState::enqueue(std::vector<std::uint8_t> wire, std::uint32_t timestamp) {
  // Byte 1 keeps its marker bit and takes the negotiated payload type, and bytes 8..11 take the
  // track's SSRC, so the caller's values for these fields never reach the wire.
  wire[1] = static_cast<std::uint8_t>((wire[1] & 0x80) | (payloadType & 0x7f));
  for (int i = 0; i < 4; ++i) wire[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Only a new timestamp, that is the first packet of a frame, moves the estimate. Unsigned
  // subtraction turns a backwards timestamp into a huge step, which fails the one-second (90000
  // tick) check and is ignored.
  if (haveTimestamp_ && timestamp != lastTimestamp_) {
    const std::uint32_t step = timestamp - lastTimestamp_;
    if (step > 0 && step < 90000) {
      // Example: a step of 3000 ticks is 1/30 s. It is clamped to 1/240..0.25 s and averaged
      // half-and-half with the old estimate, so an estimate of 1/60 s becomes 0.025 s.
      const double interval = std::clamp(step / 90000.0, 1.0 / 240, 0.25);
      frameInterval_ = 0.5 * frameInterval_ + 0.5 * interval;
    }
  }
  haveTimestamp_ = true;
  lastTimestamp_ = timestamp;
  // An overflowing packet is counted and dropped, but the call still reports success and the
  // estimate above is already updated.
  if (queue_.size() >= kPacingQueueCapacity) {
    packetsDiscarded.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  queue_.push_back(Queued{std::move(wire), std::chrono::steady_clock::now()});
  cv_.notify_one();
  return true;
}

void LocalTrackState::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Packets still waiting are thrown away, not sent.
    queue_.clear();
  }
  pacer_.request_stop();
  cv_.notify_all();
  // Skipping the join when called on the pacer thread avoids joining itself.
  if (pacer_.joinable() && pacer_.get_id() != std::this_thread::get_id()) pacer_.join();
}

// Spreads the queued packets so that the newest one leaves by its enqueue
// time plus a share of the frame interval.
void LocalTrackState::pace(std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  clock::time_point nextAt = clock::now();
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    if (closed_ || stop.stop_requested()) return;
    const auto now = clock::now();
    // If the next send is not yet due, wait until nextAt, waking early only on close or stop, then
    // recompute, since more packets may have arrived.
    if (nextAt > now + kMinSleep) {
      cv_.wait_until(lock, stop, nextAt, [&] { return closed_; });
      continue;
    }
    // After idling or a slow push, nextAt is pulled up to at most 2 ms in the past, which limits
    // the catch-up burst.
    if (nextAt < now - kMaxDebt) nextAt = now - kMaxDebt;
    const auto window = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(frameInterval_ * kPacingShare));
    const auto deadline = queue_.back().enqueued + window;
    const auto budget = deadline > now ? deadline - now : clock::duration::zero();
    // The time left to the deadline is split evenly over the queued packets. Example: a 1/30 s
    // interval gives a window of about 26.7 ms; with 10 packets and the newest just queued, nextAt
    // advances about 2.67 ms. Past the deadline the budget is zero and the packets go back to
    // back.
    nextAt += budget / static_cast<long>(queue_.size());

    Queued item = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during the push, so writers can keep queueing while appsrc handles the buffer.
    lock.unlock();
    const std::size_t size = item.wire.size();
    GstBuffer* buffer = gst_buffer_new_memdup(item.wire.data(), size);
    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) == GST_FLOW_OK) {
      packetsSent.fetch_add(1, std::memory_order_relaxed);
      bytesSent.fetch_add(size, std::memory_order_relaxed);
    } else {
      packetsDiscarded.fetch_add(1, std::memory_order_relaxed);
    }
    lock.lock();
  }
}

void RemoteTrackState::deliver(RTPPacket packet, std::size_t wireSize) {
  packetsReceived.fetch_add(1, std::memory_order_relaxed);
  bytesReceived.fetch_add(wireSize, std::memory_order_relaxed);
  ssrc.store(packet.SSRC, std::memory_order_relaxed);
  if (packet.Marker) framesReceived.fetch_add(1, std::memory_order_relaxed);
  // The counters above already include a packet that the full read queue drops.
  if (!packets.tryPush(std::move(packet))) packetsDropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rtcimpl

namespace {
Error trackClosed() { return Error("video track is closed", ErrorKind::Closed); }
}  // namespace

VideoTrack::VideoTrack(std::shared_ptr<rtcimpl::LocalTrackState> state) : state_(std::move(state)) {}
VideoTrack::~VideoTrack() = default;

Status VideoTrack::WriteRTP(const RTPPacket& packet) {
  std::vector<std::uint8_t> wire = MarshalRTP(packet);
  if (!state_->enqueue(std::move(wire), packet.Timestamp)) return trackClosed();
  return okStatus();
}

Status VideoTrack::Write(std::span<const std::uint8_t> rtpBytes) {
  // Only the length and version are checked; the big-endian timestamp in bytes 4..7 feeds the
  // interval estimate.
  if (rtpBytes.size() < 12 || (rtpBytes[0] >> 6) != 2) return Error("not an rtp packet");
  const std::uint32_t ts = (std::uint32_t(rtpBytes[4]) << 24) | (std::uint32_t(rtpBytes[5]) << 16) |
                           (std::uint32_t(rtpBytes[6]) << 8) | rtpBytes[7];
  if (!state_->enqueue(std::vector<std::uint8_t>(rtpBytes.begin(), rtpBytes.end()), ts)) return trackClosed();
  return okStatus();
}

std::uint8_t VideoTrack::PayloadType() const { return state_->payloadType; }
std::uint32_t VideoTrack::SSRC() const { return state_->ssrc; }
std::uint64_t VideoTrack::PacketsSent() const { return state_->packetsSent.load(); }
std::uint64_t VideoTrack::BytesSent() const { return state_->bytesSent.load(); }
std::uint32_t VideoTrack::PacketsDiscarded() const { return state_->packetsDiscarded.load(); }

RemoteTrack::RemoteTrack(std::shared_ptr<rtcimpl::RemoteTrackState> state) : state_(std::move(state)) {}
RemoteTrack::~RemoteTrack() = default;

std::string RemoteTrack::Kind() const { return "video"; }
std::string RemoteTrack::Codec() const { return state_->codec; }
std::uint8_t RemoteTrack::PayloadType() const { return state_->payloadType; }

Result<RTPPacket> RemoteTrack::ReadRTP(std::stop_token stop) {
  std::optional<RTPPacket> packet = state_->packets.pop(stop);
  if (packet) return std::move(*packet);
  // An empty pop means either stop or a closed queue; checking the token tells cancellation apart
  // from closing.
  if (stop.stop_requested()) return Error::cancelled();
  return Error("remote track is closed", ErrorKind::Closed);
}

void RemoteTrack::ReportFrameSize(int width, int height) {
  state_->frameWidth.store(width, std::memory_order_relaxed);
  state_->frameHeight.store(height, std::memory_order_relaxed);
}

std::uint64_t RemoteTrack::PacketsReceived() const { return state_->packetsReceived.load(); }
std::uint64_t RemoteTrack::BytesReceived() const { return state_->bytesReceived.load(); }
std::uint32_t RemoteTrack::FramesReceived() const { return state_->framesReceived.load(); }
std::uint64_t RemoteTrack::PacketsDropped() const { return state_->packetsDropped.load(); }

}  // namespace korvel
