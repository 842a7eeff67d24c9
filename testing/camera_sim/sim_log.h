#pragma once
// JSON-lines log of what the simulated camera received and answered; tests assert on it.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>

class SimLog {
public:
    bool open(const std::string &path);
    // One line, written and flushed at once.
    void write(nlohmann::json entry);

private:
    std::mutex mutex_;
    std::FILE *file_ = nullptr;
};
