// The device vendor's two services beside the cloud API: the virtual-id lookup and the P2P
// init-string service. Outside "/v2", no bearer, never wrapped in the envelope.
#include "routes.h"

#include "../router.h"
#include "../world.h"

namespace fake_cloud {

namespace {

Reply _plain(int status, nlohmann::json body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.envelopeAllowed = false;
  return reply;
}

// The seed's "vuids"[ID] as it is ({"supplier","cluster","uid"}); 404 for an unknown id.
Reply _lookup(Context &context) {
  const std::string vuid = context.request.queryValue("vuid").value_or(std::string());
  const nlohmann::json vuids = context.world.data.value("vuids", nlohmann::json::object());
  if (vuid.empty() || !vuids.is_object() || !vuids.contains(vuid))
    return _plain(404, {{"error", "Unknown virtual id."}});
  return _plain(200, vuids[vuid]);
}

// {"uid":[prefix]}: the seed's "initStrings"[prefix] as a JSON array; [] for an unknown prefix.
Reply _initString(Context &context) {
  const nlohmann::json body = context.request.object();
  const auto uid = body.find("uid");
  if (uid == body.end() || !uid->is_array() || uid->empty() || !(*uid)[0].is_string())
    return _plain(400, {{"error", "uid must be a list with one prefix."}});
  const std::string prefix = (*uid)[0].get<std::string>();
  const nlohmann::json strings = context.world.data.value("initStrings", nlohmann::json::object());
  nlohmann::json answer = nlohmann::json::array();
  if (strings.is_object() && strings.contains(prefix)) answer.push_back(strings[prefix]);
  return _plain(200, answer);
}

}  // namespace

void addVendorRoutes(Router &router) {
  router.add("GET", "/vendor/lookup", Access::open, _lookup);
  router.add("POST", "/getInitstring", Access::open, _initString);
}

}  // namespace fake_cloud
