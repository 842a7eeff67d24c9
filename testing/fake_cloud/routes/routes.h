#pragma once

namespace fake_cloud {

class Router;

// One function per area of the cloud API; each adds its routes to the table.
void addAuthRoutes(Router &router);
void addAccountRoutes(Router &router);
void addDeviceRoutes(Router &router);
// The test control interface under "/__control".
void addControlRoutes(Router &router);

inline void addAllRoutes(Router &router) {
  addAuthRoutes(router);
  addAccountRoutes(router);
  addDeviceRoutes(router);
  addControlRoutes(router);
}

}  // namespace fake_cloud
