/*
 * Checks how the settings store maps services, sections and entries to keys and values, using a
 * real file tree in a temporary directory. Most tests write through the store and read back, while
 * some look at the files themselves or plant raw bytes the typed writers would not produce. Calls
 * pass through a tree that notes sets and deletes, which lets one test check the flush flag. The
 * rest covers failure: what a failed read does to its output, which access rights are asked for,
 * and which names are refused.
 */
#include "service/settings_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/linux/file_settings_tree.h"
#include "platform/win32_error.h"
#include "tests/support/guarded_settings_tree.h"
#include "tests/support/temp_dir.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {
// Passes every call on to the file tree and notes the flush flag of each
// SetValue and every DeleteValue, so flushing can be checked.
class NotingTree final : public SettingsTree {
public:
    explicit NotingTree(const std::string& root) : inner(root) {}
    SettingsKey Root() override { return inner.Root(); }
    platform::Status OpenKey(const SettingsKey& p, std::string_view n, uint32_t a,
                             SettingsKey* o) override {
        return inner.OpenKey(p, n, a, o);
    }
    platform::Status CreateKey(const SettingsKey& p, std::string_view n, uint32_t a,
                               SettingsKey* o) override {
        return inner.CreateKey(p, n, a, o);
    }
    platform::Status DeleteKey(const SettingsKey& p, std::string_view n) override {
        return inner.DeleteKey(p, n);
    }
    platform::Status QueryValue(const SettingsKey& k, std::string_view n, uint32_t* t,
                                std::vector<uint8_t>* d) override {
        return inner.QueryValue(k, n, t, d);
    }
    platform::Status SetValue(const SettingsKey& k, std::string_view n, uint32_t t, const void* d,
                              size_t s, bool flush) override {
        // Noted before the call is passed on, so a set that the inner tree refuses still appears
        // in the log.
        log.push_back(std::string(flush ? "set+flush " : "set ") + std::string(n));
        return inner.SetValue(k, n, t, d, s, flush);
    }
    platform::Status DeleteValue(const SettingsKey& k, std::string_view n) override {
        log.push_back("delete " + std::string(n));
        return inner.DeleteValue(k, n);
    }
    // Public so that the fixture can write values straight into it without leaving a line in the
    // log.
    FileSettingsTree inner;
    std::vector<std::string> log;
};

constexpr const char* kSvc = "Kelmont OrvelBridge";

// The members build on each other in this order: the directory gives the root path, the tree opens
// on that root, and the store works on the tree. Reordering them would use one before it is
// constructed.
struct Store : ::testing::Test {
    TempDir dir;
    std::string root = dir / "state";
    NotingTree tree{root};
    SettingsStore store{tree};

    std::string SectionDir(const char* section, const char* service = kSvc) {
        return root + "/Services/" + service + "/Parameters/" + section;
    }
    // Plants a value with any type and bytes. The key comes from the store, so the value lies
    // where the store will look, but the write goes to the inner tree and skips the store's own
    // encoding. A failed ASSERT leaves only this helper, not the test that called it.
    void Raw(const char* section, const char* entry, uint32_t type, const std::string& data) {
        SettingsKey key;
        ASSERT_EQ(store.OpenSectionKey(kSvc, section, true, &key).ReportedCode(), 0u);
        ASSERT_EQ(
            tree.inner.SetValue(key, entry, type, data.data(), data.size(), false).ReportedCode(),
            0u);
    }
};
}  // namespace

TEST_F(Store, WriteOnUninstalledServiceCreatesTheChain) {
    EXPECT_TRUE(store.WriteSettingInt(kSvc, true, "TCP", "ServerPort", 6666));
    EXPECT_TRUE(fs::is_regular_file(SectionDir("TCP") + "/ServerPort"));
    // Starts at a value other than the stored one, so a read that reports success without storing
    // anything would be noticed.
    uint32_t value = 1;
    EXPECT_EQ(store.GetSettingInt(kSvc, "TCP", "ServerPort", value).ReportedCode(), 0u);
    EXPECT_EQ(value, 6666u);
    EXPECT_TRUE(store.DeleteSettingValue(kSvc, "TCP", "ServerPort"));
    value = 1;
    EXPECT_EQ(store.GetSettingInt(kSvc, "TCP", "ServerPort", value).ReportedCode(),
              win32::kFileNotFound);
    EXPECT_EQ(value, 1u) << "a failed read leaves the value as it was";
    EXPECT_FALSE(store.DeleteSettingValue(kSvc, "TCP", "ServerPort"));
}

