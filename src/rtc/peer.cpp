#include "rtc/peer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "core/format.h"
#include "core/strings.h"
#include "rtc/ice.h"
#include "rtc/track_internal.h"

namespace korvel {
namespace rtcimpl {
namespace {

// Data-channel flow control: SendText/SendBinary wait while more than this
// is buffered, until the stack reports the amount below the low mark.
constexpr std::uint64_t kBufferedHighWater = 1 << 20;
constexpr std::uint64_t kBufferedLowWater = 256 << 10;
// Receiving jitter buffer; webrtcbin's default of 200 ms only adds delay on
// the networks we run on.
constexpr unsigned kJitterLatencyMs = 50;
// Limit for one webrtcbin operation (offer, answer, descriptions, stats).
constexpr auto kPromiseTimeout = std::chrono::seconds(10);
// Longest wait for the data channels to close before the pipeline stops.
constexpr auto kChannelCloseWait = std::chrono::seconds(1);
// Events from webrtcbin's threads waiting for the worker at most.
constexpr std::size_t kEventQueueCapacity = 4096;

void initGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string takeGError(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// Waits for a webrtcbin promise with a time limit, so that a stack that
// never answers (shut down under us) cannot hang the caller.
class PromiseWait {
 public:
  PromiseWait() : state_(std::make_shared<State>()) {
    auto* holder = new std::shared_ptr<State>(state_);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& st = *static_cast<std::shared_ptr<State>*>(data);
          {
            std::lock_guard lock(st->mu);
            st->done = true;
          }
          st->cv.notify_all();
        },
        holder, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~PromiseWait() { gst_promise_unref(promise_); }
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* promise() const { return promise_; }

  // The reply (owned by the promise), or an error naming `what`.
  Result<const GstStructure*> wait(const char* what) {
    {
      std::unique_lock lock(state_->mu);
      if (!state_->cv.wait_for(lock, kPromiseTimeout, [&] { return state_->done; })) {
        lock.unlock();
        gst_promise_interrupt(promise_);
        return errorf("timed out waiting for %s", what);
      }
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return errorf("%s was interrupted", what);
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      return errorf("%s: %s", what, takeGError(err));
    }
    return reply;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_ = nullptr;
};

const char* connectionStateName(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

struct PendingCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
};

// Position of the m-line with media id `mid` in `sdp`, if any.
std::optional<unsigned> mlineOfMid(const GstSDPMessage* sdp, const std::string& mid) {
  for (unsigned i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* m = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    if (m != nullptr && mid == m) return i;
  }
  return std::nullopt;
}

// The payload type and m-line index the offer gives VP8 in its first video
// m-line.
struct VideoLine {
  unsigned mline = 0;
  int payloadType = -1;
};

std::optional<VideoLine> findVideoLine(const GstSDPMessage* sdp) {
  for (unsigned i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    VideoLine line{i, -1};
    for (unsigned a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attr->key, "rtpmap") != 0 || attr->value == nullptr) continue;
      // "97 VP8/90000"
      std::string value = attr->value;
      auto space = value.find(' ');
      if (space == std::string::npos) continue;
      std::string codec = value.substr(space + 1);
      if (g_ascii_strncasecmp(codec.c_str(), "VP8/90000", 9) == 0) {
        line.payloadType = std::atoi(value.substr(0, space).c_str());
        break;
      }
    }
    return line;
  }
  return std::nullopt;
}

std::uint32_t randomSSRC() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::uint32_t>(1, 0xfffffffe)(rng);
}

}  // namespace

struct PeerImpl {
  std::string role;
  std::shared_ptr<Logger> logger;
  SignalSender sendSignal;

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  // dcMu guards dc, the "control" channel once known (a later one replaces it).
  mutable std::shared_mutex dcMu;
  GstWebRTCDataChannel* dc = nullptr;
  std::vector<GstWebRTCDataChannel*> allChannels;  // every channel we connected to, for the close
  std::vector<GstWebRTCDataChannel*> openedChannels;  // guarded by dcMu; logged as opened

  OnceSignal opened;
  explicit PeerImpl(std::size_t messageCapacity) : messages(messageCapacity) {}
  Queue<DataMessage> messages;

  std::mutex pendingMu;
  std::vector<PendingCandidate> pendingICE;

