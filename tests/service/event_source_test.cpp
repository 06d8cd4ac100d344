// Event-source registration: the settings-tree entries, the "Sources" list
// rules and the journal catalogs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/file_settings_tree.h"
#include "platform/multi_string.h"
#include "platform/journal_message_id.h"
#include "platform/win32_error.h"
#include "resources/message_table.h"
#include "service/event_reporter.h"
#include "service/journal_catalog.h"
#include "tests/support/temp_dir.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {
// The space in the name carries into the settings key and the catalog file names, so these tests
// also cover names that are not a single word.
constexpr const char* kSource = "Kelmont OrvelBridge";
constexpr uint32_t kAll = kKeyRead | kKeyWrite;

// Reads the raw bytes. A file that cannot be opened gives an empty string, so comparing two reads
// proves something only where the file is known to exist.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The member order matters: tree and setup take their paths from dir, and setup points at tree, so
// dir must be built first and destroyed last.
struct Source : ::testing::Test {
    TempDir dir;
    FileSettingsTree tree{dir / "state"};
    EventSourceSetup setup{&tree, dir / "catalog", ""};

    // Creates the log key or opens the one already there, so it can be called repeatedly. Calling
    // it before an install changes the case under test, because the log then exists without a
    // "Sources" list. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    SettingsKey LogKey(const char* log = "Application") {
        SettingsKey eventLog, key;
        EXPECT_EQ(tree.CreateKey(tree.Root(), "EventLog", kAll, &eventLog).ReportedCode(), 0u);
        EXPECT_EQ(tree.CreateKey(eventLog, log, kAll, &key).ReportedCode(), 0u);
        return key;
    }
    std::vector<std::string> Sources() {
        std::vector<std::string> list;
        EXPECT_TRUE(ReadMultiString(tree, LogKey(), "Sources", list).ok());
        return list;
    }
    // The tree keeps a key as a directory and a value as a file in it, which lets tests check the
    // stored file itself.
    std::string SourcesFile() { return dir / "state/EventLog/Application/Sources"; }
};
}  // namespace

TEST_F(Source, InstallWritesValuesListsOnceAndWritesCatalogs) {
    // The tree is still empty here, so this install has to create the log key and its list too.
    // The second call leaves out the log name and must reach the same entry, which shows that
    // "Application" is the default.
    ASSERT_TRUE(InstallEventSource(setup, "Application", kSource, "/usr/sbin/orvelbridge", 7));
    ASSERT_TRUE(InstallEventSource(setup, kSource, "/usr/sbin/orvelbridge", 7));
    EXPECT_EQ(Sources(), std::vector<std::string>{kSource});

    SettingsKey sourceKey;
    ASSERT_EQ(tree.OpenKey(LogKey(), kSource, kKeyRead, &sourceKey).ReportedCode(), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(tree.QueryValue(sourceKey, "EventMessageFile", &type, &data).ReportedCode(), 0u);
    EXPECT_EQ(type, kRegSz);
    // The stored string includes its terminator: 21 characters and one NUL make 22 bytes. The
    // explicit length keeps that NUL in the expected string.
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string("/usr/sbin/orvelbridge\0", 22));
    ASSERT_EQ(tree.QueryValue(sourceKey, "TypesSupported", &type, &data).ReportedCode(), 0u);
    EXPECT_EQ(type, kRegDword);
    // The number is stored as four bytes, lowest first, so 7 becomes 7, 0, 0, 0.
    EXPECT_EQ(data, (std::vector<uint8_t>{7, 0, 0, 0}));

    EXPECT_TRUE(fs::is_regular_file(dir / "catalog/Kelmont OrvelBridge.catalog"));
    EXPECT_TRUE(fs::is_regular_file(dir / "catalog/Kelmont OrvelBridge.de.catalog"));

    // A second source joins the list after the first.
    ASSERT_TRUE(InstallEventSource(setup, "Other", "/x", 7));
    EXPECT_EQ(Sources(), (std::vector<std::string>{kSource, "Other"}));
    // The comparison is exact, letter case included.
    ASSERT_TRUE(InstallEventSource(setup, "other", "/x", 7));
    EXPECT_EQ(Sources(), (std::vector<std::string>{kSource, "Other", "other"}));
}