// Reads ask for nothing but reading and create nothing: before, they opened
// the service's key and Parameters for writing (and made missing ones), so
// an account that may only read its key read no setting at all.
TEST_F(Store, ReadsAskOnlyToReadAndCreateNothing) {
    uint32_t port = 0;
    std::string text;
    // No tree at all, then a tree without this service.
    EXPECT_EQ(store.GetSettingInt(kSvc, "TCP", "ServerPort", port).ReportedCode(),
              win32::kFileNotFound);
    // Besides adding another service, this write creates the Services directory, which the
    // create_directory call further down needs because it makes a single level only.
    ASSERT_TRUE(store.WriteSettingInt("Other", true, "TCP", "ServerPort", 1));
    EXPECT_EQ(store.GetSettingString(kSvc, "TCP", "Name", text).ReportedCode(),
              win32::kFileNotFound);
    // The old content shows that a failed list read empties its output, and the count of 7 below
    // does the same for binary reads. Integer and string reads differ: on failure they leave the
    // caller's value alone.
    std::vector<std::string> list{"stale"};
    EXPECT_FALSE(store.GetSettingStringList(kSvc, "TCP", "L", list));
    EXPECT_TRUE(list.empty());
    std::unique_ptr<uint8_t[]> block;
    uint32_t count = 7;
    EXPECT_FALSE(store.GetSettingBinary(kSvc, "TCP", "B", block, count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(fs::exists(root + "/Services/" + kSvc));

    // With the service key present, a missing Parameters key or section is
    // no value, and stays missing.
    fs::create_directory(root + "/Services/" + std::string(kSvc));
    EXPECT_EQ(store.GetSettingInt(kSvc, "Missing", "X", port).ReportedCode(),
              win32::kFileNotFound);
    EXPECT_FALSE(fs::exists(root + "/Services/" + kSvc + "/Parameters"));

    // Through a tree that refuses every right beyond reading, every read of
    // a stored value succeeds, and no open asked for more.
    ASSERT_TRUE(store.WriteSettingInt(kSvc, true, "TCP", "ServerPort", 7000));
    ASSERT_TRUE(store.WriteSettingString(kSvc, true, "TCP", "ListenAddress", "127.0.0.1"));
    ASSERT_TRUE(store.WriteSettingStringList(kSvc, true, "TCP", "L", {"a"}));
    ASSERT_TRUE(store.WriteSettingBinary(kSvc, true, "TCP", "B", nullptr, 0));
    // Wraps the same tree the values above were written to, so the reader finds them but goes
    // through the guard for each open.
    GuardedSettingsTree readOnly(tree);
    SettingsStore reader(readOnly);
    EXPECT_EQ(reader.GetSettingInt(kSvc, "TCP", "ServerPort", port).ReportedCode(), 0u);
    EXPECT_EQ(port, 7000u);
    EXPECT_EQ(reader.GetSettingString(kSvc, "TCP", "ListenAddress", text).ReportedCode(), 0u);
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_TRUE(reader.GetSettingStringList(kSvc, "TCP", "L", list));
    EXPECT_TRUE(reader.GetSettingBinary(kSvc, "TCP", "B", block, count));
    EXPECT_EQ(reader.GetSettingInt(kSvc, "Absent", "X", port).ReportedCode(),
              win32::kFileNotFound);
    // Has to run before the write below, which asks for more than reading.
    for (const uint32_t access : readOnly.accessAsked) EXPECT_EQ(access, kKeyRead);
    // Writing still asks for writing, and is refused here.
    EXPECT_FALSE(reader.WriteSettingInt(kSvc, true, "TCP", "ServerPort", 1));
}

// The stored type is ignored and the bytes are taken as a little-endian number. Fewer than four
// bytes are filled up with zeros; more than four give kMoreData and leave the caller's value
// untouched.
TEST_F(Store, GetSettingIntReadsAtMostFourBytesOfAnyType) {
    struct Case {
        const char* name;
        uint32_t type;
        std::string data;
        uint32_t expected;
        uint32_t error;
    };
    // The bytes 0A 1A 00 00 make 0x1A0A, which is 6666. The text "12" with its NUL is 31 32 00 and
    // so reads as 0x3231, while "1234" with its NUL has five bytes and is too long.
    const Case cases[] = {
        {"dword", kRegDword, std::string("\x0A\x1A\0\0", 4), 6666, 0},
        {"sz1234", kRegSz, std::string("1234\0", 5), 7, win32::kMoreData},
        {"sz12", kRegSz, std::string("12\0", 3), 0x00003231, 0},
        {"one byte", kRegBinary, "\xFF", 0xFF, 0},
        {"empty", kRegBinary, "", 0, 0},
        {"eight", kRegBinary, std::string(8, '\1'), 7, win32::kMoreData},
        {"four binary", kRegBinary, "\x01\x02\x03\x04", 0x04030201, 0},
    };
    for (const auto& c : cases) {
        Raw("S", c.name, c.type, c.data);
        // The cases that fail with kMoreData expect this 7 back; the empty value expects 0, so
        // there the read must really store something.
        uint32_t value = 7;
        EXPECT_EQ(store.GetSettingInt(kSvc, "S", c.name, value).ReportedCode(), c.error) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
}

TEST_F(Store, GetSettingStringEndsAtFirstNulWhateverTheType) {
    struct Case {
        const char* name;
        uint32_t type;
        std::string data;
        std::string expected;
    };
    // Only the bytes count: the DWORD 41 00 00 00 reads as "A", and the list x, y as just "x".
    // Data without a NUL is taken to its end, and no data at all is an empty string, not the
    // default.
    const Case cases[] = {
        {"plain", kRegSz, std::string("hello\0", 6), "hello"},
        {"unterminated", kRegSz, "abc", "abc"},
        {"inner nul", kRegSz, std::string("ab\0cd\0", 6), "ab"},
        {"dword", kRegDword, std::string("A\0\0\0", 4), "A"},
        {"multi", kRegMultiSz, std::string("x\0y\0\0", 5), "x"},
        {"empty", kRegSz, "", ""},
    };
    for (const auto& c : cases) {
        Raw("S", c.name, c.type, c.data);
        EXPECT_EQ(store.GetSettingStringOr(kSvc, "S", c.name, "dflt"), c.expected) << c.name;
    }
    std::string value = "dflt";
    EXPECT_EQ(store.GetSettingString(kSvc, "S", "absent", value).ReportedCode(),
              win32::kFileNotFound);
    EXPECT_EQ(value, "dflt");
    EXPECT_EQ(store.GetSettingStringOr(kSvc, "S", "absent", "dflt"), "dflt");
    // A null default is allowed and stands for an empty string.
    EXPECT_EQ(store.GetSettingStringOr(kSvc, "S", "absent", nullptr), "");
}

TEST_F(Store, StringWritesAndDeletes) {
    ASSERT_TRUE(store.WriteSettingString(kSvc, true, "S", "Name", "value"));
    EXPECT_EQ(store.GetSettingStringOr(kSvc, "S", "Name", ""), "value");
    // Reads the raw file to pin its layout: four bytes "OBV1", the type 1 as four little-endian
    // bytes, then the data. With "value" and its NUL that makes 4 + 4 + 6 = 14 bytes.
    std::ifstream in(SectionDir("S") + "/Name", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, std::string("OBV1\x01\0\0\0value\0", 14)) << "REG_SZ counts its NUL";

    // A null value deletes the entry; deleting it again fails.
    EXPECT_TRUE(store.WriteSettingString(kSvc, true, "S", "Name", nullptr));
    EXPECT_FALSE(fs::exists(SectionDir("S") + "/Name"));
    EXPECT_FALSE(store.WriteSettingString(kSvc, true, "S", "Name", nullptr));

    // A null entry deletes the whole section, values and all, but only
    // while it has no subkeys.
    ASSERT_TRUE(store.WriteSettingInt(kSvc, true, "S", "V", 1));
    EXPECT_TRUE(store.WriteSettingString(kSvc, true, "S", nullptr, nullptr));
    EXPECT_FALSE(fs::exists(SectionDir("S")));
    // Made directly on disk, where a subdirectory is a subkey of the section.
    fs::create_directories(SectionDir("Deep") + "/Sub");
    // The null entry decides: the value is not looked at, and the call is a section delete that
    // fails because of Sub.
    EXPECT_FALSE(store.WriteSettingString(kSvc, true, "Deep", nullptr, "ignored"));
    EXPECT_TRUE(fs::exists(SectionDir("Deep") + "/Sub"));
    EXPECT_FALSE(store.WriteSettingString(kSvc, true, "Never", nullptr, nullptr));
}

TEST_F(Store, StringLists) {
    ASSERT_TRUE(store.WriteSettingStringList(kSvc, true, "S", "L", {"a", "bb", "c d"}));
    std::vector<std::string> list{"stale"};
    ASSERT_TRUE(store.GetSettingStringList(kSvc, "S", "L", list));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "bb", "c d"}));

    // The list stops at its first empty string.
    Raw("S", "Gap", kRegMultiSz, std::string("a\0b\0\0c\0\0", 8));
    // The data splits into "a", "b" and an empty string; reading ends there, so "c" is not
    // returned although its bytes are stored.
    ASSERT_TRUE(store.GetSettingStringList(kSvc, "S", "Gap", list));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

    // An empty list is one NUL byte and reads back empty.
    ASSERT_TRUE(store.WriteSettingStringList(kSvc, true, "S", "None", {}));
    // Eight bytes of header, then the single NUL.
    EXPECT_EQ(fs::file_size(SectionDir("S") + "/None"), 8u + 1u);
    list = {"stale"};
    ASSERT_TRUE(store.GetSettingStringList(kSvc, "S", "None", list));
    EXPECT_TRUE(list.empty());

    // Another type fails with ERROR_INVALID_DATA.
    ASSERT_TRUE(store.WriteSettingString(kSvc, true, "S", "Str", "a"));
    EXPECT_EQ(store.GetSettingStringList(kSvc, "S", "Str", list).ReportedCode(), win32::kInvalidData);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(store.GetSettingStringList(kSvc, "S", "Absent", list));
}

