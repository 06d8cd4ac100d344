// The file steps the portable layers need on Windows: reading the simulated
// receiver's sources, and the service's install steps.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/module_texts.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

// An owned file handle, closed on every path.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) : handle(h) {}
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE Get() const { return handle; }
    bool Valid() const { return handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle;
};

std::string ErrorText(DWORD code) { return windows::SystemErrorText(code, Language::English); }

}  // namespace

ReadFileResult ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text,
                               std::string& reason) {
    text.clear();
    // Backup semantics let a directory open too, so that it is refused as
    // not a regular file, as on Linux, rather than as a failed open. Another
    // program may keep the file open for writing (a log being appended).
    FileHandle file(CreateFileW(windows::Widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid()) {
        reason = ErrorText(GetLastError());
        return ReadFileResult::OpenFailed;
    }
    // Pipes and character devices (CON, NUL, COM1) are not files: a read
    // from them could wait for ever or never end.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ReadFileResult::NotRegular;
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.Get(), chunk, sizeof chunk, &n, nullptr)) {
            reason = ErrorText(GetLastError());
            return ReadFileResult::ReadFailed;
        }
        if (n == 0) break;
        text.append(chunk, n);
        if (text.size() > maxBytes) return ReadFileResult::TooLarge;
    }
    return ReadFileResult::Ok;
}

bool WriteFileAtomically(const std::string& path, const std::string& content) {
    const std::wstring target = windows::Widen(path);
    const std::wstring temporary = target + L".new";
    {
        FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.Valid()) return false;
        size_t done = 0;
        while (done < content.size()) {
            DWORD n = 0;
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
            if (!WriteFile(file.Get(), content.data() + done, piece, &n, nullptr) || n == 0) {
                DeleteFileW(temporary.c_str());
                return false;
            }
            done += n;
        }
        if (!FlushFileBuffers(file.Get())) {
            DeleteFileW(temporary.c_str());
            return false;
        }
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

bool MakeDirectories(const std::string& dir) {
    const std::wstring wide = windows::Widen(dir);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t slash = dir.find_last_of("\\/");
    // "C:" or a share's root cannot be made, only found.
    if (slash != std::string::npos && slash > 0 && dir[slash - 1] != ':' && !MakeDirectories(dir.substr(0, slash)))
        return false;
    return CreateDirectoryW(wide.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(windows::Widen(path).c_str()) != 0; }

bool IsExecutable(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(windows::Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace platform
