/*
 * Answers an HTTP request with a file's bytes, read piece by piece as httplib asks for them.
 * sendFile opens the file, measures it and registers a provider; the provider then seeks to each
 * offset, reads at most one chunk and writes it to the sink. A body with a stall point is sent up
 * to that byte, and then the connection is held open.
 */
#include "file_body.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace fake_cloud {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

}  // namespace

void sendFile(const FileBody &body, const std::string &contentType, bool ranged, httplib::Response &out,
              std::function<bool()> keepWaiting) {
  // Shared because the provider lambda keeps using the stream after sendFile has returned.
  auto file = std::make_shared<std::ifstream>(body.path, std::ios::binary);
  if (!*file) {
    out.status = 404;
    out.set_content(R"({"error":"No such file."})", "application/json");
    return;
  }
  file->seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(file->tellg());
  // Only a plain 200 becomes 206; another status set beforehand is kept.
  if (ranged && out.status == 200) out.status = 206;
  const long long stall = body.stallAfterBytes;
  out.set_content_provider(size, contentType.c_str(),
                           [file, stall, keepWaiting](size_t offset, size_t length, httplib::DataSink &sink) {
                             size_t take = std::min(length, kChunkBytes);
                             // With a stall at 100000, the calls take 65536 bytes, then 34464,
                             // then 0, which starts the wait. A negative value means no stall.
                             if (stall >= 0 && offset + take > static_cast<size_t>(stall)) {
                               take = offset < static_cast<size_t>(stall) ? static_cast<size_t>(stall) - offset : 0;
                               if (take == 0) {
                                 // Hold the connection open without sending, until the client leaves.
                                 while (keepWaiting() && sink.is_writable())
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 return false;
                               }
                             }
                             std::string chunk(take, '\0');
                             file->seekg(static_cast<std::streamoff>(offset));
                             file->read(chunk.data(), static_cast<std::streamsize>(take));
                             // A short read, as when the file shrank after it was measured, ends
                             // the response as failed.
                             if (file->gcount() != static_cast<std::streamsize>(take)) return false;
                             return sink.write(chunk.data(), chunk.size());
                           });
}

}  // namespace fake_cloud
