#include "rtc/track.h"

namespace korvel {
namespace rtcimpl {
struct LocalTrackState {};
struct RemoteTrackState {};
}  // namespace rtcimpl

VideoTrack::VideoTrack(std::shared_ptr<rtcimpl::LocalTrackState> state) : state_(std::move(state)) {}
VideoTrack::~VideoTrack() = default;
Status VideoTrack::WriteRTP(const RTPPacket&) { return Error("video track is closed", ErrorKind::Closed); }
Status VideoTrack::Write(std::span<const std::uint8_t>) { return Error("video track is closed", ErrorKind::Closed); }
std::uint8_t VideoTrack::PayloadType() const { return 96; }
std::uint32_t VideoTrack::SSRC() const { return 0; }
std::uint64_t VideoTrack::PacketsSent() const { return 0; }
std::uint64_t VideoTrack::BytesSent() const { return 0; }
std::uint32_t VideoTrack::PacketsDiscarded() const { return 0; }

RemoteTrack::RemoteTrack(std::shared_ptr<rtcimpl::RemoteTrackState> state) : state_(std::move(state)) {}
RemoteTrack::~RemoteTrack() = default;
std::string RemoteTrack::Kind() const { return "video"; }
std::string RemoteTrack::Codec() const { return "video/VP8"; }
std::uint8_t RemoteTrack::PayloadType() const { return 96; }
Result<RTPPacket> RemoteTrack::ReadRTP(std::stop_token) { return Error("remote track is closed", ErrorKind::Closed); }
void RemoteTrack::ReportFrameSize(int, int) {}
std::uint64_t RemoteTrack::PacketsReceived() const { return 0; }
std::uint64_t RemoteTrack::BytesReceived() const { return 0; }
std::uint32_t RemoteTrack::FramesReceived() const { return 0; }
std::uint64_t RemoteTrack::PacketsDropped() const { return 0; }

}  // namespace korvel
