#include "platform/linux/file_settings_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32_error.h"

namespace platform {

namespace {
constexpr char kMagic[4] = {'O', 'B', 'V', '1'};
constexpr size_t kHeaderSize = 8;
constexpr mode_t kKeyMode = 0755;
constexpr mode_t kValueMode = 0644;
// Temporary files start with this; no valid value is read or listed under it
// by accident because the rename target never carries it.
constexpr const char* kTempPrefix = ".tmp.";

uint32_t LastErrno() { return win32::FromErrno(errno); }

bool IsDirectory(const std::string& path, uint32_t* error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        *error = errno == ENOENT || errno == ENOTDIR ? win32::kFileNotFound : LastErrno();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = win32::kFileNotFound;
        return false;
    }
    return true;
}

// The directory part of a path ("." for none).
std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Root (the shell commands) writing into a tree the daemon owns under its
// own account gives what it makes to that owner: otherwise the daemon could
// not delete a value root stored, nor add one beside it. Others cannot
// give files away and need not.
void InheritOwner(int fd, const std::string& path, const std::string& parent) {
    if (geteuid() != 0) return;
    struct stat st {};
    if (stat(parent.c_str(), &st) != 0 || (st.st_uid == 0 && st.st_gid == 0)) return;
    if (fd >= 0)
        (void)!fchown(fd, st.st_uid, st.st_gid);
    else
        (void)!lchown(path.c_str(), st.st_uid, st.st_gid);
}

// Makes a directory with exactly the key mode, whatever the umask.
int MakeKeyDir(const std::string& path) {
    if (mkdir(path.c_str(), kKeyMode) != 0) {
        return errno;
    }
    chmod(path.c_str(), kKeyMode);
    InheritOwner(-1, path, Parent(path));
    return 0;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint32_t SyncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return LastErrno();
    }
    uint32_t result = fsync(fd) == 0 ? win32::kSuccess : LastErrno();
    close(fd);
    return result;
}
}  // namespace

FileSettingsTree::FileSettingsTree(std::string root) : rootDir(std::move(root)) {
    while (rootDir.size() > 1 && rootDir.back() == '/') {
        rootDir.pop_back();
    }
}

std::string FileSettingsTree::DefaultRoot() {
    const char* dir = std::getenv("ORVELBRIDGE_STATE_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/var/lib/orvelbridge";
}

bool FileSettingsTree::ValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string FileSettingsTree::FullPath(const SettingsKey& key) const {
    return key.path.empty() ? rootDir : rootDir + "/" + key.path;
}

SettingsKey FileSettingsTree::Root() { return SettingsKey{"", kKeyRead | kKeyWrite}; }

uint32_t FileSettingsTree::OpenKey(const SettingsKey& parent, std::string_view name,
                                   uint32_t access, SettingsKey* out) {
    if (!ValidName(name)) {
        return win32::kInvalidName;
    }
    SettingsKey key{parent.path.empty() ? std::string(name) : parent.path + "/" + std::string(name),
                    access};
    uint32_t error = 0;
    std::string path = FullPath(key);
    if (!IsDirectory(path, &error)) {
        return error;
    }
    // Opening for writing asks the file system now, as opening a key for
    // writing asks for the right, so that a caller without it learns so
    // before it tries.
    if ((access & (kKeySetValue | kKeyCreateSubKey)) != 0 && ::access(path.c_str(), W_OK) != 0) {
        return LastErrno();
    }
    *out = std::move(key);
    return win32::kSuccess;
}

uint32_t FileSettingsTree::CreateKey(const SettingsKey& parent, std::string_view name,
                                     uint32_t access, SettingsKey* out) {
    if (!ValidName(name)) {
        return win32::kInvalidName;
    }
    uint32_t error = OpenKey(parent, name, access, out);
    if (error != win32::kFileNotFound) {
        return error;
    }
    if ((parent.access & kKeyCreateSubKey) == 0) {
        return win32::kAccessDenied;
    }
    if (parent.path.empty()) {
        // The root itself comes into being with its first key.
        if (int e = MakeKeyDir(rootDir); e != 0 && e != EEXIST) {
            return win32::FromErrno(e);
        }
    }
    std::string path = FullPath(parent) + "/" + std::string(name);
    if (int e = MakeKeyDir(path); e != 0 && e != EEXIST) {
        return e == ENOENT ? win32::kFileNotFound : win32::FromErrno(e);
    }
    return OpenKey(parent, name, access, out);
}

uint32_t FileSettingsTree::DeleteKey(const SettingsKey& parent, std::string_view name) {
    if (!ValidName(name)) {
        return win32::kInvalidName;
    }
    std::string path = FullPath(parent) + "/" + std::string(name);
    uint32_t error = 0;
    if (!IsDirectory(path, &error)) {
        return error;
    }
    // A value written while the key goes away can make the directory
    // non-empty again; a few rounds settle it.
    for (int round = 0; round < 5; ++round) {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) {
            return LastErrno();
        }
        std::vector<std::string> files;
        bool hasSubkey = false;
        while (dirent* e = readdir(dir)) {
            std::string entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            struct stat st {};
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                hasSubkey = true;
            } else {
                files.push_back(entry);
            }
        }
        closedir(dir);
        if (hasSubkey) {
            return win32::kAccessDenied;
        }
        for (const auto& f : files) {
            std::string file = path + "/" + f;
            if (unlink(file.c_str()) != 0 && errno != ENOENT) {
                return LastErrno();
            }
        }
        if (rmdir(path.c_str()) == 0) {
            return win32::kSuccess;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) {
            return LastErrno();
        }
    }
    return win32::kAccessDenied;
}