TEST_F(Source, RemoveDeletesKeyUnlistsAndDeletesCatalogs) {
    // The source to be removed sits between two others, so the check on the list also shows that
    // the neighbours keep their order.
    ASSERT_TRUE(InstallEventSource(setup, "A", "/x", 7));
    ASSERT_TRUE(InstallEventSource(setup, kSource, "/x", 7));
    ASSERT_TRUE(InstallEventSource(setup, "B", "/x", 7));
    ASSERT_TRUE(RemoveEventSource(setup, "Application", kSource));
    EXPECT_EQ(Sources(), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(fs::exists(dir / "state/EventLog/Application/Kelmont OrvelBridge"));
    EXPECT_FALSE(fs::exists(dir / "catalog/Kelmont OrvelBridge.catalog"));
    EXPECT_FALSE(fs::exists(dir / "catalog/Kelmont OrvelBridge.de.catalog"));
    EXPECT_TRUE(fs::exists(dir / "catalog/A.catalog"));

    // Removing a source whose key is gone fails with the tree's code.
    EXPECT_EQ(RemoveEventSource(setup, kSource).ReportedCode(), win32::kFileNotFound);
}

TEST_F(Source, RemovingAnUnlistedSourceStillDeletesItsKey) {
    ASSERT_TRUE(InstallEventSource(setup, kSource, "/x", 7));
    // Overwrites the list so that the source has a key but no entry in it.
    ASSERT_TRUE(WriteMultiString(tree, LogKey(), "Sources", {"A"}).ok());
    struct stat before {};
    ASSERT_EQ(stat(SourcesFile().c_str(), &before), 0);
    ASSERT_TRUE(RemoveEventSource(setup, kSource));
    EXPECT_FALSE(fs::exists(dir / "state/EventLog/Application/Kelmont OrvelBridge"));
    struct stat after {};
    ASSERT_EQ(stat(SourcesFile().c_str(), &after), 0);
    // Equal contents would not reveal a rewrite of the same list. The inode does when a write puts
    // a new file in place of the old one.
    EXPECT_EQ(before.st_ino, after.st_ino) << "\"Sources\" must not be rewritten";
}

TEST_F(Source, RemovingFromAMissingLogFails) {
    EXPECT_EQ(RemoveEventSource(setup, "NoSuchLog", kSource).ReportedCode(), win32::kFileNotFound);
}

TEST_F(Source, SourcesOfAnotherTypeIsLeftAlone) {
    SettingsKey log = LogKey();
    // The text equals the source name, so code that matched the bytes without looking at the type
    // would take it for a listed entry.
    const char text[] = "Kelmont OrvelBridge";
    ASSERT_EQ(tree.SetValue(log, "Sources", kRegSz, text, sizeof text, false).ReportedCode(), 0u);
    // Compares raw bytes because ReadMultiString refuses a value of another type.
    std::string before = ReadFile(SourcesFile());
    ASSERT_TRUE(InstallEventSource(setup, kSource, "/x", 7));
    EXPECT_EQ(ReadFile(SourcesFile()), before);
    ASSERT_TRUE(RemoveEventSource(setup, kSource));
    EXPECT_EQ(ReadFile(SourcesFile()), before);
}

// Differs from the install into an empty tree, where the log key is missing and the list is
// created along with it.
TEST_F(Source, MissingSourcesIsNotCreatedOnAnExistingLog) {
    LogKey();  // the log key exists but holds no "Sources"
    ASSERT_TRUE(InstallEventSource(setup, kSource, "/x", 7));
    EXPECT_FALSE(fs::exists(SourcesFile()));
}

TEST_F(Source, NamesThatLeaveTheTreeAreRefused) {
    // The directory must exist for the is_empty check below, which throws on a missing path.
    fs::create_directories(dir / "catalog");
    for (const char* bad : {"../evil", "a/b", "..", ""}) {
        EXPECT_FALSE(InstallEventSource(setup, bad, "/x", 7)) << bad;
        // Each bad name is tried as the source and then as the log, since both become parts of a
        // path.
        EXPECT_FALSE(InstallEventSource(setup, bad, kSource, "/x", 7)) << bad;
        EXPECT_FALSE(RemoveEventSource(setup, bad)) << bad;
    }
    EXPECT_TRUE(fs::is_empty(dir / "catalog"));
    // This is where "../evil" would land if it were joined to the catalog directory unchecked.
    EXPECT_FALSE(fs::exists(dir / "evil.catalog"));
}

TEST_F(Source, MultiStringLayout) {
    SettingsKey log = LogKey();
    struct Case {
        std::vector<std::string> list;
        std::string bytes;
    };
    // Each string ends with a NUL and one more closes the list: "ab" and "c" take 3 + 2 + 1 = 6
    // bytes. An empty list is the closing NUL alone.
    const Case cases[] = {
        {{}, std::string("\0", 1)},
        {{"a"}, std::string("a\0\0", 3)},
        {{"ab", "c"}, std::string("ab\0c\0\0", 6)},
    };
    for (const auto& c : cases) {
        const platform::Status written = WriteMultiString(tree, log, "V", c.list);
        ASSERT_TRUE(written.ok()) << written.ToString();
        EXPECT_EQ(written.ReportedCode(), 0u);
        uint32_t type = 0;
        std::vector<uint8_t> data;
        ASSERT_EQ(tree.QueryValue(log, "V", &type, &data).ReportedCode(), 0u);
        EXPECT_EQ(type, kRegMultiSz);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.bytes);
        // The old entry shows that reading replaces the caller's list instead of adding to it.
        std::vector<std::string> back{"stale"};
        ASSERT_TRUE(ReadMultiString(tree, log, "V", back).ok());
        EXPECT_EQ(back, c.list);
    }
    // Data without its final terminator still yields its last string.
    ASSERT_EQ(tree.SetValue(log, "T", kRegMultiSz, "x\0yz", 4, false).ReportedCode(), 0u);
    std::vector<std::string> back;
    ASSERT_TRUE(ReadMultiString(tree, log, "T", back).ok());
    EXPECT_EQ(back, (std::vector<std::string>{"x", "yz"}));

    // An absent value and one of another type fail with different codes, so a caller can tell them
    // apart.
    EXPECT_EQ(ReadMultiString(tree, log, "Absent", back).ReportedCode(), win32::kFileNotFound);
    ASSERT_EQ(tree.SetValue(log, "D", kRegDword, "\1\0\0\0", 4, false).ReportedCode(), 0u);
    const platform::Status otherType = ReadMultiString(tree, log, "D", back);
    EXPECT_EQ(otherType.kind(), platform::ErrorKind::kInvalidData);
    EXPECT_EQ(otherType.ReportedCode(), win32::kInvalidData);
}

