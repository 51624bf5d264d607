// Answers of the decompression methods' operations.
#pragma once

constexpr int MethodOk = 0;
constexpr int MethodOutOfMemory = 1;
constexpr int MethodBadState = 2;
constexpr int MethodTooLarge = 3;
constexpr int MethodBadData = 4;
constexpr int MethodBadParameter = 5;

constexpr uint32_t MethodMaxOutput = 32768;
