// The file steps the portable layers need on Windows: reading the simulated
// receiver's sources, and the service's install steps.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/file_status.h"
#include "platform/windows/module_texts.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_status.h"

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

Status ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text) {
    text.clear();
    // Backup semantics let a directory open too, so that it is refused as
    // not a regular file, as on Linux, rather than as a failed open. Another
    // program may keep the file open for writing (a log being appended).
    FileHandle file(CreateFileW(windows::Widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid()) {
        const DWORD error = GetLastError();
        return FromWin32(error, ErrorText(error));
    }
    // Pipes and character devices (CON, NUL, COM1) are not files: a read
    // from them could wait for ever or never end.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return NotRegularFile();
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.Get(), chunk, sizeof chunk, &n, nullptr)) {
            const DWORD error = GetLastError();
            return ReadFault(static_cast<int32_t>(error), ErrorText(error));
        }
        if (n == 0) break;
        text.append(chunk, n);
        if (text.size() > maxBytes) return FileTooLarge();
    }
    return {};
}

Status WriteFileAtomically(const std::string& path, const std::string& content) {
    const std::wstring target = windows::Widen(path);
    const std::wstring temporary = target + L".new";
    // The failed step's code, taken before the clean-up can change it.
    auto fail = [&](const char* what) {
        const Status failed = FromWin32(GetLastError(), what + (" " + path));
        DeleteFileW(temporary.c_str());
        return failed;
    };
    {
        FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.Valid()) return FromWin32(GetLastError(), "create a file beside " + path);
        size_t done = 0;
        while (done < content.size()) {
            DWORD n = 0;
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
            if (!WriteFile(file.Get(), content.data() + done, piece, &n, nullptr)) return fail("write the file for");
            if (n == 0) {
                SetLastError(ERROR_WRITE_FAULT);
                return fail("write the file for");
            }
            done += n;
        }
        if (!FlushFileBuffers(file.Get())) return fail("flush the file for");
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("move the file over");
    return {};
}

Status MakeDirectories(const std::string& dir) {
    const std::wstring wide = windows::Widen(dir);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return FromWin32(ERROR_DIRECTORY, dir + " is not a directory");
    }
    const size_t slash = dir.find_last_of("\\/");
    // "C:" or a share's root cannot be made, only found.
    if (slash != std::string::npos && slash > 0 && dir[slash - 1] != ':') {
        Status parent = MakeDirectories(dir.substr(0, slash));
        if (!parent.ok()) return parent;
    }
    if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return {};
    return FromWin32(error, "create the directory " + dir);
}

Status RemoveFile(const std::string& path) {
    if (!DeleteFileW(windows::Widen(path).c_str())) return FromWin32(GetLastError(), "remove " + path);
    return {};
}

bool IsExecutable(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(windows::Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace platform
