#include "sim_log.h"

#include <chrono>

bool SimLog::open(const std::string &path)
{
    file_ = std::fopen(path.c_str(), "ab");
    return file_ != nullptr;
}

void SimLog::write(nlohmann::json entry)
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    entry["tm"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}