  std::atomic<bool> remoteSet{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> playing{false};
  std::mutex stateMu;  // serialises pipeline state changes and Close

  // Work forwarded from webrtcbin's threads, run by the worker in order.
  Queue<std::function<void()>> events{kEventQueueCapacity};
  std::thread worker;

  std::mutex gatherMu;
  std::condition_variable gatherCv;
  std::uint64_t gatherGeneration = 0;  // bumped on each COMPLETE

  // Woken when the buffered amount falls low or the channel closes.
  std::mutex flowMu;
  std::condition_variable_any flowCv;

  std::mutex trackMu;
  std::shared_ptr<LocalTrackState> localTrack;
  std::shared_ptr<VideoTrack> localTrackHandle;
  std::vector<std::shared_ptr<RemoteTrackState>> remoteTracks;
  Peer::TrackHandler onTrack;
  std::optional<VideoLine> offerVideo;  // from the last remote offer

  std::atomic<std::uint64_t> dcBytesSent{0};
  std::atomic<std::uint64_t> dcBytesReceived{0};

  ~PeerImpl() {
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (dc != nullptr) g_object_unref(dc);
  }

  // Runs `fn` on the worker; never blocks the calling (GStreamer) thread.
  void post(std::function<void()> fn) {
    if (!events.tryPush(std::move(fn)) && !events.closed()) {
      logger->warn("dropping webrtc event because the queue is full", {{"role", role}});
    }
  }

  void runWorker() {
    while (auto fn = events.pop()) (*fn)();
  }

  Status ensurePlaying() {
    std::lock_guard lock(stateMu);
    if (closed.load()) return Error("peer connection is closed", ErrorKind::Closed);
    if (playing.load()) return okStatus();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return Error("failed to start the webrtc pipeline");
    }
    playing = true;
    return okStatus();
  }

  Status checkOpen() const {
    if (closed.load()) return Error("peer connection is closed", ErrorKind::Closed);
    return okStatus();
  }

