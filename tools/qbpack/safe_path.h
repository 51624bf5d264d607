#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The relative path of a stored name (separators "\" or "/"), or none when
// the name could lead outside the folder it is extracted into: an absolute
// or drive path, a ".." or "." component, an empty component, or a colon.
std::optional<std::filesystem::path> SafeRelativePath(const std::string& storedName);
