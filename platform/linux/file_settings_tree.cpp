#include "platform/linux/file_settings_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/linux/errno_status.h"
#include "platform/linux/unique_fd.h"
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
// Keys are walked one directory at a time from the root, never through a
// link: the daemon's account owns everything below the root and may swap any
// of it at any moment while root writes there. Search rights suffice to pass.
constexpr int kWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A key opened to list, sync, or set up (mode and owner).
constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// Deeper than any key the program makes; a deeper tree is not removed.
constexpr int kMaxDepth = 32;

Status LastErrno(std::string what) { return FromErrno(errno, std::move(what)); }

Status NotFound(int error, std::string what) {
    return Status::FromSystem(ErrorKind::kNotFound, win32::kFileNotFound, error,
                              std::move(what) + ": not found");
}

Status InvalidName() {
    return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidName,
                           "not a valid key or value name");
}

Status AccessDenied(std::string what) {
    return Status::Failure(ErrorKind::kAccessDenied, win32::kAccessDenied, std::move(what));
}

// A key that is missing, or is a file or a link where its directory belongs,
// does not exist.
Status KeyError(int error, std::string what) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP
               ? NotFound(error, std::move(what))
               : FromErrno(error, std::move(what));
}

// The directory part of a path ("." for none).
std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string Child(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "/" + std::string(name);
}

