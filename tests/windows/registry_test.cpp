// The settings tree on the registry: round trips of every value type the
// store uses, absent/present/deleted values and keys, the rights, and the
// service's settings at the key where Windows keeps them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_error.h"
#include "platform/windows/registry_settings_tree.h"

using namespace platform;
using platform::windows::RegistrySettingsTree;

namespace {

constexpr uint32_t kReadWrite = kKeyRead | kKeyWrite;

// Two pointers cannot become uint8_t elements, so the braces pick the vector's range constructor
// and copy the bytes. A size of 0 gives an empty vector.
std::vector<uint8_t> Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return {p, p + size};
}

// A tree rooted at a scratch key of its own, removed with everything below.
class RegistryTreeTest : public ::testing::Test {
protected:
    // The tree is built before SetUp creates the scratch key, so it is given the hive and a path.
    // The current user's hive keeps these tests away from machine-wide settings.
    RegistryTreeTest() : tree(kRoot, HKEY_CURRENT_USER) {}
    void SetUp() override {
        // Remains of a run that ended before TearDown would break the tests that expect absent
        // keys. The result is ignored because normally there is nothing to delete.
        RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
        HKEY key = nullptr;
        // Missing parent keys are created along the way. If this assertion fails, the test body is
        // not run, but TearDown still is.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kRoot); }

    // Builds the path one level at a time, since a name holding a separator is refused. The checks
    // are EXPECT because the ASSERT macros return without a value and do not compile in a function
    // that returns a key.
    SettingsKey Section() {
        SettingsKey a, b;
        EXPECT_EQ(tree.CreateKey(tree.Root(), "Parameters", kReadWrite, &a).ReportedCode(), 0u);
        EXPECT_EQ(tree.CreateKey(a, "TCP", kReadWrite, &b).ReportedCode(), 0u);
        return b;
    }

    // Tests that read the registry directly spell this path out again, so a change here has to be
    // repeated there.
    static constexpr const wchar_t* kRoot = L"Software\\OrvelBridgeTests\\Tree";
    RegistrySettingsTree tree;
};

}  // namespace

TEST_F(RegistryTreeTest, EveryValueTypeRoundTripsByteForByte) {
    const SettingsKey key = Section();
    const uint32_t dword = 6666;
    const char text[] = "C:\\Program Files\\OrvelBridge\\orvelbridge.exe";  // NUL counted
    // The literal is split after \xB6 because a hex escape takes every hex digit that follows, and
    // the two f's would become part of it.
    const char umlauts[] = "TCP-Serverport ge\xC3\xB6" "ffnet";
    // The array has six bytes: a, NUL, b, NUL, NUL and the NUL the compiler adds. The case passes
    // one byte less, which leaves exactly two terminated strings and the closing NUL.
    const char list[] = "a\0b\0\0";                              // two strings and the end
    // Zero bytes inside the data would expose any handling that stops at a NUL.
    const uint8_t binary[] = {0x00, 0xFF, 0x00, 0x10, 0x20};
    // Sizes are in bytes and include the terminator: "%SystemRoot%\x" is 14 characters, hence 15.
    // An empty list is still one NUL long, whereas empty binary data has no bytes at all.
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"Dword", kRegDword, Bytes(&dword, sizeof dword)},
        {"Text", kRegSz, Bytes(text, sizeof text)},
        {"Umlauts", kRegSz, Bytes(umlauts, sizeof umlauts)},
        {"Expand", kRegExpandSz, Bytes("%SystemRoot%\\x", 15)},
        {"List", kRegMultiSz, Bytes(list, sizeof list - 1)},
        {"EmptyList", kRegMultiSz, Bytes("", 1)},
        {"Binary", kRegBinary, Bytes(binary, sizeof binary)},
        {"EmptyBinary", kRegBinary, {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            tree.SetValue(key, c.name, c.type, c.data.data(), c.data.size(), true).ReportedCode(),
            0u)
            << c.name;
        uint32_t type = 0;
        // Old content is put in on purpose: for EmptyBinary the query has to clear the vector, not
        // merely leave it alone.
        std::vector<uint8_t> data{1, 2, 3};
        ASSERT_EQ(tree.QueryValue(key, c.name, &type, &data).ReportedCode(), 0u) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
}

