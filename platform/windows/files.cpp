// The file steps the portable layers need on Windows. Only reading is here
// so far: the simulated receiver's sources. The service's install steps
// (writing, directories, removal) come with the service host on Windows.
#include "platform/files.h"

#include <windows.h>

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

}  // namespace platform
