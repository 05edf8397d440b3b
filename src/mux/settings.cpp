// Checking a session's settings.
#include "mux/settings.h"

namespace mux {

// Stops at the first setting that fails, so a caller with several bad ones learns of them one at a
// time.
base::Error Validate(const Settings& s) {
  if (s.acceptBacklog == 0) {
    return base::New("invalid settings: accept backlog must be positive");
  }
  // An interval of zero passes while keep-alive is off.
  if (s.enableKeepAlive && s.keepAliveInterval <= base::Duration::zero()) {
    return base::New("invalid settings: keep-alive interval must be positive");
  }
  if (s.connectionWriteTimeout <= base::Duration::zero()) {
    return base::New("invalid settings: connection write timeout must be positive");
  }
  // A stream's receive credit starts at kInitialWindow; with a smaller target, windowDelta would
  // come out negative and grant nothing.
  if (s.streamWindow < kInitialWindow) {
    return base::Errorf("invalid settings: max stream window must be at least {}", kInitialWindow);
  }
  if (s.autoWindow && s.streamWindowMax < kInitialWindow) {
    return base::Errorf("invalid settings: stream window cap must be at least {}", kInitialWindow);
  }
  return {};
}

}  // namespace mux
