/*
 * Exercises a settings tree that keeps keys as directories and values as files, checking both the
 * returned codes and what ends up on disk. The fixture gives each test its own temporary directory
 * and a tree rooted below it. Tests build key handles with Make, act through the tree, and then
 * look at the same paths with ordinary file calls. Several plant links, FIFOs or foreign files
 * behind the tree's back, and one uses the tree's step hook to change a directory in the middle of
 * an operation.
 */
#include "platform/linux/file_settings_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/win32_error.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/temp_dir.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kAll = kKeyRead | kKeyWrite;

// Members are built in this order and destroyed in reverse, so the temporary directory outlives
// the tree that works in it. The root directory is not created here; the first key made brings it
// into being.
struct Tree : ::testing::Test {
    TempDir dir;
    std::string rootDir = dir / "state";
    FileSettingsTree tree{rootDir};

    // Creates the missing keys along the path and opens those that exist, so tests also call it to
    // get a handle with all rights on an existing key. It returns a value, which rules out ASSERT;
    // after a failure it carries on with whatever handle it has.
    SettingsKey Make(std::initializer_list<const char*> path) {
        SettingsKey key = tree.Root();
        for (const char* name : path) {
            SettingsKey next;
            EXPECT_EQ(tree.CreateKey(key, name, kAll, &next).ReportedCode(), 0u) << name;
            key = next;
        }
        return key;
    }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        // Keeps the setuid, setgid and sticky bits along with the permissions. A path that cannot
        // be examined gives 0, because the structure starts zeroed.
        return st.st_mode & 07777;
    }
};
}  // namespace

