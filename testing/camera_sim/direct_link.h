#pragma once
// One direct-socket connection of the simulated camera: packets of FF 14 35 FF, channel byte,
// 16-bit length and payload; channel 0 carries 8-byte-headed CGI requests in and 22-byte-headed
// replies out; channels 1 and 2 carry pushed frames out.
#include "camera_service.h"

// Serves one accepted connection until the peer closes it or breaks the format.
void serveDirectLink(int sock, int connectionId, const CameraAccount &account, const MediaSource &media, SimLog &log);