TEST_F(RegistryTreeTest, StringsAreStoredAsUtf16ForEveryOtherWindowsProgram) {
    const SettingsKey key = Section();
    const char umlauts[] = "ge\xC3\xB6" "ffnet";
    ASSERT_EQ(tree.SetValue(key, "Text", kRegSz, umlauts, sizeof umlauts, false).ReportedCode(),
              0u);
    wchar_t buffer[32] = {};
    // RegGetValueW counts in bytes, both for the room offered and for the size it returns.
    DWORD size = sizeof buffer;
    // Reading past the tree matters here. A round trip through it would also succeed if it stored
    // UTF-8 bytes unconverted and handed them back.
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\OrvelBridgeTests\\Tree\\Parameters\\TCP",
                           L"Text", RRF_RT_REG_SZ, nullptr, buffer, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(buffer), L"ge\u00F6ffnet");
    // The text went in as 10 UTF-8 bytes, two of them for the umlaut. It is stored as 8 UTF-16
    // units and the NUL, 9 units or 18 bytes.
    EXPECT_EQ(size, 9 * sizeof(wchar_t));  // the NUL travels as one UTF-16 unit
}

TEST_F(RegistryTreeTest, AbsentPresentAndDeletedValues) {
    const SettingsKey key = Section();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(tree.QueryValue(key, "ServerPort", &type, &data).ReportedCode(),
              win32::kFileNotFound);
    // Deleting what is not there is reported, not passed over, so a caller that only wants the
    // value gone has to accept kFileNotFound as well.
    EXPECT_EQ(tree.DeleteValue(key, "ServerPort").ReportedCode(), win32::kFileNotFound);
    const uint32_t port = 7000;
    ASSERT_EQ(tree.SetValue(key, "ServerPort", kRegDword, &port, 4, false).ReportedCode(), 0u);
    EXPECT_EQ(tree.QueryValue(key, "ServerPort", &type, &data).ReportedCode(), 0u);
    EXPECT_EQ(tree.DeleteValue(key, "ServerPort").ReportedCode(), 0u);
    EXPECT_EQ(tree.QueryValue(key, "ServerPort", &type, &data).ReportedCode(),
              win32::kFileNotFound);
    EXPECT_EQ(tree.DeleteValue(key, "ServerPort").ReportedCode(), win32::kFileNotFound);
}

TEST_F(RegistryTreeTest, KeysOpenCreateAndDeleteAsTheTreePromises) {
    SettingsKey out;
    // SetUp creates the root alone, so nothing exists below it yet, and opening must not create
    // the key.
    EXPECT_EQ(tree.OpenKey(tree.Root(), "Parameters", kKeyRead, &out).ReportedCode(),
              win32::kFileNotFound);
    const SettingsKey section = Section();
    // Paths are relative to the tree's root and joined with a forward slash, although the registry
    // itself separates keys with backslashes.
    EXPECT_EQ(section.path, "Parameters/TCP");
    SettingsKey parameters;
    ASSERT_EQ(tree.OpenKey(tree.Root(), "Parameters", kKeyRead, &parameters).ReportedCode(), 0u);
    // A key opened for reading may not create below it nor write in it.
    EXPECT_EQ(tree.CreateKey(parameters, "New", kReadWrite, &out).ReportedCode(),
              win32::kAccessDenied);
    const uint32_t v = 1;
    EXPECT_EQ(tree.SetValue(parameters, "V", kRegDword, &v, 4, false).ReportedCode(),
              win32::kAccessDenied);
    // No value V exists in this key, yet the answer is kAccessDenied and not kFileNotFound: the
    // missing right takes precedence over the missing value.
    EXPECT_EQ(tree.DeleteValue(parameters, "V").ReportedCode(), win32::kAccessDenied);
    // ... but opening an existing one through it is fine.
    EXPECT_EQ(tree.CreateKey(parameters, "TCP", kKeyRead, &out).ReportedCode(), 0u);
    // A key with subkeys stays; an empty one goes with its values.
    EXPECT_EQ(tree.DeleteKey(tree.Root(), "Parameters").ReportedCode(), win32::kAccessDenied);
    // The value makes sure that the key deleted next is not empty; only subkeys keep a key from
    // being deleted, not values.
    ASSERT_EQ(tree.SetValue(section, "V", kRegDword, &v, 4, false).ReportedCode(), 0u);
    // The parent was opened for reading only, and deleting a subkey through it still succeeds. The
    // write right guards creating keys and changing values, not this call.
    EXPECT_EQ(tree.DeleteKey(parameters, "TCP").ReportedCode(), 0u);
    EXPECT_EQ(tree.OpenKey(parameters, "TCP", kKeyRead, &out).ReportedCode(), win32::kFileNotFound);
    EXPECT_EQ(tree.DeleteKey(parameters, "TCP").ReportedCode(), win32::kFileNotFound);
}

