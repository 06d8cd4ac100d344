#pragma once

#include <cstdint>
#include <string>

// Writes content to target (inside directory) through a temporary file
// beside it, so a reader sees either the old file or the whole new one. The
// file gets mode 0644 whatever the caller's umask; the rename and then the
// directory are synced. With replace false an existing target is left alone
// and kFileExists returned, decided by the rename itself (no window between
// a check and the rename). Returns 0 or a Win32 code.
uint32_t WriteFileAtomically(const std::string& directory, const std::string& target,
                             const std::string& content, bool replace);
