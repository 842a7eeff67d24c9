#pragma once
// The server parameter of a connect: an init text, or the LAN-scan form
// {"InitString":"...","0x7X_Timeout":N,"SkipP2P":1}.
#include <string>

struct PpcsServerParam {
  std::string init;        // the init text (empty when none was given)
  bool lanScan = false;    // the parameter had the LAN-scan form
  bool skipP2P = false;    // stay on the LAN: no servers, no hole punching
  int timeoutSeconds = 0;  // asked-for connect time-out (0: none given)
};

// False when the text opens like the LAN-scan form but is not a valid one. Null is no parameter.
bool ppcs_parse_server_param(const char *text, PpcsServerParam &out);
