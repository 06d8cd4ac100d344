/*
 * Writes, reads and removes files by path and makes directory chains. The functions share no
 * state. A write fills a temporary file that takes the target's name only after every step
 * succeeded; a read accepts regular files only, up to the caller's limit. Failures come back as a
 * Status, except from the executable check, which answers false.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/errno_status.h"
#include "platform/file_status.h"
#include "platform/linux/unique_fd.h"

namespace platform {

Status WriteFileAtomically(const std::string& path, const std::string& content) {
    // Beside the target, since rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return FromErrno(errno, "create a file beside " + path);
    Status result;
    // Keeps the first failure: a close failing after a failed write does not replace the write's
    // error.
    auto step = [&](bool done, const char* what) {
        if (!done && result.ok()) result = FromErrno(errno != 0 ? errno : EIO, what + (" " + path));
    };
    step(fchmod(fd, 0644) == 0, "set the mode of the file for");
    const char* p = content.data();
    size_t left = content.size();
    while (result.ok() && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            step(false, "write the file for");
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Synced before the rename, so a crash cannot leave the name on a file whose data never
    // reached the disk.
    if (result.ok()) step(fsync(fd) == 0, "sync the file for");
    step(close(fd) == 0, "close the file for");
    if (result.ok()) step(rename(temp.c_str(), path.c_str()) == 0, "rename the file over");
    if (!result.ok()) unlink(temp.c_str());
    return result;
}

Status MakeDirectories(const std::string& dir) {
    // For "/a/b" this makes "/a" at 2 and "/a/b" at 4; starting at 1 skips the leading slash.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return FromErrno(errno, "create the directory " + part);
    }
    // EEXIST also comes for a plain file, so the final path is checked here.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return FromErrno(errno, "create the directory " + dir);
    if (!S_ISDIR(st.st_mode)) return FromErrno(ENOTDIR, dir + " is not a directory");
    return {};
}

Status RemoveFile(const std::string& path) {
    if (unlink(path.c_str()) != 0) return FromErrno(errno, "remove " + path);
    return {};
}

Status ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text) {
    text.clear();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) return FromErrno(errno, std::strerror(errno));
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return NotRegularFile();
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadFault(errno, std::strerror(errno));
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // Exactly maxBytes passes; on failure text keeps what was read.
        if (text.size() > maxBytes) return FileTooLarge();
    }
    return {};
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace platform
