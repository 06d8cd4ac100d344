#pragma once

#include <cstddef>
#include <string>

#include "platform/status.h"

// The few file-system steps the service takes outside the settings tree:
// the journal catalogs it installs and the service key it removes.
namespace platform {

// Writes content to a temporary file beside path (mode 0644), syncs it and
// renames it over path, so a reader sees the old file or the new one.
Status WriteFileAtomically(const std::string& path, const std::string& content);
// Creates a directory and the parents it lacks (each 0755); ok when dir is a
// directory afterwards.
Status MakeDirectories(const std::string& dir);
// Ok when a file was removed.
Status RemoveFile(const std::string& path);
// Reads a whole regular file of at most maxBytes. A FIFO or a device would
// block (or never end): anything else is refused, and the open itself never
// waits. The failures:
//   - the open failed: the system's kind and codes, the system's text as the
//     message;
//   - kNotSupported (win32::kNotSupported): not a regular file;
//   - kInvalidData (win32::kInvalidData): larger than maxBytes;
//   - a read failed: kIoError with win32::kReadFault as the number users
//     see, the system's code and text.
// IsReadFault (platform/file_status.h) tells the last from a failed open.
Status ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text);
// True when path names a file this process may run.
bool IsExecutable(const std::string& path);

}  // namespace platform
