// The decoder's callbacks over files held in memory, with the failures a
// test wants to inject, and a notification routine that records every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cab/cab_decoder.h"
#include "cabtest/cab_builder.h"

namespace cabtest {

// The files the callbacks see, by the name the decoder opens, and what the
// extraction wrote. One per process; Reset() between tests.
struct MemoryFiles {
    std::map<std::string, Bytes> inputs;
    std::map<std::string, Bytes> outputs;
    // Failure injection.
    uint32_t refuseAllocationsFrom = 0; // refuse blocks of at least this size (0: never)
    std::map<uint32_t, int> rations;    // blocks of a size given only so many times
    bool refuseScratch = false;         // the scratch file "*" cannot be opened
    int scratchTransfers = -1;          // reads and writes of it that succeed (-1: all)
    int closeAnswer = 0;                // what closing an input answers
    int64_t writeLimit = -1;            // bytes an output accepts before writes come up short
    // Book-keeping for leak checks and memory use.
    int openHandles = 0;
    int liveAllocations = 0;
    int allocationCalls = 0;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;
    int opens = 0;
    // The scratch file a Quantum window spills into: its bytes, the window
    // size the decoder asked for, and its traffic.
    Bytes scratch;
    uint32_t scratchWindow = 0;
    int scratchOpens = 0;
    int scratchReads = 0;
    int scratchWrites = 0;

    void Reset();
};

extern MemoryFiles Files;

void* MemoryAlloc(uint32_t size);
void MemoryFree(void* block);
intptr_t MemoryOpen(char* name, int flags, int mode);
int MemoryRead(intptr_t handle, void* buffer, uint32_t count);
int MemoryWrite(intptr_t handle, const void* buffer, uint32_t count);
int MemoryClose(intptr_t handle);
int32_t MemorySeek(intptr_t handle, int32_t distance, int origin);

// An output handle whose bytes land in Files.outputs[name].
intptr_t MemoryOutput(const std::string& name);
// An input handle over Files.inputs[name], as the caller would open one.
intptr_t MemoryInput(const std::string& name);

CabDecoder* CreateMemoryDecoder(CabError* error);

// One notification as the decoder made it.
struct Notification {
    int type;
    int32_t size;
    std::string str1, str2, str3;
    uint16_t date, time, attributes, setId, cabinetIndex;
    int errorCode;
};

// Records notifications and answers them: by default, copy every file into
// an output named as stored, close outputs, and answer 0 otherwise. A test
// replaces `answer` to decide differently; `standard` is the default.
struct Recorder {
    std::vector<Notification> seen;
    std::function<intptr_t(int type, CabNotifyInfo* info)> answer;

    Recorder();
    static intptr_t Standard(int type, CabNotifyInfo* info);
    static intptr_t Notify(int type, CabNotifyInfo* info); // give this to CabDecoderCopy with the recorder as user value
    std::vector<int> Types() const;
};

// Extracts every file of the cabinet `name` (already in Files.inputs) with a
// fresh decoder. Answers CabDecoderCopy's result; `error` gets the record.
int ExtractAll(const std::string& name, CabError* error, Recorder* recorder = nullptr);

}