TEST_F(Store, BinaryBlocks) {
    const uint8_t bytes[] = {0, 1, 0xFE, 0xFF, 0};
    ASSERT_TRUE(store.WriteSettingBinary(kSvc, true, "S", "B", bytes, sizeof bytes));
    std::unique_ptr<uint8_t[]> block;
    uint32_t count = 0;
    ASSERT_TRUE(store.GetSettingBinary(kSvc, "S", "B", block, count));
    // Must be an ASSERT: with a smaller count the memcmp below would read past the end of the
    // block.
    ASSERT_EQ(count, sizeof bytes);
    EXPECT_EQ(0, std::memcmp(block.get(), bytes, sizeof bytes));

    ASSERT_TRUE(store.WriteSettingBinary(kSvc, true, "S", "Zero", nullptr, 0));
    ASSERT_TRUE(store.GetSettingBinary(kSvc, "S", "Zero", block, count));
    EXPECT_EQ(count, 0u);
    EXPECT_NE(block, nullptr) << "an empty value is a block of size 0, not none";

    // The block still holds the previous result here, so this shows that a failed read releases it
    // and sets the count to 0.
    EXPECT_FALSE(store.GetSettingBinary(kSvc, "S", "Absent", block, count));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(count, 0u);
    // A null pointer is accepted with size 0, as above, but not with a size that promises bytes.
    EXPECT_FALSE(store.WriteSettingBinary(kSvc, true, "S", "Bad", nullptr, 3));
}