  // ---- signals from webrtcbin (its threads) ----

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    std::string text = candidate != nullptr ? candidate : "";
    self->post([self, mline, text] { self->sendCandidate(mline, text); });
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      std::lock_guard lock(self->gatherMu);
      ++self->gatherGeneration;
    }
    self->gatherCv.notify_all();
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    std::string name = connectionStateName(state);
    self->post([self, name] { self->logger->info("peer connection state changed", {{"state", name}}); });
  }

  static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string name = label != nullptr ? label : "";
    g_free(label);
    // Attach at once, on this thread: messages may follow immediately.
    self->post([self, name] { self->logger->info("received data channel", {{"label", name}}); });
    self->attachDataChannel(channel);
  }

  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    self->linkRemotePad(pad);
  }

  static void onChannelOpen(GstWebRTCDataChannel* channel, gpointer data) {
    static_cast<PeerImpl*>(data)->channelOpened(channel);
  }

  static void onChannelClose(GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    std::string name = channelLabel(channel);
    self->post([self, name] { self->logger->info("data channel closed", {{"label", name}}); });
    self->flowCv.notify_all();
  }

  static void onChannelString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    DataMessage msg{true, {}};
    if (str != nullptr) msg.Data.assign(str, str + std::strlen(str));
    self->receive(std::move(msg));
  }

  static void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    DataMessage msg{false, {}};
    if (bytes != nullptr) {
      gsize size = 0;
      auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
      if (p != nullptr) msg.Data.assign(p, p + size);
    }
    self->receive(std::move(msg));
  }

  static void onBufferedLow(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    { std::lock_guard lock(self->flowMu); }
    self->flowCv.notify_all();
  }

  static void onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<PeerImpl*>(data);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING) return;
    GError* err = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &err, nullptr);
    } else {
      gst_message_parse_warning(message, &err, nullptr);
    }
    std::string text = takeGError(err);
    // A far end that closes leaves the SCTP association in an error state;
    // that is the normal end of a session, not a fault.
    const bool harmless = text.find("SCTP association went into error state") != std::string::npos;
    self->post([self, text, harmless] {
      self->logger->log(harmless ? LogLevel::Debug : LogLevel::Warn, "webrtc pipeline message",
                        {{"role", self->role}, {"error", text}});
    });
  }

  static std::string channelLabel(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string name = label != nullptr ? label : "";
    g_free(label);
    return name;
  }

  // ---- work ----

  void sendCandidate(guint mline, const std::string& candidate) {
    if (candidate.empty() || closed.load()) return;
    nlohmann::json payload = {{"candidate", candidate}};
    if (auto mid = localMid(mline)) payload["sdpMid"] = *mid;
    payload["sdpMLineIndex"] = mline;
    if (Status s = sendSignal("ice", payload); !s) {
      logger->warn("failed to send ice candidate", {{"error", s.error()}});
    }
  }

  std::optional<std::string> localMid(guint mline) {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    if (desc == nullptr) return std::nullopt;
    std::optional<std::string> mid;
    if (mline < gst_sdp_message_medias_len(desc->sdp)) {
      const char* m = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(desc->sdp, mline), "mid");
      if (m != nullptr) mid = m;
    }
    gst_webrtc_session_description_free(desc);
    return mid;
  }

  void receive(DataMessage msg) {
    dcBytesReceived.fetch_add(msg.Data.size(), std::memory_order_relaxed);
    if (!messages.tryPush(std::move(msg)) && !messages.closed()) {
      logger->warn("dropping message from data channel because buffer is full");
    }
  }

  void attachDataChannel(GstWebRTCDataChannel* channel) {
    {
      std::unique_lock lock(dcMu);
      if (closed.load()) return;
      g_object_ref(channel);
      if (dc != nullptr) g_object_unref(dc);
      dc = channel;
      allChannels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
    }
    g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(kBufferedLowWater), nullptr);
    g_signal_connect(channel, "on-open", G_CALLBACK(onChannelOpen), this);
    g_signal_connect(channel, "on-close", G_CALLBACK(onChannelClose), this);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(onChannelString), this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(onChannelData), this);
    g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(onBufferedLow), this);
    // The answerer's channel often arrives already open: its on-open has
    // fired before we could connect to it.
    GstWebRTCDataChannelState state;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) channelOpened(channel);
  }

  void channelOpened(GstWebRTCDataChannel* channel) {
    // Both the ready-state check on attaching and on-open may report the
    // same opening.
    {
      std::unique_lock lock(dcMu);
      if (std::find(openedChannels.begin(), openedChannels.end(), channel) != openedChannels.end()) return;
      openedChannels.push_back(channel);
    }
    std::string name = channelLabel(channel);
    post([this, name] {
      logger->info("data channel opened", {{"role", role}, {"label", name}});
      opened.raise();
    });
  }

  void linkRemotePad(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    std::string media, encoding;
    int pt = 0;
    if (caps != nullptr && gst_caps_get_size(caps) > 0) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      if (const char* m = gst_structure_get_string(s, "media")) media = m;
      if (const char* e = gst_structure_get_string(s, "encoding-name")) encoding = e;
      gst_structure_get_int(s, "payload", &pt);
    }
    if (caps != nullptr) gst_caps_unref(caps);

    if (media != "video") {
      GstElement* sink = gst_element_factory_make("fakesink", nullptr);
      g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
      gst_bin_add(GST_BIN(pipeline), sink);
      gst_element_sync_state_with_parent(sink);
      GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
      gst_pad_link(pad, sinkPad);
      gst_object_unref(sinkPad);
      return;
    }

    auto state = std::make_shared<RemoteTrackState>("video/" + encoding, static_cast<std::uint8_t>(pt));
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
      auto* track = static_cast<RemoteTrackState*>(data);
      GstSample* sample = gst_app_sink_pull_sample(appsink);
      if (sample == nullptr) return GST_FLOW_EOS;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (buffer != nullptr && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        RTPPacket packet;
        packet.Marker = gst_rtp_buffer_get_marker(&rtp);
        packet.PayloadType = gst_rtp_buffer_get_payload_type(&rtp);
        packet.SequenceNumber = gst_rtp_buffer_get_seq(&rtp);
        packet.Timestamp = gst_rtp_buffer_get_timestamp(&rtp);
        packet.SSRC = gst_rtp_buffer_get_ssrc(&rtp);
        auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        packet.Payload.assign(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
        const std::size_t wire = gst_buffer_get_size(buffer);
        gst_rtp_buffer_unmap(&rtp);
        track->deliver(std::move(packet), wire);
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    callbacks.eos = [](GstAppSink*, gpointer data) { static_cast<RemoteTrackState*>(data)->close(); };
    // remoteTracks keeps the state alive for as long as the pipeline can
    // call back: the pipeline is stopped before the peer goes away.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, state.get(), nullptr);
    {
      std::lock_guard lock(trackMu);
      remoteTracks.push_back(state);
    }
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);

    post([this, state] {
      Peer::TrackHandler handler;
      {
        std::lock_guard lock(trackMu);
        handler = onTrack;
      }
      if (handler) handler(std::make_shared<RemoteTrack>(state));
    });
  }

  // ---- descriptions ----

  Status setDescription(const char* action, GstWebRTCSDPType type, const std::string& sdpText) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdpText.data()), sdpText.size(), sdp) !=
            GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
      gst_sdp_message_free(sdp);
      return Error("invalid session description");
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
    PromiseWait wait;
    g_signal_emit_by_name(webrtc, action, desc, wait.promise());
    gst_webrtc_session_description_free(desc);
    auto reply = wait.wait(action);
    if (!reply) return reply.error();
    return okStatus();
  }

  // create-offer / create-answer, then set-local-description.
  Status createLocal(const char* action, const char* field) {
    PromiseWait wait;
    g_signal_emit_by_name(webrtc, action, nullptr, wait.promise());
    auto reply = wait.wait(action);
    if (!reply) return reply.error();
    GstWebRTCSessionDescription* desc = nullptr;
    if (*reply == nullptr) return errorf("%s returned nothing", action);
    gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (desc == nullptr) return errorf("%s returned no description", action);
    PromiseWait setWait;
    g_signal_emit_by_name(webrtc, "set-local-description", desc, setWait.promise());
    gst_webrtc_session_description_free(desc);
    auto set = setWait.wait("set-local-description");
    if (!set) return set.error();
    return okStatus();
  }

  std::uint64_t gatheringGeneration() {
    std::lock_guard lock(gatherMu);
    return gatherGeneration;
  }

  // Gathering is complete when webrtcbin says so after the local description
  // was set (`since` is the generation before it), or already says so now.
  Status waitForGathering(std::uint64_t since, std::chrono::seconds limit) {
    std::unique_lock lock(gatherMu);
    auto complete = [&] {
      if (gatherGeneration > since || closed.load()) return true;
      GstWebRTCICEGatheringState state;
      g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
      return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    };
    // The property is polled as well: a notification missed between setting
    // the description and this wait must not cost the whole limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!complete()) {
      if (gatherCv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(100))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        if (complete()) break;
        return Error("timed out waiting for ice gathering");
      }
    }
    if (closed.load()) return Error("peer connection is closed", ErrorKind::Closed);
    return okStatus();
  }

  Status sendLocalDescription(const char* type) {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    if (desc == nullptr) return Error("local description is nil");
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text != nullptr ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return sendSignal(type, nlohmann::json{{"sdp", sdp}});
  }

  // ---- candidates ----

  std::optional<unsigned> remoteMline(const std::string& mid) {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "remote-description", &desc, nullptr);
    if (desc == nullptr) return std::nullopt;
    auto index = mlineOfMid(desc->sdp, mid);
    gst_webrtc_session_description_free(desc);
    return index;
  }

  Status applyCandidate(const PendingCandidate& c) {
    unsigned mline = 0;
    if (c.sdpMLineIndex) {
      mline = *c.sdpMLineIndex;
    } else if (c.sdpMid) {
      auto index = remoteMline(*c.sdpMid);
      if (!index) return errorf("unknown media id %q for ice candidate", *c.sdpMid);
      mline = *index;
    }
    std::string line = c.candidate;
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    if (line.rfind("candidate:", 0) != 0) line = "candidate:" + line;
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, line.c_str());
    return okStatus();
  }

  Status flushPendingICE() {
    std::lock_guard lock(pendingMu);
    for (const PendingCandidate& c : pendingICE) {
      if (Status s = applyCandidate(c); !s) return s;
    }
    pendingICE.clear();
    return okStatus();
  }

  // ---- sending ----

  Status send(std::string_view text, std::span<const std::uint8_t> bytes, bool isText, std::stop_token stop) {
    GstWebRTCDataChannel* channel = nullptr;
    {
      std::shared_lock lock(dcMu);
      if (dc != nullptr) channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(dc));
    }
    if (channel == nullptr) return Error("data channel is not ready");
    auto release = std::unique_ptr<GstWebRTCDataChannel, void (*)(GstWebRTCDataChannel*)>(
        channel, [](GstWebRTCDataChannel* c) { g_object_unref(c); });

    auto isOpen = [&] {
      GstWebRTCDataChannelState state;
      g_object_get(channel, "ready-state", &state, nullptr);
      return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && !closed.load();
    };
    if (!isOpen()) return Error("data channel is not open");

    // Flow control. The low-amount signal can race with our check, so the
    // wait re-reads the amount every few milliseconds as well.
    auto buffered = [&] {
      guint64 amount = 0;
      g_object_get(channel, "buffered-amount", &amount, nullptr);
      return amount;
    };
    if (buffered() > kBufferedHighWater) {
      std::unique_lock lock(flowMu);
      while (true) {
        if (stop.stop_requested()) return Error::cancelled();
        if (!isOpen()) return Error("data channel is not open");
        if (buffered() <= kBufferedLowWater) break;
        flowCv.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
      }
    }

    GError* err = nullptr;
    gboolean ok;
    if (isText) {
      std::string copy(text);
      ok = gst_webrtc_data_channel_send_string_full(channel, copy.c_str(), &err);
      if (ok) dcBytesSent.fetch_add(copy.size(), std::memory_order_relaxed);
    } else {
      GBytes* data = g_bytes_new(bytes.data(), bytes.size());
      ok = gst_webrtc_data_channel_send_data_full(channel, data, &err);
      g_bytes_unref(data);
      if (ok) dcBytesSent.fetch_add(bytes.size(), std::memory_order_relaxed);
    }
    if (!ok) return Error(takeGError(err));
    return okStatus();
  }

  // ---- close ----

  // sctpdec 1.22 can deadlock when the pipeline stops while a channel's
  // stream is still open (its source task stays blocked on its queue while
  // the pad is deactivated). Closing the channels first resets their streams,
  // which removes those pads in order; the wait is bounded for a far end
  // that no longer answers.
  void closeChannels() {
    std::vector<GstWebRTCDataChannel*> channels;
    {
      std::shared_lock lock(dcMu);
      for (auto* c : allChannels) channels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(c)));
    }
    auto allClosed = [&] {
      for (auto* c : channels) {
        GstWebRTCDataChannelState state;
        g_object_get(c, "ready-state", &state, nullptr);
        if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return false;
      }
      return true;
    };
    for (auto* c : channels) {
      GstWebRTCDataChannelState state;
      g_object_get(c, "ready-state", &state, nullptr);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(c);
    }
    {
      std::unique_lock lock(flowMu);
      const auto deadline = std::chrono::steady_clock::now() + kChannelCloseWait;
      while (!allClosed() && std::chrono::steady_clock::now() < deadline) {
        flowCv.wait_for(lock, std::chrono::milliseconds(10));
      }
    }
    for (auto* c : channels) g_object_unref(c);
  }

  Status close() {
    {
      std::lock_guard lock(stateMu);
      if (closed.exchange(true)) return okStatus();
    }
    flowCv.notify_all();
    gatherCv.notify_all();
    closeChannels();
    GstStateChangeReturn ret = gst_element_set_state(pipeline, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc, this);
    std::vector<GstWebRTCDataChannel*> channels;
    {
      std::unique_lock lock(dcMu);
      channels.swap(allChannels);
    }
    for (GstWebRTCDataChannel* c : channels) {
      g_signal_handlers_disconnect_by_data(c, this);
      g_object_unref(c);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    {
      std::lock_guard lock(trackMu);
      if (localTrack) localTrack->close();
      for (auto& t : remoteTracks) t->close();
    }
    messages.close();
    events.close();
    if (worker.joinable()) {
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
    if (ret == GST_STATE_CHANGE_FAILURE) return Error("failed to stop the webrtc pipeline");
    return okStatus();
  }
};

}  // namespace rtcimpl

