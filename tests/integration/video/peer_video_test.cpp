// Sender and receiver joined by two real Peers (webrtcbin on loopback), the
// way the host and viewer sessions wire them: the host's screen, captured on
// a private Xvfb, reaches the viewer's frame store.
#include <gtest/gtest.h>

#include <thread>

#include "../rtc/peer_pair.h"
#include "support.h"
#include "video/frame_store.h"
#include "video/receiver.h"
#include "video/sender.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

class PeerVideo : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerVideo, ScreenReachesTheViewersFrameStore) {
  const std::string codec = GetParam();
  auto x = testing::Xvfb::start(1280, 720);
  ASSERT_TRUE(x) << x.error().text();
  testing::ScopedEnv display("DISPLAY", (*x)->display().c_str());

  testing::PeerPair pair(testing::PeerPair::Options{});
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect(30s)) << ::testing::PrintToString(pair.errors());
  auto track = pair.hostTrack();
  ASSERT_TRUE(track);

  auto sender = NewRTPVideoSender(discardLogger(), track, 0, 15, 85, 960, codec, "");
  ASSERT_EQ(sender->Codec(), codec);
  auto store = NewFrameStore();
  RTPJPEGReceiver receiver(discardLogger(), store);

  std::jthread host([&](std::stop_token st) { sender->Run(st); });
  std::shared_ptr<RemoteTrack> remote;
  ASSERT_TRUE(testing::waitFor([&] {
    if (auto got = pair.viewerTracks.popFor(50ms)) remote = *got;
    return remote != nullptr;
  }, 60s)) << "sent " << track->PacketsSent() << " discarded " << track->PacketsDiscarded();
  std::jthread viewer([&](std::stop_token st) { receiver.Run(st, remote); });

  EXPECT_TRUE(testing::waitFor([&] { return store->Snapshot().version >= 3; }, 60s));
  const auto snap = store->Snapshot();
  EXPECT_EQ(snap.width, 960);
  EXPECT_EQ(snap.height, 540);
  ASSERT_GE(snap.bytes().size(), 4u);
  EXPECT_EQ(snap.bytes()[0], 0xFF);
  EXPECT_EQ(snap.bytes()[1], 0xD8);
  EXPECT_EQ(receiver.mode(), codec);

  host.request_stop();
  host.join();
  ASSERT_TRUE(pair.host()->Close());
  ASSERT_TRUE(pair.viewer()->Close());
  viewer.join();  // the closed track ends the receiver
}

INSTANTIATE_TEST_SUITE_P(Codecs, PeerVideo, ::testing::Values("jpeg", "vp8"));

}  // namespace
}  // namespace korvel
