// The signed-in account: its subscription.
#include "routes.h"

#include "../router.h"
#include "../world.h"

namespace fake_cloud {

namespace {

// A null subscription means none is active and gives a 404; anything else goes out unchanged as
// the payload, whatever its shape.
Reply _currentSubscription(Context &context) {
  if (context.account->subscription.is_null()) return Reply::error(404, "No active subscription.");
  return Reply::ok(context.account->subscription);
}

}  // namespace

void addAccountRoutes(Router &router) {
  router.add("GET", "/v2/subscriptions/current", Access::account, _currentSubscription);
}

}  // namespace fake_cloud