uint32_t FileSettingsTree::QueryValue(const SettingsKey& key, std::string_view name, uint32_t* type,
                                      std::vector<uint8_t>* data) {
    if (!ValidName(name)) {
        return win32::kInvalidName;
    }
    std::string path = FullPath(key) + "/" + std::string(name);
    // Non-blocking: a FIFO planted in place of a value would otherwise hold
    // the open (and the start that reads the value) until someone writes.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT || errno == ELOOP ? win32::kFileNotFound : LastErrno();
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return win32::kFileNotFound;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            uint32_t error = LastErrno();
            close(fd);
            return error;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return win32::kBadDbKey;
    }
    uint32_t t = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                 static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    if (type != nullptr) {
        *type = t;
    }
    if (data != nullptr) {
        data->assign(bytes.begin() + kHeaderSize, bytes.end());
    }
    return win32::kSuccess;
}

uint32_t FileSettingsTree::SetValue(const SettingsKey& key, std::string_view name, uint32_t type,
                                    const void* data, size_t size, bool flush) {
    if (!ValidName(name)) {
        return win32::kInvalidName;
    }
    if ((key.access & kKeySetValue) == 0) {
        return win32::kAccessDenied;
    }
    std::string dir = FullPath(key);
    std::string target = dir + "/" + std::string(name);
    std::string temp = dir + "/" + kTempPrefix + std::string(name) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? win32::kFileNotFound : LastErrno();
    }
    uint32_t result = win32::kSuccess;
    uint8_t header[kHeaderSize] = {static_cast<uint8_t>(kMagic[0]), static_cast<uint8_t>(kMagic[1]),
                                   static_cast<uint8_t>(kMagic[2]), static_cast<uint8_t>(kMagic[3]),
                                   static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                                   static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
    InheritOwner(fd, temp, dir);
    if (fchmod(fd, kValueMode) != 0 || !WriteAll(fd, header, sizeof header) ||
        !WriteAll(fd, static_cast<const uint8_t*>(data), data != nullptr ? size : 0) ||
        (flush && fsync(fd) != 0)) {
        result = LastErrno();
    }
    if (close(fd) != 0 && result == win32::kSuccess) {
        result = LastErrno();
    }
    if (result == win32::kSuccess && rename(temp.c_str(), target.c_str()) != 0) {
        result = errno == EISDIR ? win32::kAccessDenied : LastErrno();
    }
    if (result != win32::kSuccess) {
        unlink(temp.c_str());
        return result;
    }
    if (flush) {
        return SyncDirectory(dir);
    }
    return win32::kSuccess;
}

uint32_t FileSettingsTree::DeleteValue(const SettingsKey& key, std::string_view name) {
    if (!ValidName(name)) {
        return win32::kInvalidName;
    }
    if ((key.access & kKeySetValue) == 0) {
        return win32::kAccessDenied;
    }
    std::string path = FullPath(key) + "/" + std::string(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? win32::kFileNotFound : LastErrno();
    }
    if (S_ISDIR(st.st_mode)) {
        return win32::kFileNotFound;
    }
    if (unlink(path.c_str()) != 0) {
        return errno == ENOENT ? win32::kFileNotFound : LastErrno();
    }
    return win32::kSuccess;
}

}  // namespace platform