TEST_F(Tree, ValuesRoundTripWithTheirType) {
    SettingsKey key = Make({"Services", "Svc", "Parameters"});
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    // The data covers zeros in the middle, no bytes at all, the file format's own marker "OBV1"
    // inside a value, and a type number outside the named ones. Each must come back byte for byte.
    const Case cases[] = {
        {"Dword", kRegDword, {0x0A, 0x1A, 0, 0}},
        {"Sz", kRegSz, {'h', 'i', 0}},
        {"Multi", kRegMultiSz, {'a', 0, 'b', 0, 0}},
        {"Empty", kRegBinary, {}},
        {"Binary", kRegBinary, {0, 0xFF, 0x80, 'O', 'B', 'V', '1'}},
        {"Odd type", 0x12345678, {1}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            tree.SetValue(key, c.name, c.type, c.data.data(), c.data.size(), false).ReportedCode(),
            0u);
    }
    for (const auto& c : cases) {
        uint32_t type = 0;
        // Filled beforehand, so the value without bytes passes only if the query clears the
        // vector.
        std::vector<uint8_t> data{9, 9};
        ASSERT_EQ(tree.QueryValue(key, c.name, &type, &data).ReportedCode(), 0u) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    // Replacing keeps one file, the new one.
    uint8_t one = 1;
    // Both the type and the length change, from three bytes to one, so leftovers of the old value
    // would show.
    ASSERT_EQ(tree.SetValue(key, "Sz", kRegBinary, &one, 1, true).ReportedCode(), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(tree.QueryValue(key, "Sz", &type, &data).ReportedCode(), 0u);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(data, std::vector<uint8_t>{1});
    size_t files = 0;
    for (auto& e : fs::directory_iterator(rootDir + "/Services/Svc/Parameters")) {
        (void)e;
        ++files;
    }
    // Six values were stored and one of them replaced, so six files are expected; a forgotten
    // temporary file would make seven.
    EXPECT_EQ(files, std::size(cases)) << "no temporary file is left behind";
}

TEST_F(Tree, LayoutAndModes) {
    ::umask(077);  // the modes must not depend on the caller's umask
    SettingsKey key = Make({"Services", "Kelmont OrvelBridge", "Parameters", "TCP"});
    // Little-endian bytes of 0x1A0A, which is port 6666.
    uint8_t port[4] = {0x0A, 0x1A, 0, 0};
    ASSERT_EQ(tree.SetValue(key, "ServerPort", kRegDword, port, 4, true).ReportedCode(), 0u);
    ::umask(022);
    std::string valuePath = rootDir + "/Services/Kelmont OrvelBridge/Parameters/TCP/ServerPort";
    ASSERT_TRUE(fs::is_regular_file(valuePath));
    EXPECT_EQ(Mode(valuePath), 0644u);
    EXPECT_EQ(Mode(rootDir), 0755u);
    EXPECT_EQ(Mode(rootDir + "/Services/Kelmont OrvelBridge/Parameters/TCP"), 0755u);
    std::ifstream in(valuePath, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Four marker bytes, the number 4 as four little-endian bytes and the four data bytes make 12.
    // The length is given because the string would otherwise end at its first zero.
    EXPECT_EQ(bytes, std::string("OBV1\x04\0\0\0\x0A\x1A\0\0", 12));
}

// The daemon runs under its own account and owns the state directory; the
// shell commands run as root. Before, what root stored there stayed root's,
// and the daemon could not delete the port it had used once.
TEST_F(Tree, RootWritingIntoATreeOwnedByAnotherAccountGivesItAway) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    // The root and this key are made and handed to the other account first; the keys and the value
    // created below them afterwards must take over that owner and group.
    Make({"Services"});
    const uid_t owner = 4242;
    const gid_t group = 4343;
    ASSERT_EQ(chown(rootDir.c_str(), owner, group), 0);
    ASSERT_EQ(chown((rootDir + "/Services").c_str(), owner, group), 0);
    SettingsKey key = Make({"Services", "Kelmont OrvelBridge", "Parameters", "TCP"});
    uint8_t port[4] = {0x0A, 0x1A, 0, 0};
    ASSERT_EQ(tree.SetValue(key, "ServerPort", kRegDword, port, 4, true).ReportedCode(), 0u);
    for (const std::string relative :
         {"/Services/Kelmont OrvelBridge", "/Services/Kelmont OrvelBridge/Parameters/TCP",
          "/Services/Kelmont OrvelBridge/Parameters/TCP/ServerPort"}) {
        struct stat st {};
        ASSERT_EQ(stat((rootDir + relative).c_str(), &st), 0) << relative;
        EXPECT_EQ(st.st_uid, owner) << relative;
        EXPECT_EQ(st.st_gid, group) << relative;
    }
}

// Names that would leave their key never reach the file system.
TEST_F(Tree, NamesThatLeaveTheKeyAreRefused) {
    SettingsKey key = Make({"Services", "Svc"});
    fs::create_directories(dir / "outside");
    // The explicit length keeps the zero byte inside "a\0b"; without it the string would be plain
    // "a", which is a valid name.
    const std::string bad[] = {"", ".", "..", "../outside", "a/b", "/etc", std::string("a\0b", 3), "x/"};
    uint8_t byte = 1;
    // Six operations take a name, and each has to refuse it with the same code before anything on
    // disk changes.
    for (const auto& name : bad) {
        SettingsKey out;
        EXPECT_EQ(tree.OpenKey(key, name, kAll, &out).ReportedCode(), win32::kInvalidName) << name;
        EXPECT_EQ(tree.CreateKey(key, name, kAll, &out).ReportedCode(), win32::kInvalidName)
            << name;
        EXPECT_EQ(tree.DeleteKey(key, name).ReportedCode(), win32::kInvalidName) << name;
        EXPECT_EQ(tree.SetValue(key, name, kRegBinary, &byte, 1, false).ReportedCode(),
                  win32::kInvalidName)
            << name;
        EXPECT_EQ(tree.QueryValue(key, name, nullptr, nullptr).ReportedCode(), win32::kInvalidName)
            << name;
        EXPECT_EQ(tree.DeleteValue(key, name).ReportedCode(), win32::kInvalidName) << name;
    }
    EXPECT_TRUE(fs::exists(dir / "outside"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // Had a refused create or store gone through, it would have left an entry in the key's
    // directory.
    EXPECT_TRUE(fs::is_empty(rootDir + "/Services/Svc"));
    // Odd but harmless names are fine.
    SettingsKey odd;
    // Only "." and ".." are special to the file system, and a backslash is an ordinary character
    // in a Linux file name.
    EXPECT_EQ(tree.CreateKey(key, "...", kAll, &odd).ReportedCode(), 0u);
    EXPECT_EQ(tree.SetValue(key, "a\\b", kRegBinary, &byte, 1, false).ReportedCode(), 0u);
}

// Symbolic links planted in the tree are not followed when a value is read.
TEST_F(Tree, ValueSymlinkIsNotFollowed) {
    SettingsKey key = Make({"K"});
    // The link's target starts with the marker and a type, as a stored value does, so following
    // the link would find something readable. The not-found result therefore comes from the link
    // itself and not from a damaged file.
    std::ofstream(dir / "secret") << "OBV1\x01\0\0\0secret";
    fs::create_symlink(dir / "secret", rootDir + "/K/Linked");
    std::vector<uint8_t> data;
    EXPECT_EQ(tree.QueryValue(key, "Linked", nullptr, &data).ReportedCode(), win32::kFileNotFound);
}

// A FIFO where a value belongs (ServerPort, say) would block the start that
// reads it; it reads as no value.
TEST_F(Tree, ValueFifoIsNotOpened) {
    SettingsKey key = Make({"K"});
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and
    // nothing here does.
    PlantedFifo fifo(rootDir + "/K/ServerPort");
    ASSERT_TRUE(fifo.ok);
    // Starts at 0, the success code, so the check at the end passes only if the query really ran
    // and stored its answer.
    uint32_t result = 0;
    EXPECT_TRUE(fifo.ReturnsPromptly(
        [&] { result = tree.QueryValue(key, "ServerPort", nullptr, nullptr).ReportedCode(); }));
    EXPECT_EQ(result, win32::kFileNotFound);
}

TEST_F(Tree, OpenCreateAndDeleteKeys) {
    SettingsKey root = tree.Root();
    SettingsKey out;
    EXPECT_EQ(tree.OpenKey(root, "Services", kKeyRead, &out).ReportedCode(), win32::kFileNotFound)
        << "a missing root is an empty tree";
    SettingsKey services = Make({"Services"});

    // Creating below a key opened without the right to create subkeys fails
    // for a missing subkey and succeeds for an existing one.
    SettingsKey readOnly;
    ASSERT_EQ(tree.OpenKey(root, "Services", kKeyRead, &readOnly).ReportedCode(), 0u);
    EXPECT_EQ(tree.CreateKey(readOnly, "Svc", kAll, &out).ReportedCode(), win32::kAccessDenied);
    EXPECT_FALSE(fs::exists(rootDir + "/Services/Svc"));
    Make({"Services", "Svc"});
    EXPECT_EQ(tree.CreateKey(readOnly, "Svc", kAll, &out).ReportedCode(), 0u);
    // A handle's path is relative to the tree's root and has no leading slash.
    EXPECT_EQ(out.path, "Services/Svc");

    // Values need the set-value right.
    uint8_t byte = 1;
    SettingsKey svcRead;
    ASSERT_EQ(tree.OpenKey(services, "Svc", kKeyRead, &svcRead).ReportedCode(), 0u);
    EXPECT_EQ(tree.SetValue(svcRead, "V", kRegBinary, &byte, 1, false).ReportedCode(),
              win32::kAccessDenied);
    EXPECT_EQ(tree.DeleteValue(svcRead, "V").ReportedCode(), win32::kAccessDenied);

    // A key with a subkey is not deleted; one with values only is, values and all.
    Make({"Services", "Svc", "Parameters"});
    // The refusal comes from the subkey Parameters; the rights on the parent handle are the same
    // as in the deletion that succeeds below.
    EXPECT_EQ(tree.DeleteKey(services, "Svc").ReportedCode(), win32::kAccessDenied);
    SettingsKey parameters = Make({"Services", "Svc", "Parameters"});
    ASSERT_EQ(tree.SetValue(parameters, "V", kRegBinary, &byte, 1, false).ReportedCode(), 0u);
    // Written past the tree, as a killed writer would leave it. It must not count as a subkey and
    // must go together with the key.
    std::ofstream(rootDir + "/Services/Svc/Parameters/.tmp.V.abcdef") << "left by a crash";
    SettingsKey svc = Make({"Services", "Svc"});
    EXPECT_EQ(tree.DeleteKey(svc, "Parameters").ReportedCode(), 0u);
    EXPECT_FALSE(fs::exists(rootDir + "/Services/Svc/Parameters"));
    EXPECT_EQ(tree.DeleteKey(svc, "Parameters").ReportedCode(), win32::kFileNotFound);

    // A value is not a key and a key is not a value.
    ASSERT_EQ(tree.SetValue(svc, "Value", kRegBinary, &byte, 1, false).ReportedCode(), 0u);
    EXPECT_EQ(tree.OpenKey(svc, "Value", kKeyRead, &out).ReportedCode(), win32::kFileNotFound);
    Make({"Services", "Svc", "Sub"});
    EXPECT_EQ(tree.QueryValue(svc, "Sub", nullptr, nullptr).ReportedCode(), win32::kFileNotFound);
    EXPECT_EQ(tree.DeleteValue(svc, "Sub").ReportedCode(), win32::kFileNotFound);
    // The exact code is left open; what matters is that the store fails and the directory of the
    // key survives.
    EXPECT_NE(tree.SetValue(svc, "Sub", kRegBinary, &byte, 1, false).ReportedCode(), 0u);
    EXPECT_TRUE(fs::is_directory(rootDir + "/Services/Svc/Sub"));
}

TEST_F(Tree, MissingValuesAndDamagedFiles) {
    SettingsKey key = Make({"K"});
    EXPECT_EQ(tree.QueryValue(key, "None", nullptr, nullptr).ReportedCode(), win32::kFileNotFound);
    EXPECT_EQ(tree.DeleteValue(key, "None").ReportedCode(), win32::kFileNotFound);
    // Eight bytes, as long as the marker and type together, so it is the wrong marker that gets it
    // refused. The code differs from that of an absent value, which lets a caller tell damage from
    // absence.
    std::ofstream(rootDir + "/K/Foreign") << "not ours";
    EXPECT_EQ(tree.QueryValue(key, "Foreign", nullptr, nullptr).ReportedCode(), win32::kBadDbKey);
    // A key deleted under an open handle.
    fs::remove_all(rootDir + "/K");
    uint8_t byte = 1;
    // A store does not bring back the directory of its key; a handle to a key that is gone reports
    // not found.
    EXPECT_EQ(tree.SetValue(key, "V", kRegBinary, &byte, 1, false).ReportedCode(),
              win32::kFileNotFound);
}

// The service key goes at uninstall with all below it; a link inside is
// removed, not followed.
TEST_F(Tree, DeleteKeyTreeRemovesEverythingBelowAndFollowsNoLink) {
    SettingsKey tcp = Make({"Services", "Svc", "Parameters", "TCP"});
    uint8_t byte = 1;
    ASSERT_EQ(tree.SetValue(tcp, "ServerPort", kRegDword, &byte, 1, false).ReportedCode(), 0u);
    // A key without values and a sibling of the removed key: the first must go with the rest, the
    // second must stay.
    Make({"Services", "Svc", "Parameters", "Empty"});
    Make({"Services", "Other"});
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside/kept") << "kept";
    // A removal that descended through this link would delete the file "kept" outside the tree.
    fs::create_directory_symlink(dir / "outside", rootDir + "/Services/Svc/Parameters/Linked");
    SettingsKey services = Make({"Services"});
    EXPECT_EQ(tree.DeleteKeyTree(services, "Svc").ReportedCode(), 0u);
    EXPECT_FALSE(fs::exists(rootDir + "/Services/Svc"));
    EXPECT_TRUE(fs::is_directory(rootDir + "/Services/Other"));
    EXPECT_TRUE(fs::exists(dir / "outside/kept"));
    EXPECT_EQ(tree.DeleteKeyTree(services, "Svc").ReportedCode(), win32::kFileNotFound);
    EXPECT_EQ(tree.DeleteKeyTree(services, "..").ReportedCode(), win32::kInvalidName);
}

namespace {
// A directory of root's that a link planted in the tree could point at:
// its mode, and the names and contents of the files in it.
std::string Describe(const std::string& path) {
    std::ostringstream text;
    text << std::oct << Tree::Mode(path) << ":";
    // The map sorts by name, because a directory lists its files in no fixed order and two
    // descriptions are compared as text. The planted directory below reads "700: ServerPort=root's
    // own".
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(path)) {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename()] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
    for (const auto& [name, content] : files) text << " " << name << "=" << content;
    return text.str();
}
}  // namespace

// Root's shell commands write into a tree the daemon's account owns, and a
// taken-over account can swap a key's directory for a link at any moment.
// Before, the steps went by path: the mode set on a key just made, a value
// stored, deleted or emptied out with its key, all landed in the directory
// the link named.
TEST_F(Tree, AKeySwappedForALinkBetweenTwoStepsLeadsNowhereOutside) {
    const std::string outside = dir / "outside";
    // Rebuilt for each case so that one failure does not spill into the next. Mode 0700 differs
    // from the 0755 of a key and the file bears the name of the value, so a mode change, a store
    // or a deletion that went through the link alters the description.
    const auto plantOutside = [&] {
        fs::remove_all(outside);
        fs::create_directory(outside);
        ::chmod(outside.c_str(), 0700);
        std::ofstream(outside + "/ServerPort") << "root's own";
        return Describe(outside);
    };

    const uint8_t port[4] = {0x0A, 0x1A, 0, 0};
    // One operation to interrupt: the path whose directory is swapped, and the call during which
    // the swap happens. The moment only labels failures.
    struct Case {
        const char* moment;
        const char* service;
        const char* swapped;  // below the service's key
        std::function<void(SettingsKey& service)> run;
    };
    const Case cases[] = {
        {"a key just made", "Made", "Parameters",
         [&](SettingsKey& svc) {
             SettingsKey out;
             // The result is ignored here and in the other interrupted calls: with its directory
             // swapped the operation may fail, and only the directory outside is judged.
             tree.CreateKey(svc, "Parameters", kAll, &out);
         }},
        {"a value being stored", "Stored", "Parameters/TCP",
         [&](SettingsKey& svc) {
             SettingsKey parameters, tcp;
             // A failed ASSERT leaves only this lambda; the loop goes on, and its check that the
             // swap took place still runs.
             ASSERT_EQ(tree.CreateKey(svc, "Parameters", kAll, &parameters).ReportedCode(), 0u);
             ASSERT_EQ(tree.CreateKey(parameters, "TCP", kAll, &tcp).ReportedCode(), 0u);
             tree.SetValue(tcp, "ServerPort", kRegDword, port, 4, true);
         }},
        {"a value being deleted", "Deleted", "Parameters/TCP",
         [&](SettingsKey& svc) {
             SettingsKey parameters, tcp;
             ASSERT_EQ(tree.CreateKey(svc, "Parameters", kAll, &parameters).ReportedCode(), 0u);
             ASSERT_EQ(tree.CreateKey(parameters, "TCP", kAll, &tcp).ReportedCode(), 0u);
             tree.DeleteValue(tcp, "ServerPort");
         }},
        {"a key being emptied", "Emptied", "Parameters/TCP",
         [&](SettingsKey& svc) {
             SettingsKey parameters;
             ASSERT_EQ(tree.CreateKey(svc, "Parameters", kAll, &parameters).ReportedCode(), 0u);
             tree.DeleteKey(parameters, "TCP");
         }},
        {"the service key removed at uninstall", "Removed", "Parameters/TCP",
         [&](SettingsKey&) { tree.DeleteKeyTree(Make({"Services"}), "Removed"); }},
    };
    for (const auto& c : cases) {
        const std::string before = plantOutside();
        SettingsKey svc = Make({"Services", c.service});
        // The first case needs Parameters to be absent so that its call creates it. The others
        // need the key and a stored value in place, prepared before the hook is set so that the
        // swap cannot hit this setup.
        if (std::string(c.swapped) != "Parameters") {
            SettingsKey tcp = Make({"Services", c.service, "Parameters", "TCP"});
            ASSERT_EQ(tree.SetValue(tcp, "ServerPort", kRegDword, port, 4, false).ReportedCode(),
                      0u);
        }
        const std::string target = rootDir + "/Services/" + c.service + "/" + c.swapped;
        bool swapped = false;
        // The tree calls this with the full path of a step. At the first match the real directory
        // moves aside to ".moved" and a link to the outside directory takes its name; the flag
        // keeps later steps on the same path from swapping again.
        tree.SetStepHookForTests([&](const std::string& path) {
            if (swapped || path != target) return;
            swapped = true;
            ASSERT_EQ(::rename(target.c_str(), (target + ".moved").c_str()), 0) << c.moment;
            ASSERT_EQ(::symlink(outside.c_str(), target.c_str()), 0) << c.moment;
        });
        c.run(svc);
        // The hook refers to variables of this round, so it must be gone before the round ends and
        // before the next Make.
        tree.SetStepHookForTests(nullptr);
        // Without this check a hook that never matched would leave the outside untouched and the
        // case would pass without testing anything.
        EXPECT_TRUE(swapped) << c.moment << ": the step was not reached";
        EXPECT_EQ(Describe(outside), before) << c.moment;
    }
}

TEST(TreeRoot, StateDirMovesTheRoot) {
    const char* saved = std::getenv("ORVELBRIDGE_STATE_DIR");
    // Copied at once, because changing the environment may invalidate the pointer from getenv.
    // Afterwards that pointer only tells whether the variable was set, so the end of the test can
    // restore it or remove it.
    std::string keep = saved ? saved : "";
    unsetenv("ORVELBRIDGE_STATE_DIR");
    EXPECT_EQ(FileSettingsTree::DefaultRoot(), "/var/lib/orvelbridge");
    setenv("ORVELBRIDGE_STATE_DIR", "", 1);
    EXPECT_EQ(FileSettingsTree::DefaultRoot(), "/var/lib/orvelbridge");
    setenv("ORVELBRIDGE_STATE_DIR", "/tmp/x", 1);
    EXPECT_EQ(FileSettingsTree::DefaultRoot(), "/tmp/x");
    if (saved) setenv("ORVELBRIDGE_STATE_DIR", keep.c_str(), 1);
    else unsetenv("ORVELBRIDGE_STATE_DIR");
}
