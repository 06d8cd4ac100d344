// The unit that -install writes, checked by systemd's own tools: it must
// verify cleanly and rate no worse than "OK" in the offline security
// analysis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "service/unit_file.h"
#include "tests/support/temp_dir.h"

namespace {

std::string RunCommand(const std::string& command, int& status) {
    std::string output;
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    status = pclose(p);
    return output;
}

class UnitAnalyzeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
        UnitFileSpec spec;
        spec.displayName = "Kelmont OrvelBridge";
        spec.description = "Converts the Orvel USB protocol to UECP and simulates an Ostra group port";
        // Any existing program will do for the check; the real one is
        // /usr/local/sbin/orvelbridge with its arguments.
        spec.commandLine = "/bin/true -port:7000";
        std::string content;
        const platform::Status built = BuildUnitFile(spec, content);
        ASSERT_TRUE(built.ok()) << built.ToString();
        path = dir / UnitNameFromServiceName("Kelmont OrvelBridge");
        std::ofstream(path) << content;
    }
    TempDir dir;
    std::string path;
};

TEST_F(UnitAnalyzeTest, Verifies) {
    int status = 0;
    const std::string output = RunCommand("/usr/bin/systemd-analyze verify " + path, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find(path + ":"), std::string::npos) << output;  // no complaint about a line
}

TEST_F(UnitAnalyzeTest, RatesNoWorseThanOk) {
    int status = 0;
    const std::string output =
        RunCommand("/usr/bin/systemd-analyze security --offline=yes --no-pager " + path, status);
    const size_t at = output.find("Overall exposure level for kelmont-orvelbridge.service: ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string verdict = output.substr(at, output.find('\n', at) - at);
    const double exposure = std::stod(verdict.substr(verdict.rfind(": ") + 2));
    EXPECT_TRUE(verdict.find(" OK") != std::string::npos || verdict.find(" SAFE") != std::string::npos)
        << verdict;
    EXPECT_LT(exposure, 5.0) << verdict;
}

}  // namespace