TEST_F(Store, WritesFlushOnlyWhenAskedAndDeletesNever) {
    store.WriteSettingString(kSvc, true, "S", "A", "x");
    store.WriteSettingInt(kSvc, false, "S", "B", 1);
    store.WriteSettingStringList(kSvc, true, "S", "C", {"x"});
    store.WriteSettingBinary(kSvc, false, "S", "D", nullptr, 0);
    store.DeleteSettingValue(kSvc, "S", "A");
    // A null string turns the write into a delete, so the log shows "delete B" and the flush flag
    // of true leaves no trace.
    store.WriteSettingString(kSvc, true, "S", "B", nullptr);
    EXPECT_EQ(tree.log, (std::vector<std::string>{"set+flush A", "set B", "set+flush C", "set D",
                                                   "delete A", "delete B"}));
}

// Names from outside (a service name from the command line, a section or an
// entry) cannot lead out of the service's own key.
TEST_F(Store, EscapingNamesAreRefused) {
    // Lies beside the state directory. From state/Services, the name "../../victim" goes up two
    // levels and would land exactly here.
    fs::create_directories(dir / "victim");
    struct Case {
        const char* service;
        const char* section;
        const char* entry;
    };
    // Each row spoils one of the three names: with parent steps, a separator, an absolute path, an
    // empty string or, for the section, null. The other two names stay valid, so the refusal can
    // only come from the spoiled one.
    const Case cases[] = {
        {"../../victim", "S", "E"}, {"a/b", "S", "E"},    {"..", "S", "E"},
        {"", "S", "E"},             {kSvc, "..", "E"},    {kSvc, "../..", "E"},
        {kSvc, "", "E"},            {kSvc, "S", "../E"},  {kSvc, "S", ".."},
        {kSvc, "S", ""},            {kSvc, "/tmp", "E"},  {kSvc, nullptr, "E"},
    };
    for (const auto& c : cases) {
        uint32_t value = 5;
        EXPECT_FALSE(store.WriteSettingInt(c.service, true, c.section, c.entry, 1)) << c.service;
        EXPECT_FALSE(store.WriteSettingString(c.service, true, c.section, c.entry, "x"));
        EXPECT_FALSE(store.DeleteSettingValue(c.service, c.section, c.entry));
        EXPECT_NE(store.GetSettingInt(c.service, c.section, c.entry, value).ReportedCode(), 0u);
        EXPECT_EQ(value, 5u);
    }
    // The section delete takes its name by another route than the entry calls above; ".." under
    // Parameters would mean the service's own key.
    EXPECT_FALSE(store.WriteSettingString(kSvc, true, "..", nullptr, nullptr));
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
    EXPECT_TRUE(fs::exists(root + "/Services"));
}
