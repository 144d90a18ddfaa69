#include "rtc/peer.h"

namespace korvel {
namespace rtcimpl {
struct PeerImpl {
  std::string role;
  Queue<DataMessage> messages{kPeerMessageQueueCapacity};
  OnceSignal opened;
};
}  // namespace rtcimpl

Result<PeerPtr> NewPeer(const std::string& role, std::shared_ptr<Logger>, SignalSender, const WebRTCConfig&) {
  auto impl = std::make_unique<rtcimpl::PeerImpl>();
  impl->role = role;
  return PeerPtr(new Peer(std::move(impl)));
}

Peer::Peer(std::unique_ptr<rtcimpl::PeerImpl> impl) : impl_(std::move(impl)) {}
Peer::~Peer() = default;
Status Peer::StartOffer() { return Error("not implemented"); }
Status Peer::HandleOfferWith(const std::string&, const Prepare&) { return Error("not implemented"); }
Status Peer::HandleAnswer(const std::string&) { return Error("not implemented"); }
Status Peer::AddICE(const std::string&, const std::optional<std::string>&, const std::optional<std::uint16_t>&) {
  return Error("not implemented");
}
Status Peer::SendText(std::string_view, std::stop_token) { return Error("data channel is not ready"); }
Status Peer::SendBinary(std::span<const std::uint8_t>, std::stop_token) { return Error("data channel is not ready"); }
Queue<DataMessage>& Peer::Messages() { return impl_->messages; }
OnceSignal& Peer::Opened() { return impl_->opened; }
std::uint64_t Peer::BufferedAmount() const { return 0; }
Result<std::shared_ptr<VideoTrack>> Peer::AddVideoTrack() { return Error("not implemented"); }
Status Peer::AddRecvOnlyVideoTransceiver() { return Error("not implemented"); }
void Peer::OnTrack(TrackHandler) {}
Result<StatsReport> Peer::GetStats() { return StatsReport{}; }
std::string Peer::ConnectionState() const { return "new"; }
Status Peer::Close() { impl_->messages.close(); return okStatus(); }
const std::string& Peer::Role() const { return impl_->role; }

}  // namespace korvel
