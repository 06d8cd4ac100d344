// The unit file's write: its mode, its "do not replace" and what it leaves.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32_error.h"
#include "tests/support/temp_dir.h"

namespace {

// A file that cannot be opened yields an empty string, just as an empty file does, so the caller
// compares only against text that is not empty.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The umask belongs to the whole process, so the destructor puts it back even when a failed ASSERT
// returns from the test early.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old(umask(mask)) {}
    ~UmaskScope() { umask(old); }

private:
    mode_t old;
};

TEST(AtomicFile, ModeIsTheSameUnderEveryUmask) {
    // A file created with 0666 would end as 0644, 0600 and 0000 under these three masks, so 0644
    // each time means the mode does not depend on the umask.
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0777}}) {
        // Made before the mask changes, so the directory itself stays usable under 0777.
        TempDir dir;
        const std::string target = dir.Path() + "/a.service";
        {
            UmaskScope scope(mask);
            ASSERT_EQ(WriteFileAtomically(dir.Path(), target, "x\n", true), 0u) << mask;
        }
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << mask;
    }
}

TEST(AtomicFile, ReplaceOrKeepAndNoTemporaryLeft) {
    TempDir dir;
    const std::string target = dir.Path() + "/a.service";
    const std::string dangling = dir.Path() + "/b.service";
    ASSERT_EQ(symlink("/nonexistent/target", dangling.c_str()), 0);
    const struct {
        std::string target;
        bool replace;
        uint32_t result;
        std::string content;  // of the target afterwards; "" for a link left alone
    } steps[] = {
        {target, false, 0, "one\n"},
        {target, false, win32::kFileExists, "one\n"},
        {target, true, 0, "three\n"},
        // A name taken by a link to nowhere is taken: an existence check
        // through the link would have said "free" and replaced it.
        {dangling, false, win32::kFileExists, ""},
    };
    // Paired with steps by index: "two\n" and "four\n" belong to the refused writes and must not
    // show up in a target.
    const char* texts[] = {"one\n", "two\n", "three\n", "four\n"};
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        EXPECT_EQ(WriteFileAtomically(dir.Path(), s.target, texts[i], s.replace), s.result) << i;
        if (!s.content.empty()) {
            EXPECT_EQ(Read(s.target), s.content) << i;
        }
        EXPECT_NE(access((s.target + ".tmp").c_str(), F_OK), 0) << i;
    }
    char link[64] = {};
    // readlink adds no terminator; holding back the last byte of the zeroed buffer keeps the
    // string terminated.
    ASSERT_GT(readlink(dangling.c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "/nonexistent/target");
}

TEST(AtomicFile, AMissingDirectoryIsAnError) {
    TempDir dir;
    const std::string missing = dir.Path() + "/no/such";
    EXPECT_EQ(WriteFileAtomically(missing, missing + "/a.service", "x", true),
              win32::FromErrno(ENOENT));
}

}  // namespace
