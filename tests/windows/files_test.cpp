// Reading a whole file on Windows: only a disk file that is no directory is
// read; pipes and devices, which could wait for ever, are refused.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/windows/wide_text.h"
#include "tests/support/temp_dir.h"

using platform::ErrorKind;
using platform::ReadRegularFile;

namespace {

TEST(ReadRegularFile, ReadsDiskFilesAndRefusesEverythingElse) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string file = dir / "groups.txt";
    // Bigger than one read, with bytes a text mode would change.
    std::string content(100000, 'x');
    content[10] = '\r';
    content[11] = '\n';
    content[12] = '\x1a';
    {
        std::ofstream out(file, std::ios::binary);
        out << content;
    }
    // A named pipe with a server end waiting: its client end opens at once.
    const std::wstring pipeName = L"\\\\.\\pipe\\orvel-files-test-" + std::to_wstring(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0,
                                         nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);

    const struct {
        std::string path;
        size_t maxBytes;
        ErrorKind result;
    } cases[] = {
        {file, content.size(), ErrorKind::kOk},
        {file, content.size() - 1, ErrorKind::kInvalidData},          // too large
        {dir / "missing.txt", 1000, ErrorKind::kNotFound},            // the open fails
        {dir.Path(), 1000, ErrorKind::kNotSupported},                 // not a regular file
        {"NUL", 1000, ErrorKind::kNotSupported},
        {platform::windows::Narrow(pipeName), 1000, ErrorKind::kNotSupported},
    };
    for (const auto& c : cases) {
        std::string text = "stale";
        const platform::Status read = ReadRegularFile(c.path, c.maxBytes, text);
        EXPECT_EQ(read.kind(), c.result) << c.path;
        if (c.result == ErrorKind::kOk) {
            EXPECT_EQ(text, content);
        } else if (c.result != ErrorKind::kInvalidData) {
            EXPECT_EQ(text, "") << c.path;
        }
        if (c.result == ErrorKind::kNotFound) {
            EXPECT_FALSE(read.Message().empty()) << c.path;  // the system's text
            EXPECT_FALSE(platform::IsReadFault(read));
        }
    }
    CloseHandle(pipe);
}

TEST(ReadRegularFile, TakesNamesBeyondTheAnsiCodePage) {
    TempDir dir;
    const std::string file = dir / "Sender \xC3\xBC\xE2\x82\xAC.txt";  // "Sender ü€.txt" in UTF-8
    const HANDLE h = CreateFileW(platform::windows::Widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, "PI 1234", 7, &written, nullptr);
    CloseHandle(h);
    std::string text;
    const platform::Status read = ReadRegularFile(file, 100, text);
    EXPECT_TRUE(read.ok()) << read.ToString();
    EXPECT_EQ(text, "PI 1234");
}

}  // namespace
