// A progress bar on standard error, for long runs at a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class Progress {
public:
    // Shown only when `enabled` and standard error is a terminal.
    Progress(std::string what, uint64_t total, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Advance(uint64_t bytes);
    void Finish();

private:
    void Draw();

    std::string what_;
    uint64_t total_;
    uint64_t done_ = 0;
    bool shown_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};
