// Two real peers in one process, connected over loopback through an
// in-memory signalling hand-off, each with a file sender and a file receiver
// fed by a message pump that dispatches the way the sessions do: offers to
// the receiver, replies to the sender, binary messages to the receiver.
// Every text message a side receives is also kept for the test to inspect.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/queue.h"
#include "files/file_message.h"
#include "files/file_receiver.h"
#include "files/file_sender.h"
#include "rtc/peer.h"

namespace korvel::testing {

struct PeerSideOptions {
  std::string destDir;
  FileSenderOptions sender;
  FileReceiverOptions receiver;
  std::shared_ptr<Logger> logger;  // discarded when empty
};

class PeerSide {
 public:
  PeerPtr peer;
  std::shared_ptr<FileSender> sender;
  std::shared_ptr<FileReceiver> receiver;
  // Every text message this side received, decoded.
  Queue<FileMessage> texts{100000};
  std::atomic<std::uint64_t> binaryMessages{0};
  // When set, file messages are only recorded, not handed to the sender and
  // receiver: the test then plays that side of the protocol by hand.
  std::atomic<bool> manual{false};

  ~PeerSide() { stop(); }

  void startPump() {
    pump = std::thread([this] {
      while (auto msg = peer->Messages().pop()) {
        if (msg->IsText) {
          auto m = decodeFileMessage(msg->text());
          if (!m) continue;
          texts.tryPush(*m);
          if (manual) continue;
          if (m->Type == kFileOffer) {
            receiver->HandleControl(peer, *m);
          } else if (isFileReply(m->Type)) {
            sender->HandleControl(*m);
          }
        } else {
          binaryMessages.fetch_add(1);
          if (!manual) receiver->HandleBinary(peer, msg->Data);
        }
      }
    });
  }

  void stop() {
    if (peer) (void)peer->Close();
    if (pump.joinable()) pump.join();
  }

  // Switches to playing the protocol by hand, forgetting what was received.
  void playByHand(bool on = true) {
    manual = on;
    while (texts.tryPop()) {
    }
  }

  // Sends a file message by hand.
  Status send(const FileMessage& m) { return peer->SendText(encodeFileMessage(m)); }

  // The next text message within `timeout`, or nothing.
  std::optional<FileMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return texts.popFor(timeout);
  }

 private:
  std::thread pump;
};

// A signalling hand-off: messages from one peer applied to the other on a
// thread of their own, in order, as a signalling client would.
class SignalLine {
 public:
  struct Item {
    std::string type;
    nlohmann::json payload;
  };
  Queue<Item> items{4096};

  void start(PeerPtr to) {
    worker = std::thread([this, to] {
      while (auto item = items.pop()) {
        const auto& p = item->payload;
        if (item->type == "offer") {
          (void)to->HandleOffer(p.at("sdp").get<std::string>());
        } else if (item->type == "answer") {
          (void)to->HandleAnswer(p.at("sdp").get<std::string>());
        } else if (item->type == "ice") {
          std::optional<std::string> mid;
          std::optional<std::uint16_t> index;
          if (p.contains("sdpMid")) mid = p["sdpMid"].get<std::string>();
          if (p.contains("sdpMLineIndex")) index = p["sdpMLineIndex"].get<std::uint16_t>();
          (void)to->AddICE(p.at("candidate").get<std::string>(), mid, index);
        }
      }
    });
  }
  void stop() {
    items.close();
    if (worker.joinable()) worker.join();
  }
  ~SignalLine() { stop(); }

 private:
  std::thread worker;
};

// Viewer `a` makes the offer, host `b` answers; both sides are ready once
// the data channel is open on both.
class PeerPair {
 public:
  static Result<std::unique_ptr<PeerPair>> connect(const PeerSideOptions& aOptions, const PeerSideOptions& bOptions,
                                                   std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_ptr<PeerPair> pair(new PeerPair());
    auto toB = pair->lineToB;
    auto toA = pair->lineToA;
    auto a = NewPeer("viewer", quiet(aOptions.logger),
                     [toB](const std::string& type, const nlohmann::json& payload) {
                       toB->items.tryPush({type, payload});
                       return okStatus();
                     },
                     WebRTCConfig{});
    if (!a) return a.error();
    auto b = NewPeer("host", quiet(bOptions.logger),
                     [toA](const std::string& type, const nlohmann::json& payload) {
                       toA->items.tryPush({type, payload});
                       return okStatus();
                     },
                     WebRTCConfig{});
    if (!b) return b.error();
    pair->setUp(*pair->a, *a, aOptions);
    pair->setUp(*pair->b, *b, bOptions);
    toB->start(*b);
    toA->start(*a);
    if (Status s = (*a)->StartOffer(); !s) return s.error();
    if (!(*a)->Opened().waitFor(timeout) || !(*b)->Opened().waitFor(timeout)) {
      return Error("data channel did not open");
    }
    return pair;
  }

  ~PeerPair() {
    a->stop();
    b->stop();
    lineToA->stop();
    lineToB->stop();
  }

  std::unique_ptr<PeerSide> a = std::make_unique<PeerSide>();
  std::unique_ptr<PeerSide> b = std::make_unique<PeerSide>();

 private:
  PeerPair() = default;

  static std::shared_ptr<Logger> quiet(std::shared_ptr<Logger> logger) {
    return logger ? std::move(logger) : discardLogger();
  }

  static void setUp(PeerSide& side, PeerPtr peer, const PeerSideOptions& options) {
    side.peer = std::move(peer);
    side.sender = NewFileSender(quiet(options.logger), options.sender);
    side.sender->SetPeer(side.peer);
    side.receiver = NewFileReceiver(quiet(options.logger), options.destDir, options.receiver);
    side.startPump();
  }

  std::shared_ptr<SignalLine> lineToA = std::make_shared<SignalLine>();
  std::shared_ptr<SignalLine> lineToB = std::make_shared<SignalLine>();
};

}  // namespace korvel::testing
