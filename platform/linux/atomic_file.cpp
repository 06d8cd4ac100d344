#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32_error.h"

namespace {

uint32_t Failed(int err, const std::string& temp) {
    unlink(temp.c_str());
    return err == EEXIST ? win32::kFileExists : win32::FromErrno(err);
}

}  // namespace

uint32_t WriteFileAtomically(const std::string& directory, const std::string& target,
                             const std::string& content, bool replace) {
    const std::string temp = target + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return win32::FromErrno(errno);
    // open's mode passes through the umask: a caller under umask 077 would
    // leave a unit the manager's other readers cannot read.
    if (fchmod(fd, 0644) != 0) {
        const int err = errno;
        close(fd);
        return Failed(err, temp);
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t w = write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int err = errno;
            close(fd);
            return Failed(err, temp);
        }
        done += static_cast<size_t>(w);
    }
    if (fsync(fd) != 0) {
        const int err = errno;
        close(fd);
        return Failed(err, temp);
    }
    if (close(fd) != 0) return Failed(errno, temp);
    int r = replace ? rename(temp.c_str(), target.c_str())
                    : renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(),
                                RENAME_NOREPLACE);
    // A file system without RENAME_NOREPLACE: a hard link is just as
    // exclusive, and the temporary name then goes.
    if (r != 0 && !replace && errno == EINVAL) {
        r = link(temp.c_str(), target.c_str());
        if (r == 0) unlink(temp.c_str());
    }
    if (r != 0) return Failed(errno, temp);
    // The new name is durable only once its directory is.
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return win32::FromErrno(errno);
    const int synced = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    return synced == 0 ? 0 : win32::FromErrno(synced);
}