// Each catalog holds one entry per event, headed by its MESSAGE_ID, with
// the insertion places turned into the journal fields that carry them.
TEST(JournalCatalog, OneEntryPerEventInEachLanguage) {
    for (auto language : {Language::English, Language::German}) {
        std::string catalog = BuildJournalCatalog(language, kSource);
        for (const auto& m : resources::EventMessages(language)) {
            // The newline belongs to the heading: without it, the English heading would also match
            // the start of a German one.
            std::string head = "-- " + JournalMessageId(m.id) +
                               (language == Language::German ? " de\n" : "\n");
            size_t at = catalog.find(head);
            ASSERT_NE(at, std::string::npos) << std::hex << m.id;
            // Searching on from just past the first match finds a duplicate entry.
            EXPECT_EQ(catalog.find(head, at + 1), std::string::npos);
        }
    }
    std::string en = BuildJournalCatalog(Language::English, kSource);
    EXPECT_NE(en.find("Subject: Listening to TCP server port @ORVEL_STRING_ONE@.\n"), std::string::npos);
    EXPECT_NE(en.find("Desired State: @ORVEL_STRING_ONE@, Error: @ORVEL_STRING_TWO@."), std::string::npos);
    // A percent sign left in the text would be an insertion place that was not converted.
    EXPECT_EQ(en.find('%'), std::string::npos);
    std::string de = BuildJournalCatalog(Language::German, kSource);
    EXPECT_NE(de.find("Subject: TCP-Serverport @ORVEL_STRING_ONE@ geöffnet.\n"), std::string::npos);
    EXPECT_EQ(CatalogPath("/c", kSource, Language::German), "/c/Kelmont OrvelBridge.de.catalog");
    EXPECT_EQ(CatalogPath("/c", kSource, Language::English), "/c/Kelmont OrvelBridge.catalog");
}
