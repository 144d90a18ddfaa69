// The one live application state, the temporary password, and the accessors
// through which every action and both sessions read and change them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "ui/app_server.h"
#include "ui/app_state.h"

namespace korvel {

using StateChange = std::function<void(AppState&)>;
// `updateState` bound to the shared state, as the sessions and chat get it.
using StateUpdater = std::function<void(const StateChange&)>;

class SharedState : public std::enable_shared_from_this<SharedState> {
 public:
  // `toastLifetime` is how long a notice stays before it is cleared again.
  SharedState(AppState initial, std::string password,
              std::chrono::milliseconds toastLifetime = std::chrono::seconds(8));

  // A copy taken under the shared lock.
  AppState readState() const;
  // Runs `change` under the exclusive lock. A change only assigns fields; it
  // may call getPassword, never another state accessor, and never blocks.
  void updateState(const StateChange& change);
  // Loaded, RequireConfirmation, AllowFileTransfer, AllowChat, AllowClipboardText.
  PolicyState currentPolicy() const;
  // Shows the trimmed text as the notice and clears it after the lifetime
  // unless a different notice has replaced it; blank text does nothing.
  void setToast(std::string_view text);

  std::string getPassword() const;
  // Stores the trimmed text; the host's ConnectPassword is the caller's business.
  void setPassword(std::string_view password);

  StateUpdater updater();

 private:
  mutable std::shared_mutex stateLock_;
  AppState state_;
  mutable std::shared_mutex passwordLock_;
  std::string password_;
  const std::chrono::milliseconds toastLifetime_;
  std::mutex toastMu_;
  std::deque<std::pair<Clock::time_point, TimerHandle>> toastTimers_;
};

// The initial state: the device code and password, "Требуется вход в
// аккаунт." while no API key is configured, sign-in fields from the trimmed
// configuration values, every policy flag allowed until a policy arrives.
AppState initialAppState(const std::string& deviceCode, const std::string& password, const std::string& apiKey,
                         const std::string& userEmail, const std::string& apiURL);

// Appends a chat line (trimmed text, "peer" for a blank sender) in one state
// change, keeping the newest 200 lines. A blank text adds nothing.
void appendChat(const StateUpdater& update, std::string_view from, std::string_view text);

// The pending offer of a file receiver, or an all-empty record.
using PendingLookup = std::function<IncomingFileState()>;

// GET "/api/state": the shared state with both incoming-file records filled
// from the receivers; the stored state keeps them empty.
AppServer::StateProvider makeStateProvider(std::shared_ptr<const SharedState> state, PendingLookup hostPending,
                                           PendingLookup viewerPending);

// The stop action: ends the process by cancelling mainContext.
AppServer::StopHandler makeStopAction(std::stop_source mainContext);

// Starts xdg-open (from the search path) with the URL and does not wait for
// it; fails only when it cannot be started.
Status OpenBrowser(const std::string& url);

}  // namespace korvel