using rtcimpl::PeerImpl;

Result<PeerPtr> NewPeer(const std::string& role, std::shared_ptr<Logger> logger, SignalSender sendSignal,
                        const WebRTCConfig& config) {
  rtcimpl::initGStreamer();
  auto impl = std::make_unique<PeerImpl>(config.MessageQueueCapacity != 0 ? config.MessageQueueCapacity
                                                                          : kPeerMessageQueueCapacity);
  impl->role = role;
  impl->logger = logger ? std::move(logger) : processLogger();
  impl->sendSignal = sendSignal ? std::move(sendSignal) : [](const std::string&, const nlohmann::json&) {
    return okStatus();
  };

  std::string stun;
  std::vector<std::string> turns;
  for (const ICEServer& server : config.ICEServers) {
    for (const std::string& url : server.URLs) {
      auto converted = rtcimpl::webrtcbinICEURL(url, server.Username, server.Credential);
      if (!converted) return converted.error();
      if (converted->rfind("stun://", 0) == 0) {
        if (stun.empty()) stun = *converted;  // webrtcbin takes a single STUN server
      } else {
        turns.push_back(*converted);
      }
    }
  }

  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (impl->pipeline == nullptr || impl->webrtc == nullptr) {
    return Error("webrtcbin is not available (install the GStreamer bad plugins and libnice)");
  }
  gst_object_ref_sink(impl->pipeline);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               rtcimpl::kJitterLatencyMs, nullptr);
  if (!stun.empty()) g_object_set(impl->webrtc, "stun-server", stun.c_str(), nullptr);
  for (const std::string& turn : turns) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) return Error("webrtcbin refused the turn server");
  }
  if (config.TransportPolicy == ICETransportPolicy::Relay) {
    g_object_set(impl->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }

  PeerImpl* self = impl.get();
  g_signal_connect(self->webrtc, "on-ice-candidate", G_CALLBACK(PeerImpl::onIceCandidate), self);
  g_signal_connect(self->webrtc, "notify::ice-gathering-state", G_CALLBACK(PeerImpl::onGatheringState), self);
  g_signal_connect(self->webrtc, "notify::connection-state", G_CALLBACK(PeerImpl::onConnectionState), self);
  g_signal_connect(self->webrtc, "on-data-channel", G_CALLBACK(PeerImpl::onDataChannel), self);
  g_signal_connect(self->webrtc, "pad-added", G_CALLBACK(PeerImpl::onPadAdded), self);
  GstBus* bus = gst_element_get_bus(self->pipeline);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus* b, GstMessage* m, gpointer data) {
        PeerImpl::onBusMessage(b, m, data);
        return GST_BUS_DROP;
      },
      self, nullptr);
  gst_object_unref(bus);

  self->worker = std::thread([self] { self->runWorker(); });
  // webrtcbin runs its operations on a thread it starts in READY; media and
  // ICE start with PLAYING, at the first offer or answer.
  if (gst_element_set_state(self->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    (void)self->close();
    return Error("failed to start the webrtc pipeline");
  }
  return PeerPtr(new Peer(std::move(impl)));
}

