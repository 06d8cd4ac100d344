#pragma once

#include <cstddef>
#include <string>

// The few file-system steps the service takes outside the settings tree:
// the journal catalogs it installs and the service key it removes.
namespace platform {

// Writes content to a temporary file beside path (mode 0644), syncs it and
// renames it over path, so a reader sees the old file or the new one.
bool WriteFileAtomically(const std::string& path, const std::string& content);
// Creates a directory and the parents it lacks (each 0755); true when dir is
// a directory afterwards.
bool MakeDirectories(const std::string& dir);
// True when a file was removed.
bool RemoveFile(const std::string& path);
enum class ReadFileResult { Ok, OpenFailed, NotRegular, ReadFailed, TooLarge };
// Reads a whole regular file of at most maxBytes. A FIFO or a device would
// block (or never end): anything else is refused, and the open itself never
// waits. reason holds the system's text for OpenFailed and ReadFailed.
ReadFileResult ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text,
                               std::string& reason);
// True when path names a file this process may run.
bool IsExecutable(const std::string& path);

}  // namespace platform