TEST_F(RegistryTreeTest, NamesThatLeaveTheirKeyAreRefused) {
    const SettingsKey key = Section();
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // end at the NUL and be the valid name "a".
    const std::string withNul("a\0b", 3);
    // Both separators are covered because tree paths use the slash and the registry the backslash.
    // An empty name is refused for values too, so a key's default value cannot be reached through
    // the tree.
    for (const std::string& name : {std::string(), std::string("."), std::string(".."),
                                   std::string("a/b"), std::string("..\\Tree"), withNul}) {
        SettingsKey out;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        // None of these keys exists, so kInvalidName instead of kFileNotFound shows that the name
        // is judged before any lookup.
        EXPECT_EQ(tree.OpenKey(key, name, kKeyRead, &out).ReportedCode(), win32::kInvalidName)
            << name;
        EXPECT_EQ(tree.CreateKey(key, name, kReadWrite, &out).ReportedCode(), win32::kInvalidName)
            << name;
        EXPECT_EQ(tree.DeleteKey(key, name).ReportedCode(), win32::kInvalidName) << name;
        // Four bytes are the right size for a DWORD, which leaves the name as the only reason to
        // refuse.
        EXPECT_EQ(tree.SetValue(key, name, kRegDword, "1234", 4, false).ReportedCode(),
                  win32::kInvalidName)
            << name;
        EXPECT_EQ(tree.QueryValue(key, name, &type, &data).ReportedCode(), win32::kInvalidName)
            << name;
        EXPECT_EQ(tree.DeleteValue(key, name).ReportedCode(), win32::kInvalidName) << name;
    }
}

TEST(RegistryServiceKeys, ThePortLandsUnderTheServicesParametersInTheMachineHive) {
    // Unlike the scratch tree, this one works in the machine's hive, so the account running the
    // test needs write access there.
    RegistrySettingsTree tree;  // HKLM\SYSTEM\CurrentControlSet
    SettingsKey services, service, parameters, tcp;
    ASSERT_EQ(tree.OpenKey(tree.Root(), "Services", kReadWrite, &services).ReportedCode(), 0u);
    ASSERT_EQ(tree.CreateKey(services, "Kelmont OrvelBridge", kReadWrite, &service).ReportedCode(),
              0u);
    ASSERT_EQ(tree.CreateKey(service, "Parameters", kReadWrite, &parameters).ReportedCode(), 0u);
    ASSERT_EQ(tree.CreateKey(parameters, "TCP", kReadWrite, &tcp).ReportedCode(), 0u);
    const uint32_t port = 6667;
    ASSERT_EQ(tree.SetValue(tcp, "ServerPort", kRegDword, &port, 4, true).ReportedCode(), 0u);

    DWORD stored = 0;
    DWORD size = sizeof stored;
    // The full path is written out and read without the tree, which proves the place as well as
    // the value. EXPECT lets the clean-up below run even if this check fails.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE,
                           L"SYSTEM\\CurrentControlSet\\Services\\Kelmont OrvelBridge\\Parameters\\TCP",
                           L"ServerPort", RRF_RT_REG_DWORD, nullptr, &stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(stored, port);
    // Removes the service's key with everything below it, and fails if the key was not created
    // under this name.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                             L"SYSTEM\\CurrentControlSet\\Services\\Kelmont OrvelBridge"),
              ERROR_SUCCESS);
}

TEST(RegistryServiceKeys, TheEventLogSourceKeyIsWhereTheLogLooksForIt) {
    RegistrySettingsTree tree;
    SettingsKey services, eventLog, log, source;
    ASSERT_EQ(tree.OpenKey(tree.Root(), "Services", kReadWrite, &services).ReportedCode(), 0u);
    // CreateKey also opens a key that already exists, so this walk works whether or not the levels
    // are there.
    ASSERT_EQ(tree.CreateKey(services, "EventLog", kReadWrite, &eventLog).ReportedCode(), 0u);
    ASSERT_EQ(tree.CreateKey(eventLog, "Application", kReadWrite, &log).ReportedCode(), 0u);
    ASSERT_EQ(tree.CreateKey(log, "Kelmont OrvelBridge Test", kReadWrite, &source).ReportedCode(),
              0u);
    const DWORD types = 7;
    ASSERT_EQ(tree.SetValue(source, "TypesSupported", kRegDword, &types, 4, true).ReportedCode(),
              0u);
    DWORD stored = 0;
    DWORD size = sizeof stored;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE,
                           L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
                           L"Kelmont OrvelBridge Test",
                           L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(stored, types);
    // Only the source's own key goes; Application and the sources of other programs stay.
    // DeleteKey suffices because the source has a value but no subkeys.
    EXPECT_EQ(tree.DeleteKey(log, "Kelmont OrvelBridge Test").ReportedCode(), 0u);
}