Peer::Peer(std::unique_ptr<PeerImpl> impl) : impl_(std::move(impl)) {}

Peer::~Peer() { (void)impl_->close(); }

Status Peer::StartOffer() {
  PeerImpl& p = *impl_;
  if (Status s = p.checkOpen(); !s) return s;
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(p.webrtc, "create-data-channel", "control", nullptr, &channel);
  if (channel == nullptr) return Error("failed to create data channel");
  p.attachDataChannel(channel);
  g_object_unref(channel);
  if (Status s = p.ensurePlaying(); !s) return s;
  const std::uint64_t generation = p.gatheringGeneration();
  if (Status s = p.createLocal("create-offer", "offer"); !s) return s;
  if (Status s = p.waitForGathering(generation, kGatheringTimeout); !s) return s;
  return p.sendLocalDescription("offer");
}

Status Peer::HandleOfferWith(const std::string& sdp, const Prepare& prepare) {
  PeerImpl& p = *impl_;
  if (Status s = p.checkOpen(); !s) return s;
  {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), msg) == GST_SDP_OK) {
      std::lock_guard lock(p.trackMu);
      p.offerVideo = rtcimpl::findVideoLine(msg);
    }
    gst_sdp_message_free(msg);
  }
  if (Status s = p.ensurePlaying(); !s) return s;
  if (Status s = p.setDescription("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, sdp); !s) return s;
  p.remoteSet = true;
  if (Status s = p.flushPendingICE(); !s) return s;
  if (prepare) {
    if (Status s = prepare(*this); !s) return s;
  }
  const std::uint64_t generation = p.gatheringGeneration();
  if (Status s = p.createLocal("create-answer", "answer"); !s) return s;
  if (Status s = p.waitForGathering(generation, kGatheringTimeout); !s) return s;
  return p.sendLocalDescription("answer");
}

Status Peer::HandleAnswer(const std::string& sdp) {
  PeerImpl& p = *impl_;
  if (Status s = p.checkOpen(); !s) return s;
  if (Status s = p.setDescription("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp); !s) return s;
  p.remoteSet = true;
  return p.flushPendingICE();
}

Status Peer::AddICE(const std::string& candidate, const std::optional<std::string>& sdpMid,
                    const std::optional<std::uint16_t>& sdpMLineIndex) {
  PeerImpl& p = *impl_;
  if (Status s = p.checkOpen(); !s) return s;
  if (trim(candidate).empty()) return okStatus();
  if (Status s = rtcimpl::validateCandidate(candidate); !s) return s;
  rtcimpl::PendingCandidate c{candidate, sdpMid, sdpMLineIndex};
  if (p.remoteSet.load()) return p.applyCandidate(c);
  std::lock_guard lock(p.pendingMu);
  p.pendingICE.push_back(std::move(c));
  return okStatus();
}

Status Peer::SendText(std::string_view text, std::stop_token stop) { return impl_->send(text, {}, true, stop); }

Status Peer::SendBinary(std::span<const std::uint8_t> data, std::stop_token stop) {
  return impl_->send({}, data, false, stop);
}

Queue<DataMessage>& Peer::Messages() { return impl_->messages; }
OnceSignal& Peer::Opened() { return impl_->opened; }

std::uint64_t Peer::BufferedAmount() const {
  std::shared_lock lock(impl_->dcMu);
  if (impl_->dc == nullptr) return 0;
  guint64 amount = 0;
  g_object_get(impl_->dc, "buffered-amount", &amount, nullptr);
  return amount;
}

Result<std::shared_ptr<VideoTrack>> Peer::AddVideoTrack() {
  PeerImpl& p = *impl_;
  if (Status s = p.checkOpen(); !s) return s.error();
  std::lock_guard lock(p.trackMu);
  if (p.localTrackHandle) return p.localTrackHandle;
  int pt = 96;
  std::string padName = "sink_%u";
  if (p.offerVideo) {
    if (p.offerVideo->payloadType >= 0) pt = p.offerVideo->payloadType;
    // After the remote offer, bind to the transceiver webrtcbin made for the
    // offer's video m-line.
    if (p.remoteSet.load()) padName = format("sink_%d", p.offerVideo->mline);
  }
  const std::uint32_t ssrc = rtcimpl::randomSSRC();
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (appsrc == nullptr) return Error("appsrc is not available");
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, "VP8", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                      pt, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               "block", FALSE, "max-bytes", static_cast<guint64>(16 << 20), nullptr);
  gst_bin_add(GST_BIN(p.pipeline), appsrc);
  GstPad* src = gst_element_get_static_pad(appsrc, "src");
  GstPad* sink = gst_element_request_pad_simple(p.webrtc, padName.c_str());
  if (sink == nullptr || gst_pad_link(src, sink) != GST_PAD_LINK_OK) {
    gst_caps_unref(caps);
    gst_object_unref(src);
    if (sink != nullptr) gst_object_unref(sink);
    gst_bin_remove(GST_BIN(p.pipeline), appsrc);
    return Error("failed to add the video track");
  }
  // The answer is made before appsrc has pushed its caps; without codec
  // preferences on the transceiver webrtcbin then finds no codec for the
  // m-line and answers it without our track.
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans != nullptr) {
    g_object_set(trans, "codec-preferences", caps, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 nullptr);
    gst_object_unref(trans);
  }
  gst_caps_unref(caps);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_element_sync_state_with_parent(appsrc);
  p.localTrack = std::make_shared<rtcimpl::LocalTrackState>(GST_ELEMENT(gst_object_ref(appsrc)),
                                                            static_cast<std::uint8_t>(pt), ssrc);
  p.localTrackHandle = std::make_shared<VideoTrack>(p.localTrack);
  return p.localTrackHandle;
}

Status Peer::AddRecvOnlyVideoTransceiver() {
  PeerImpl& p = *impl_;
  if (Status s = p.checkOpen(); !s) return s;
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96");
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(p.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
  gst_caps_unref(caps);
  if (trans == nullptr) return Error("failed to add video transceiver");
  gst_object_unref(trans);
  return okStatus();
}

namespace {

std::string structString(const GstStructure* s, const char* field) {
  const char* v = gst_structure_get_string(s, field);
  return v != nullptr ? v : "";
}

std::uint64_t structUnsigned(const GstStructure* s, const char* field) {
  guint64 u64 = 0;
  guint u = 0;
  gint64 i64 = 0;
  gint i = 0;
  if (gst_structure_get_uint64(s, field, &u64)) return u64;
  if (gst_structure_get_uint(s, field, &u)) return u;
  if (gst_structure_get_int64(s, field, &i64)) return i64 > 0 ? static_cast<std::uint64_t>(i64) : 0;
  if (gst_structure_get_int(s, field, &i)) return i > 0 ? static_cast<std::uint64_t>(i) : 0;
  return 0;
}

std::int64_t structSigned(const GstStructure* s, const char* field) {
  gint64 i64 = 0;
  gint i = 0;
  guint64 u64 = 0;
  guint u = 0;
  if (gst_structure_get_int64(s, field, &i64)) return i64;
  if (gst_structure_get_int(s, field, &i)) return i;
  if (gst_structure_get_uint64(s, field, &u64)) return static_cast<std::int64_t>(u64);
  if (gst_structure_get_uint(s, field, &u)) return u;
  return 0;
}

}  // namespace

Result<StatsReport> Peer::GetStats() {
  PeerImpl& p = *impl_;
  if (Status s = p.checkOpen(); !s) return s.error();
  rtcimpl::PromiseWait wait;
  g_signal_emit_by_name(p.webrtc, "get-stats", nullptr, wait.promise());
  auto reply = wait.wait("get-stats");
  if (!reply) return reply.error();

  StatsReport report;
  struct RawPair {
    std::string id, local, remote;
  };
  std::vector<RawPair> pairs;
  double rtt = 0;
  struct RawInbound {
    std::uint32_t ssrc = 0;
    std::string codecID;
    std::uint64_t packetsReceived = 0, bytesReceived = 0;
    std::int64_t packetsLost = 0;
  };
  std::vector<RawInbound> inbound;

  const GstStructure* all = *reply;
  const int n = all != nullptr ? gst_structure_n_fields(all) : 0;
  for (int i = 0; i < n; ++i) {
    const char* name = gst_structure_nth_field_name(all, i);
    const GValue* value = gst_structure_get_value(all, name);
    if (value == nullptr || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* s = gst_value_get_structure(value);
    if (p.logger->enabled(LogLevel::Debug)) {
      gchar* text = gst_structure_to_string(s);
      p.logger->debug("webrtc stats entry", {{"entry", std::string(text != nullptr ? text : "")}});
      g_free(text);
    }
    GstWebRTCStatsType type;
    if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) continue;
    std::string id = structString(s, "id");
    if (id.empty()) id = name;
    switch (type) {
      case GST_WEBRTC_STATS_CANDIDATE_PAIR:
        pairs.push_back({id, structString(s, "local-candidate-id"), structString(s, "remote-candidate-id")});
        break;
      case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
        report.Candidates.push_back(
            {id, structString(s, "candidate-type"), type == GST_WEBRTC_STATS_REMOTE_CANDIDATE});
        break;
      case GST_WEBRTC_STATS_CODEC: {
        std::string mime = structString(s, "mime-type");
        if (mime.empty()) {
          std::string encoding = structString(s, "encoding-name");
          if (!encoding.empty()) mime = "video/" + encoding;
        }
        report.Codecs.push_back({id, mime});
        break;
      }
      case GST_WEBRTC_STATS_INBOUND_RTP:
        inbound.push_back({static_cast<std::uint32_t>(structUnsigned(s, "ssrc")), structString(s, "codec-id"),
                           structUnsigned(s, "packets-received"), structUnsigned(s, "bytes-received"),
                           structSigned(s, "packets-lost")});
        break;
      case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: {
        double r = 0;
        if (gst_structure_get_double(s, "round-trip-time", &r) && r > 0) rtt = r;
        break;
      }
      default:
        break;
    }
  }


  GstWebRTCICEConnectionState ice;
  g_object_get(p.webrtc, "ice-connection-state", &ice, nullptr);
  const bool connected =
      ice == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || ice == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
  const char* state = connected ? "succeeded" : (ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ? "failed" : "in-progress");

  std::uint64_t bytesSent = p.dcBytesSent.load();
  std::uint64_t bytesReceived = p.dcBytesReceived.load();
  std::uint32_t discarded = 0;
  std::vector<std::shared_ptr<rtcimpl::RemoteTrackState>> remotes;
  {
    std::lock_guard lock(p.trackMu);
    if (p.localTrack) {
      bytesSent += p.localTrack->bytesSent.load();
      discarded = p.localTrack->packetsDiscarded.load();
    }
    remotes = p.remoteTracks;
  }
  for (const auto& r : remotes) bytesReceived += r->bytesReceived.load();

  // One pair carries everything (max-bundle, one component); webrtcbin lists
  // only the selected one, if any.
  CandidatePairStats pair;
  pair.ID = "candidate-pair";
  if (!pairs.empty()) {
    pair.ID = pairs.front().id;
    pair.LocalCandidateID = pairs.front().local;
    pair.RemoteCandidateID = pairs.front().remote;
    // webrtcbin 1.22 files the pair's local candidate as a remote-candidate
    // entry and the other way round; the pair's own ids are right, so each
    // candidate's side is taken from the pair. Relay detection must look at
    // both candidates anyway.
    for (auto& c : report.Candidates) {
      if (c.ID == pair.LocalCandidateID) c.Remote = false;
      if (c.ID == pair.RemoteCandidateID) c.Remote = true;
    }
  }
  pair.Nominated = connected;
  pair.State = state;
  pair.BytesSent = bytesSent;
  pair.BytesReceived = bytesReceived;
  pair.CurrentRoundTripTime = rtt;
  pair.PacketsDiscardedOnSend = discarded;
  report.CandidatePairs.push_back(pair);

  for (std::size_t i = 0; i < remotes.size(); ++i) {
    const auto& r = remotes[i];
    InboundRTPStats in;
    in.ID = format("inbound-rtp-video-%d", static_cast<int>(i));
    in.Kind = "video";
    // Packet, byte and loss counts from webrtcbin's entry for the track's
    // SSRC; our own counts until it has one.
    in.PacketsReceived = r->packetsReceived.load();
    in.BytesReceived = r->bytesReceived.load();
    const std::uint32_t ssrc = r->ssrc.load();
    for (const RawInbound& raw : inbound) {
      if (ssrc == 0 || raw.ssrc != ssrc) continue;
      in.ID = format("rtp-inbound-stream-stats_%d", static_cast<std::int64_t>(raw.ssrc));
      in.CodecID = raw.codecID;
      in.PacketsReceived = raw.packetsReceived;
      in.BytesReceived = raw.bytesReceived;
      in.PacketsLost = raw.packetsLost;
    }
    // webrtcbin's codec entry of a received stream carries no MIME type.
    auto codec = std::find_if(report.Codecs.begin(), report.Codecs.end(),
                              [&](const CodecStats& c) { return !in.CodecID.empty() && c.ID == in.CodecID; });
    if (codec == report.Codecs.end()) {
      if (in.CodecID.empty()) in.CodecID = format("codec-video-%d", static_cast<int>(i));
      report.Codecs.push_back({in.CodecID, r->codec});
    } else if (codec->MimeType.empty()) {
      codec->MimeType = r->codec;
    }
    in.FramesDecoded = r->framesReceived.load();
    in.FrameWidth = static_cast<std::uint32_t>(std::max(0, r->frameWidth.load()));
    in.FrameHeight = static_cast<std::uint32_t>(std::max(0, r->frameHeight.load()));
    report.InboundRTP.push_back(in);
  }
  return report;
}

void Peer::OnTrack(TrackHandler handler) {
  std::lock_guard lock(impl_->trackMu);
  impl_->onTrack = std::move(handler);
}

std::string Peer::ConnectionState() const {
  GstWebRTCPeerConnectionState state;
  g_object_get(impl_->webrtc, "connection-state", &state, nullptr);
  return rtcimpl::connectionStateName(state);
}

Status Peer::Close() { return impl_->close(); }

const std::string& Peer::Role() const { return impl_->role; }

}  // namespace korvel
