/*
 * Gives connect outcomes their names and reads the device key out of whichever report an SdkEvent
 * holds.
 */
#include "core/zsdk_adapter.h"

QString nameOf(ConnectOutcome outcome) {
  // Indexed by the enum's value, so the names must keep the order of ConnectOutcome.
  static const char *const names[] = {"loggedIn",      "p2pOffline",   "p2pTimeout", "loginRejected",
                                      "illegalDevice", "loginTimeout", "maxUsers"};
  return QString::fromLatin1(names[int(outcome)]);
}

std::optional<int> keyOf(const SdkEvent &event) {
  // Compiles only while each type in the variant has a `key` member.
  return std::visit([](const auto &e) { return e.key; }, event);
}
