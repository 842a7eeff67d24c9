#pragma once

namespace fake_cloud {

class Router;

// One function per area of the cloud API; each adds its routes to the table.
void addAuthRoutes(Router &router);
void addAccountRoutes(Router &router);
// Sites, devices, credentials; "/__control/presence" (rendezvous servers report cameras).
void addDeviceRoutes(Router &router);
// Alerts, media and insights; "/__control/alerts".
void addAlertRoutes(Router &router);
// The assistant's allowance and answers.
void addAssistantRoutes(Router &router);
// The weekly e-mail summary.
void addReportRoutes(Router &router);
void addSupportRoutes(Router &router);
// What the camera check asks: a device's record, its connect target, a 4G camera's wake-up.
void addCameraCheckRoutes(Router &router);
// Recorded clips: events, their dates, removal, day reels.
void addEventRoutes(Router &router);
// Memory cards relayed from the cameras: days, segments, stretches as playlists.
void addCardRoutes(Router &router);
// The assistant's searches of a card's day.
void addCardSearchRoutes(Router &router);
// The device vendor's virtual-id lookup and init-string service (outside "/v2").
void addVendorRoutes(Router &router);
// The response service's dispatch, a device's place written back, and the stand-in map script.
void addSosRoutes(Router &router);
// The test control interface under "/__control".
void addControlRoutes(Router &router);

inline void addAllRoutes(Router &router) {
  addAuthRoutes(router);
  addAccountRoutes(router);
  addDeviceRoutes(router);
  addAlertRoutes(router);
  addAssistantRoutes(router);
  addReportRoutes(router);
  addSupportRoutes(router);
  addCameraCheckRoutes(router);
  addEventRoutes(router);
  addCardRoutes(router);
  addCardSearchRoutes(router);
  addVendorRoutes(router);
  addSosRoutes(router);
  addControlRoutes(router);
}

}  // namespace fake_cloud
