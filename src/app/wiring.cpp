#include "app/wiring.h"

#include <thread>

#include "app/startup.h"
#include "app/state.h"
#include "core/format.h"
#include "ui/app_server.h"
#include "video/frame_store.h"

namespace korvel {

namespace {

// The shared run-time objects; built once, they live until the process ends.
struct Runtime {
  std::shared_ptr<FrameStore> frames;
  std::shared_ptr<SharedState> state;
  std::unique_ptr<AppServer> ui;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

}  // namespace

Status runWiring(StartupValues& v) {
  Runtime& rt = runtime();
  // 1. Frame store.
  rt.frames = NewFrameStore();
  // 2. Shared state and the password holder.
  std::string apiKey, userEmail, apiURL;
  {
    std::lock_guard lock(v.configMu);
    apiKey = v.config.APIKey;
    userEmail = v.config.UserEmail;
    apiURL = v.config.APIURL;
  }
  rt.state = std::make_shared<SharedState>(initialAppState(v.deviceCode, v.tempPassword, apiKey, userEmail, apiURL),
                                           v.tempPassword);
  // 3. File senders and receivers join here once they exist; until then no
  // offer is ever pending.
  // 4. The UI server.
  rt.ui = NewAppServer(v.logger, v.uiBind, rt.frames, rt.state->readState());
  // 5. Actions, in the fixed order of registration.
  rt.ui->SetStateProvider(makeStateProvider(rt.state, nullptr, nullptr));
  rt.ui->SetStopHandler(makeStopAction(v.mainContext));
  // 6. The UI server task; its failure ends the process.
  std::thread([&v, ui = rt.ui.get()] {
    if (Status st = ui->Start(v.mainContext.get_token()); !st) {
      v.logger->error("app ui server failed", {{"error", st.error()}});
      v.mainContext.request_stop();
    }
  }).detach();
  // 7. The browser, without waiting for the server to listen; failures are
  // left to the user, who can open the address by hand.
  if (v.openBrowser) (void)OpenBrowser(format("http://%s/", v.uiBind));
  return okStatus();
}

}  // namespace korvel
