/*
 * Draws a single-line bar on standard error and redraws it in place with a carriage return.
 * Advance adds to the count and redraws at most every 100 ms. Finish draws a full bar and ends the
 * line, and the destructor calls it so a shown bar always ends its line. When the bar is not
 * shown, Advance only counts.
 */
#include "qbpack/progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define QB_ISATTY _isatty
#define QB_STDERR_FD 2
#else
#include <unistd.h>
#define QB_ISATTY isatty
#define QB_STDERR_FD STDERR_FILENO
#endif

namespace {

constexpr int BarWidth = 30;
constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr double Megabyte = 1024.0 * 1024.0;

}

Progress::Progress(std::string what, uint64_t total, bool enabled)
    : what_(std::move(what)), total_(total), shown_(enabled && QB_ISATTY(QB_STDERR_FD))
{
}

Progress::~Progress()
{
    Finish();
}

void Progress::Advance(uint64_t bytes)
{
    done_ += bytes;
    if (!shown_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ >= RedrawInterval) {
        lastDraw_ = now;
        Draw();
    }
}

void Progress::Finish()
{
    // finished_ makes a second call, such as the destructor's after an explicit Finish, do
    // nothing, so the newline is written once.
    if (!shown_ || finished_)
        return;
    finished_ = true;
    done_ = total_;
    Draw();
    std::fputc('\n', stderr);
}

void Progress::Draw()
{
    // A zero total counts as complete. For example, 15 MiB done of 60 gives 0.25, which is 7 of 30
    // marks (7.5 truncated) and 25%.
    const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
    const int filled = static_cast<int>(fraction * BarWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(BarWidth, '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%  %.1f of %.1f MB", what_.c_str(), bar.c_str(), static_cast<int>(fraction * 100),
                 static_cast<double>(done_) / Megabyte, static_cast<double>(total_) / Megabyte);
    std::fflush(stderr);
}
