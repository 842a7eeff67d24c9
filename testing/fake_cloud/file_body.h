#pragma once

#include "router.h"

#include <functional>

namespace httplib {
struct Response;
}

namespace fake_cloud {

// Sends `body` as the response: its size up front, the bytes in chunks that are read only as
// they go out (so a range request reads only its range). `keepWaiting` is asked while a stall
// holds the connection; false ends it. A file that cannot be read answers 404; a request for a
// range (`ranged`) is answered 206.
void sendFile(const FileBody &body, const std::string &contentType, bool ranged, httplib::Response &out,
              std::function<bool()> keepWaiting);

}  // namespace fake_cloud
