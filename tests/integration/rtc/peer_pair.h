// Two real Peers in one process, a viewer that offers and a host that
// answers, joined by an in-memory signalling link. Each side handles its
// signalling messages in order on its own thread, as a session does.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/queue.h"
#include "rtc/peer.h"

namespace korvel::testing {

struct SignalMessage {
  std::string type;
  nlohmann::json payload;
};

class PeerPair {
 public:
  struct Options {
    WebRTCConfig config;
    bool hostTrack = true;          // the host adds its video track while answering
    bool viewerTransceiver = true;  // the viewer adds a receive-only transceiver
    // When false, answers wait in the viewer's inbox until releaseAnswer().
    bool deliverAnswer = true;
    std::shared_ptr<Logger> logger;
  };

  explicit PeerPair(Options options) : options_(std::move(options)) {}
  ~PeerPair() { stop(); }

  // Creates both peers and starts the signalling threads; does not offer yet.
  Status create() {
    auto logger = options_.logger ? options_.logger : defaultLogger();
    auto viewer = NewPeer("viewer", logger, sender(hostInbox_), options_.config);
    if (!viewer) return viewer.error();
    auto host = NewPeer("host", logger, sender(viewerInbox_), options_.config);
    if (!host) return host.error();
    viewer_ = *viewer;
    host_ = *host;
    if (options_.viewerTransceiver) {
      if (Status s = viewer_->AddRecvOnlyVideoTransceiver(); !s) return s;
    }
    viewer_->OnTrack([this](std::shared_ptr<RemoteTrack> track) { viewerTracks.tryPush(std::move(track)); });
    hostLoop_ = std::jthread([this](std::stop_token st) { runHost(st); });
    viewerLoop_ = std::jthread([this](std::stop_token st) { runViewer(st); });
    return okStatus();
  }

  // The viewer's offer task: data channel, offer, gathering, "offer".
  Status offer() { return viewer_->StartOffer(); }

  // Offers and waits until both sides see the data channel open.
  Status connect(std::chrono::seconds limit = std::chrono::seconds(15)) {
    if (Status s = offer(); !s) return s;
    if (!viewer_->Opened().waitFor(limit) || !host_->Opened().waitFor(limit)) {
      return Error("data channel did not open");
    }
    return okStatus();
  }

  void releaseAnswer() {
    std::lock_guard lock(mu_);
    if (heldAnswer_) {
      viewerInbox_.push(std::move(*heldAnswer_));
      heldAnswer_.reset();
    }
    options_.deliverAnswer = true;
  }

  void stop() {
    hostInbox_.close();
    viewerInbox_.close();
    if (hostLoop_.joinable()) hostLoop_.join();
    if (viewerLoop_.joinable()) viewerLoop_.join();
  }

  PeerPtr host() const { return host_; }
  PeerPtr viewer() const { return viewer_; }
  std::shared_ptr<VideoTrack> hostTrack() {
    std::lock_guard lock(mu_);
    return hostTrack_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // Candidates the host received before the offer.
  int hostEarlyCandidates() const { return hostEarly_.load(); }

  Queue<std::shared_ptr<RemoteTrack>> viewerTracks{8};

 private:
  // Quiet, unless KORVEL_RTC_DEBUG is set: then every record to stderr.
  static std::shared_ptr<Logger> defaultLogger() {
    if (std::getenv("KORVEL_RTC_DEBUG") == nullptr) return discardLogger();
    return std::make_shared<Logger>(LogLevel::Debug, std::vector<Logger::Sink>{[](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }});
  }

  SignalSender sender(Queue<SignalMessage>& inbox) {
    return [&inbox](const std::string& type, const nlohmann::json& payload) -> Status {
      if (!inbox.tryPush(SignalMessage{type, payload})) return Error("signalling link closed");
      return okStatus();
    };
  }

  static Status addICE(Peer& peer, const nlohmann::json& p) {
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    if (p.contains("sdpMid")) mid = p["sdpMid"].get<std::string>();
    if (p.contains("sdpMLineIndex")) index = p["sdpMLineIndex"].get<std::uint16_t>();
    return peer.AddICE(p.value("candidate", ""), mid, index);
  }

  void note(const std::string& where, const Status& s) {
    if (s) return;
    std::lock_guard lock(mu_);
    errors_.push_back(where + ": " + s.error().text());
  }

  void runHost(std::stop_token st) {
    bool offered = false;
    while (auto msg = hostInbox_.pop(st)) {
      if (msg->type == "ice") {
        if (!offered) ++hostEarly_;
        note("host ice", addICE(*host_, msg->payload));
      } else if (msg->type == "offer") {
        offered = true;
        Peer::Prepare prepare;
        if (options_.hostTrack) {
          prepare = [this](Peer& peer) -> Status {
            auto track = peer.AddVideoTrack();
            if (!track) return track.error();
            std::lock_guard lock(mu_);
            hostTrack_ = *track;
            return okStatus();
          };
        }
        note("host offer", host_->HandleOfferWith(msg->payload.value("sdp", ""), prepare));
      }
    }
  }

  void runViewer(std::stop_token st) {
    while (auto msg = viewerInbox_.pop(st)) {
      if (msg->type == "ice") {
        note("viewer ice", addICE(*viewer_, msg->payload));
      } else if (msg->type == "answer") {
        {
          std::lock_guard lock(mu_);
          if (!options_.deliverAnswer) {
            heldAnswer_ = std::move(*msg);
            continue;
          }
        }
        note("viewer answer", viewer_->HandleAnswer(msg->payload.value("sdp", "")));
      }
    }
  }

  Options options_;
  PeerPtr host_, viewer_;
  Queue<SignalMessage> hostInbox_{1024}, viewerInbox_{1024};
  std::jthread hostLoop_, viewerLoop_;
  std::mutex mu_;
  std::shared_ptr<VideoTrack> hostTrack_;
  std::optional<SignalMessage> heldAnswer_;
  std::vector<std::string> errors_;
  std::atomic<int> hostEarly_{0};
};

}  // namespace korvel::testing