// The directory of a key (components joined by '/', "" for the root). The
// root's own path is root's choice and is followed as given; below it no link
// is.
Status OpenKeyDir(const std::string& rootDir, const std::string& keyPath, UniqueFd& out) {
    UniqueFd dir(::open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return KeyError(errno, "open " + rootDir);
    size_t start = 0;
    while (start < keyPath.size()) {
        size_t slash = keyPath.find('/', start);
        if (slash == std::string::npos) slash = keyPath.size();
        const std::string name = keyPath.substr(start, slash - start);
        if (!FileSettingsTree::ValidName(name)) return InvalidName();
        UniqueFd next(::openat(dir.Get(), name.c_str(), kWalk));
        if (!next.Valid()) return KeyError(errno, "open key " + keyPath);
        dir.Reset(next.Release());
        start = slash + 1;
    }
    out.Reset(dir.Release());
    return Status::Ok();
}

// Root (the shell commands) writing into a tree the daemon owns under its
// own account gives what it makes to that owner: otherwise the daemon could
// not delete a value root stored, nor add one beside it. Others cannot
// give files away and need not.
void InheritOwner(int fd, int parentFd) {
    if (geteuid() != 0) return;
    struct stat st {};
    if (fstat(parentFd, &st) != 0 || (st.st_uid == 0 && st.st_gid == 0)) return;
    (void)!fchown(fd, st.st_uid, st.st_gid);
}

// Gives a directory just made the key mode, whatever the umask, and its
// parent's owner. Only a directory of this process's own is touched: one
// swapped in meanwhile keeps its mode and owner.
void SetUpKeyDir(int dirFd, int parentFd) {
    struct stat st {};
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
    (void)!fchmod(dirFd, kKeyMode);
    InheritOwner(dirFd, parentFd);
}

// Makes the root directory (its parent is root's, not the daemon's).
int MakeRootDir(const std::string& rootDir) {
    if (mkdir(rootDir.c_str(), kKeyMode) != 0) return errno;
    UniqueFd made(::open(rootDir.c_str(), kOpen));
    UniqueFd parent(::open(Parent(rootDir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (made.Valid() && parent.Valid()) SetUpKeyDir(made.Get(), parent.Get());
    return 0;
}

// A name for a temporary value file nobody can guess ahead of time.
std::string TempName(std::string_view name) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint8_t random[6] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        uint64_t mix =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(getpid());
        for (uint8_t& r : random) {
            r = static_cast<uint8_t>(mix);
            mix >>= 8;
        }
    }
    std::string temp = std::string(kTempPrefix) + std::string(name) + ".";
    for (const uint8_t r : random) temp += kLetters[r % (sizeof kLetters - 1)];
    return temp;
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

Status SyncDirectory(int dirFd) {
    UniqueFd dir(::openat(dirFd, ".", kOpen));
    if (!dir.Valid()) {
        return LastErrno("open key to sync");
    }
    return fsync(dir.Get()) == 0 ? Status::Ok() : LastErrno("sync key");
}

// The entries of a directory other than "." and "..".
bool ListEntries(int dirFd, std::vector<std::string>& names) {
    UniqueFd listing(::openat(dirFd, ".", kOpen));
    if (!listing.Valid()) return false;
    DIR* dir = fdopendir(listing.Get());
    if (dir == nullptr) return false;
    listing.Release();
    while (dirent* e = readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..") names.push_back(entry);
    }
    closedir(dir);
    return true;
}

// Removes name below parentFd with everything in it, descending by
// descriptor and removing links (and anything else that is no directory)
// instead of following them. The first error, 0 when all of it went.
int RemoveTreeAt(int parentFd, const std::string& name, const std::string& path, int depth,
                 const std::function<void(const std::string&)>& step) {
    UniqueFd dir(::openat(parentFd, name.c_str(), kOpen));
    if (!dir.Valid()) {
        if (errno == ENOTDIR || errno == ELOOP) {
            return unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
        }
        return errno == ENOENT ? 0 : errno;
    }
    if (depth >= kMaxDepth) return ENAMETOOLONG;
    if (step) step(path);
    std::vector<std::string> entries;
    int first = ListEntries(dir.Get(), entries) ? 0 : errno;
    for (const auto& entry : entries) {
        std::string child = path;
        child += '/';
        child += entry;
        const int error = RemoveTreeAt(dir.Get(), entry, child, depth + 1, step);
        if (first == 0) first = error;
    }
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) {
        first = errno;
    }
    return first;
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

Status FileSettingsTree::OpenKey(const SettingsKey& parent, std::string_view name, uint32_t access,
                                 SettingsKey* out) {
    if (!ValidName(name)) {
        return InvalidName();
    }
    SettingsKey key{Child(parent.path, name), access};
    UniqueFd dir;
    if (Status status = OpenKeyDir(rootDir, key.path, dir); !status) {
        return status;
    }
    // Opening for writing asks the file system now, as opening a key for
    // writing asks for the right, so that a caller without it learns so
    // before it tries.
    if ((access & (kKeySetValue | kKeyCreateSubKey)) != 0 &&
        faccessat(dir.Get(), ".", W_OK, 0) != 0) {
        return LastErrno("open key " + key.path + " for writing");
    }
    *out = std::move(key);
    return Status::Ok();
}

Status FileSettingsTree::CreateKey(const SettingsKey& parent, std::string_view name,
                                   uint32_t access, SettingsKey* out) {
    if (!ValidName(name)) {
        return InvalidName();
    }
    if (Status status = OpenKey(parent, name, access, out);
        status.ReportedCode() != win32::kFileNotFound) {
        return status;
    }
    if ((parent.access & kKeyCreateSubKey) == 0) {
        return AccessDenied("create key below " + parent.path + ": opened without the right");
    }
    if (parent.path.empty()) {
        // The root itself comes into being with its first key.
        if (int e = MakeRootDir(rootDir); e != 0 && e != EEXIST) {
            return FromErrno(e, "make " + rootDir);
        }
    }
    UniqueFd parentDir;
    if (Status status = OpenKeyDir(rootDir, parent.path, parentDir); !status) {
        return status;
    }
    const std::string nameText(name);
    if (mkdirat(parentDir.Get(), nameText.c_str(), kKeyMode) == 0) {
        // The daemon may have put anything at the name by now: only a
        // directory reached without a link is set up.
        Step(FullPath(parent) + "/" + nameText);
        UniqueFd made(::openat(parentDir.Get(), nameText.c_str(), kOpen));
        if (made.Valid()) SetUpKeyDir(made.Get(), parentDir.Get());
    } else if (errno != EEXIST) {
        return errno == ENOENT ? NotFound(errno, "make key " + nameText)
                               : LastErrno("make key " + nameText);
    }
    return OpenKey(parent, name, access, out);
}

Status FileSettingsTree::DeleteKey(const SettingsKey& parent, std::string_view name) {
    if (!ValidName(name)) {
        return InvalidName();
    }
    UniqueFd parentDir;
    if (Status status = OpenKeyDir(rootDir, parent.path, parentDir); !status) {
        return status;
    }
    const std::string nameText(name);
    UniqueFd key(::openat(parentDir.Get(), nameText.c_str(), kWalk));
    if (!key.Valid()) {
        return KeyError(errno, "open key " + nameText);
    }
    const std::string path = FullPath(parent) + "/" + nameText;
    // A value written while the key goes away can make the directory
    // non-empty again; a few rounds settle it.
    for (int round = 0; round < 5; ++round) {
        Step(path);
        std::vector<std::string> entries;
        if (!ListEntries(key.Get(), entries)) {
            return LastErrno("list key " + nameText);
        }
        std::vector<std::string> files;
        bool hasSubkey = false;
        for (const auto& entry : entries) {
            struct stat st {};
            if (fstatat(key.Get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                hasSubkey = true;
            } else {
                files.push_back(entry);
            }
        }
        if (hasSubkey) {
            return AccessDenied("delete key " + nameText + ": it has subkeys");
        }
        for (const auto& f : files) {
            if (unlinkat(key.Get(), f.c_str(), 0) != 0 && errno != ENOENT) {
                return LastErrno("delete value " + f);
            }
        }
        if (unlinkat(parentDir.Get(), nameText.c_str(), AT_REMOVEDIR) == 0) {
            return Status::Ok();
        }
        if (errno != ENOTEMPTY && errno != EEXIST) {
            return LastErrno("delete key " + nameText);
        }
    }
    return AccessDenied("delete key " + nameText + ": values keep arriving");
}

Status FileSettingsTree::DeleteKeyTree(const SettingsKey& parent, std::string_view name) {
    if (!ValidName(name)) {
        return InvalidName();
    }
    UniqueFd parentDir;
    if (Status status = OpenKeyDir(rootDir, parent.path, parentDir); !status) {
        return status;
    }
    const std::string nameText(name);
    if (UniqueFd key(::openat(parentDir.Get(), nameText.c_str(), kWalk)); !key.Valid()) {
        return KeyError(errno, "open key " + nameText);
    }
    const int error =
        RemoveTreeAt(parentDir.Get(), nameText, FullPath(parent) + "/" + nameText, 0, stepHook);
    return FromErrno(error, "delete key tree " + nameText);
}

Status FileSettingsTree::QueryValue(const SettingsKey& key, std::string_view name, uint32_t* type,
                                    std::vector<uint8_t>* data) {
    if (!ValidName(name)) {
        return InvalidName();
    }
    UniqueFd dir;
    if (Status status = OpenKeyDir(rootDir, key.path, dir); !status) {
        return status;
    }
    // Non-blocking: a FIFO planted in place of a value would otherwise hold
    // the open (and the start that reads the value) until someone writes.
    UniqueFd file(::openat(dir.Get(), std::string(name).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const std::string what = "read value " + std::string(name);
    if (!file.Valid()) {
        return errno == ENOENT || errno == ELOOP ? NotFound(errno, what) : LastErrno(what);
    }
    struct stat st {};
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return NotFound(0, what);
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (;;) {
        ssize_t n = read(file.Get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastErrno(what);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return Status::Failure(ErrorKind::kInvalidData, win32::kBadDbKey,
                               what + ": not a stored value");
    }
    uint32_t t = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                 static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    if (type != nullptr) {
        *type = t;
    }
    if (data != nullptr) {
        data->assign(bytes.begin() + kHeaderSize, bytes.end());
    }
    return Status::Ok();
}

Status FileSettingsTree::SetValue(const SettingsKey& key, std::string_view name, uint32_t type,
                                  const void* data, size_t size, bool flush) {
    if (!ValidName(name)) {
        return InvalidName();
    }
    const std::string what = "write value " + std::string(name);
    if ((key.access & kKeySetValue) == 0) {
        return AccessDenied(what + ": key opened without the right");
    }
    UniqueFd dir;
    if (Status status = OpenKeyDir(rootDir, key.path, dir); !status) {
        return status;
    }
    Step(FullPath(key));
    // A new file of this process's own, made in the key's directory itself:
    // nothing planted under the name is opened or followed.
    std::string temp;
    UniqueFd file;
    for (int attempt = 0; attempt < 100 && !file.Valid(); ++attempt) {
        temp = TempName(name);
        file.Reset(::openat(dir.Get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.Valid() && errno != EEXIST) {
            return errno == ENOENT ? NotFound(errno, what) : LastErrno(what);
        }
    }
    if (!file.Valid()) {
        return LastErrno(what);
    }
    Status result;
    uint8_t header[kHeaderSize] = {static_cast<uint8_t>(kMagic[0]), static_cast<uint8_t>(kMagic[1]),
                                   static_cast<uint8_t>(kMagic[2]), static_cast<uint8_t>(kMagic[3]),
                                   static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                                   static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
    InheritOwner(file.Get(), dir.Get());
    if (fchmod(file.Get(), kValueMode) != 0 || !WriteAll(file.Get(), header, sizeof header) ||
        !WriteAll(file.Get(), static_cast<const uint8_t*>(data), data != nullptr ? size : 0) ||
        (flush && fsync(file.Get()) != 0)) {
        result = LastErrno(what);
    }
    if (::close(file.Release()) != 0 && result.ok()) {
        result = LastErrno(what);
    }
    const std::string target(name);
    if (result.ok() && renameat(dir.Get(), temp.c_str(), dir.Get(), target.c_str()) != 0) {
        result = errno == EISDIR ? AccessDenied(what + ": a key has that name") : LastErrno(what);
    }
    if (!result.ok()) {
        unlinkat(dir.Get(), temp.c_str(), 0);
        return result;
    }
    if (flush) {
        return SyncDirectory(dir.Get());
    }
    return Status::Ok();
}

Status FileSettingsTree::DeleteValue(const SettingsKey& key, std::string_view name) {
    if (!ValidName(name)) {
        return InvalidName();
    }
    const std::string what = "delete value " + std::string(name);
    if ((key.access & kKeySetValue) == 0) {
        return AccessDenied(what + ": key opened without the right");
    }
    UniqueFd dir;
    if (Status status = OpenKeyDir(rootDir, key.path, dir); !status) {
        return status;
    }
    Step(FullPath(key));
    const std::string nameText(name);
    struct stat st {};
    if (fstatat(dir.Get(), nameText.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? NotFound(errno, what) : LastErrno(what);
    }
    if (S_ISDIR(st.st_mode)) {
        return NotFound(0, what);
    }
    if (unlinkat(dir.Get(), nameText.c_str(), 0) != 0) {
        return errno == ENOENT ? NotFound(errno, what) : LastErrno(what);
    }
    return Status::Ok();
}

Status FileSettingsTree::ListSubkeys(const SettingsKey& key, std::vector<std::string>& names) {
    names.clear();
    UniqueFd dir;
    if (Status status = OpenKeyDir(rootDir, key.path, dir); !status) return status;
    std::vector<std::string> entries;
    if (!ListEntries(dir.Get(), entries)) return LastErrno("list key " + key.path);
    for (const auto& entry : entries) {
        struct stat st {};
        if (fstatat(dir.Get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            ValidName(entry))
            names.push_back(entry);
    }
    return Status::Ok();
}

}  // namespace platform
