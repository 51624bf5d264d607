/*
 * Reads whole files into memory and writes output through a temporary file that replaces the
 * target only when Commit succeeds. AtomicOutput opens "<target>.qbpack-tmp" in its constructor,
 * Write appends to it, and Commit flushes, closes and renames it over the target. If Commit is
 * never reached, the destructor closes and deletes the temporary file.
 */
#include "qbpack/file_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "qbpack/errors.h"

namespace fs = std::filesystem;

namespace {

std::string Describe(const fs::path& path, const std::string& reason)
{
    return path.string() + ": " + reason;
}

}

Bytes ReadWholeFile(const fs::path& path)
{
    std::error_code ec;
    // Folders are turned away before opening, with their own message rather than an errno text.
    if (fs::is_directory(path, ec))
        throw PackError(Describe(path, "is a folder, not a file"));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw PackError(Describe(path, std::strerror(errno)));
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw PackError(Describe(path, "read error"));
    return bytes;
}

AtomicOutput::AtomicOutput(fs::path target) : target_(std::move(target))
{
    temporary_ = target_;
    temporary_ += ".qbpack-tmp";
    file_ = std::fopen(temporary_.string().c_str(), "wb");
    if (!file_)
        throw PackError(Describe(target_, std::string("cannot create: ") + std::strerror(errno)));
}

AtomicOutput::~AtomicOutput()
{
    // file_ is null once Commit has run, so a committed output is left in place.
    if (file_) {
        std::fclose(file_);
        std::error_code ec;
        fs::remove(temporary_, ec);
    }
}

void AtomicOutput::Write(const uint8_t* bytes, size_t count)
{
    if (count != 0 && std::fwrite(bytes, 1, count, file_) != count)
        throw PackError(Describe(target_, std::string("write error: ") + std::strerror(errno)));
}

void AtomicOutput::Commit()
{
    const bool flushed = std::fflush(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    // Cleared before any throw so that the destructor does not close the stream a second time or
    // delete a renamed file.
    file_ = nullptr;
    std::error_code ec;
    if (!flushed || !closed) {
        fs::remove(temporary_, ec);
        throw PackError(Describe(target_, "write error"));
    }
    // On failure the temporary is removed and the target keeps whatever it held before.
    fs::rename(temporary_, target_, ec);
    if (ec) {
        fs::remove(temporary_, ec);
        throw PackError(Describe(target_, "cannot replace: " + ec.message()));
    }
}
