/*
 * Implements the one live application state: SharedState keeps the AppState and the temporary
 * password behind separate reader-writer locks, and sessions change it through a StateUpdater that
 * holds only a weak pointer. Notices set by setToast are cleared later by a callback on the
 * process timer thread, whose handles are kept in a deque. Free helpers build the initial state,
 * append bounded chat lines, assemble the state response with pending file offers, and start
 * xdg-open without waiting for it.
 */
#include "app/state.h"

#include <thread>

#include "core/format.h"
#include "core/strings.h"
#include "core/subprocess.h"

namespace korvel {

namespace {
constexpr std::size_t kMaxChatLines = 200;
}

SharedState::SharedState(AppState initial, std::string password, std::chrono::milliseconds toastLifetime)
    : state_(std::move(initial)), password_(trim(password)), toastLifetime_(toastLifetime) {}

AppState SharedState::readState() const {
  std::shared_lock lock(stateLock_);
  return state_;
}

void SharedState::updateState(const StateChange& change) {
  std::unique_lock lock(stateLock_);
  change(state_);
}

PolicyState SharedState::currentPolicy() const {
  std::shared_lock lock(stateLock_);
  return state_.Policy;
}

void SharedState::setToast(std::string_view text) {
  std::string notice = trim(text);
  if (notice.empty()) return;
  updateState([&](AppState& s) { s.Toast = notice; });
  const auto when = Clock::now() + toastLifetime_;
  // weak_from_this is empty unless the object is owned by a shared_ptr; in that case the timer
  // finds nothing to lock and the notice is never cleared.
  std::weak_ptr<SharedState> self = weak_from_this();
  TimerHandle timer = runAt(when, [self, notice] {
    if (auto s = self.lock()) {
      s->updateState([&](AppState& st) {
        // Only the same text is cleared, so a newer notice survives. For example, "A" is set at 0
        // s and "B" at 3 s; A's timer at 8 s sees "B" and leaves it, and B's timer clears it at 11
        // s.
        if (st.Toast == notice) st.Toast.clear();
      });
    }
  });
  std::lock_guard lock(toastMu_);
  // Handles of timers that have fired are only kept so that destroying the
  // state withdraws the pending ones.
  while (!toastTimers_.empty() && toastTimers_.front().first < Clock::now()) toastTimers_.pop_front();
  toastTimers_.emplace_back(when, std::move(timer));
}

std::string SharedState::getPassword() const {
  std::shared_lock lock(passwordLock_);
  return trim(password_);
}

void SharedState::setPassword(std::string_view password) {
  std::unique_lock lock(passwordLock_);
  password_ = trim(password);
}

StateUpdater SharedState::updater() {
  std::weak_ptr<SharedState> self = weak_from_this();
  return [self](const StateChange& change) {
    // Once the state is gone, changes are dropped silently, so a late session callback does not
    // keep the state alive.
    if (auto s = self.lock()) s->updateState(change);
  };
}

AppState initialAppState(const std::string& deviceCode, const std::string& password, const std::string& apiKey,
                         const std::string& userEmail, const std::string& apiURL) {
  AppState s;
  s.Host.SessionID = deviceCode;
  s.Host.ConnectPassword = password;
  // Signed-in is decided only by a non-blank API key; the email and URL do not count.
  const bool loggedIn = !trim(apiKey).empty();
  if (!loggedIn) s.Host.LastError = "Требуется вход в аккаунт.";
  s.Auth.LoggedIn = loggedIn;
  s.Auth.Email = trim(userEmail);
  s.Auth.APIURL = trim(apiURL);
  s.Policy = {.Loaded = false, .RequireConfirmation = true, .AllowFileTransfer = true, .AllowChat = true,
              .AllowClipboardText = true};
  return s;
}

void appendChat(const StateUpdater& update, std::string_view from, std::string_view text) {
  std::string line = trim(text);
  if (line.empty()) return;
  std::string sender = trim(from);
  if (sender.empty()) sender = "peer";
  // Milliseconds since the Unix epoch from the wall clock, taken outside the lock.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  update([&](AppState& s) {
    s.Chat.push_back({now, sender, line});
    // With 201 lines, the one oldest line is erased and 200 remain.
    if (s.Chat.size() > kMaxChatLines) s.Chat.erase(s.Chat.begin(), s.Chat.end() - kMaxChatLines);
  });
}

AppServer::StateProvider makeStateProvider(std::shared_ptr<const SharedState> state, PendingLookup hostPending,
                                           PendingLookup viewerPending) {
  return [state = std::move(state), hostPending = std::move(hostPending), viewerPending = std::move(viewerPending)] {
    AppState s = state->readState();
    // A null lookup, as the wiring passes today, yields an empty record.
    s.HostIncomingFile = hostPending ? hostPending() : IncomingFileState{};
    s.ViewerIncomingFile = viewerPending ? viewerPending() : IncomingFileState{};
    return s;
  };
}

AppServer::StopHandler makeStopAction(std::stop_source mainContext) {
  // The copied stop_source shares its stop state with mainContext, so stopping the copy stops
  // every token of the process; mutable is needed because request_stop is not const.
  return [mainContext]() mutable { mainContext.request_stop(); };
}

Status OpenBrowser(const std::string& url) {
  auto path = lookPath("xdg-open");
  if (!path) return path.error();
  auto proc = Process::start({.argv = {*path, url},
                              .stdinMode = ProcessOptions::Stream::Null,
                              .stdoutMode = ProcessOptions::Stream::Null,
                              .stderrMode = ProcessOptions::Stream::Null,
                              .extraEnv = {}});
  if (!proc) return proc.error();
  // Reap it in the background; the browser it starts outlives it.
  std::thread([p = std::shared_ptr<Process>(std::move(*proc))] { (void)p->wait(); }).detach();
  return okStatus();
}

}  // namespace korvel
