/*
 * Runs init_flags on sample command lines and checks the global option values it sets, the status
 * it reports, the help and version text, and how --dataDir is resolved and created. A return of 0
 * means start up; -1 means stop, with *code holding the exit status. The fixture removes the
 * data-dir override after each test because it is global.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "utils/FileSystem.h"
#include "utils/flag.h"

namespace fs = boost::filesystem;
namespace u = dev::utils;

namespace {

// args is taken by value, so the mutable char pointers point into this copy, which lives until
// init_flags returns; the program name is prepended as argv[0].
int parse(std::vector<std::string> args, int* code) {
    args.insert(args.begin(), "quillmere");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return u::init_flags(static_cast<int>(argv.size()), argv.data(), code);
}

class FlagTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made canonical because the stored data dir is canonical; a temporary directory reached
        // through a symlink would otherwise compare unequal.
        root = fs::canonical(fs::temp_directory_path()) / fs::unique_path("qm-flags-%%%%%%%%");
        fs::create_directories(root);
    }
    void TearDown() override {
        dev::core::setDataDir(fs::path());
        fs::remove_all(root);
    }
    fs::path root;
};

TEST_F(FlagTest, DefaultsAndValues) {
    // -7 is a sentinel that parse must overwrite.
    int code = -7;
    ASSERT_EQ(parse({}, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(u::tcpPort, 30303);
    EXPECT_EQ(u::udpPort, 30303);
    EXPECT_FALSE(u::genVote);
    EXPECT_FALSE(u::http);
    EXPECT_EQ(u::httpPort, 8545);
    EXPECT_EQ(u::httpAddr, "127.0.0.1");
    EXPECT_EQ(u::db, "leveldb");
    EXPECT_EQ(u::blockTxLimit, 8192u);
    EXPECT_EQ(dev::core::getDataDir("quillmere"), dev::core::getDefaultDataDir("quillmere"));

    // Mixes the --name=value and --name value forms; 65535 and 4294967295 are accepted here, while
    // 70000 and 4294967296 are rejected below.
    ASSERT_EQ(parse({"--tcpPort=1", "--udpPort", "65535", "--genVote", "--http", "--httpPort", "9000", "--httpAddr",
                     "0.0.0.0", "--db", "memorydb", "--blockTxLimit", "4294967295", "--dataDir", root.string()},
                    &code),
              0);
    EXPECT_EQ(u::tcpPort, 1);
    EXPECT_EQ(u::udpPort, 65535);
    EXPECT_TRUE(u::genVote);
    EXPECT_TRUE(u::http);
    EXPECT_EQ(u::httpPort, 9000);
    EXPECT_EQ(u::httpAddr, "0.0.0.0");
    EXPECT_EQ(u::db, "memorydb");
    EXPECT_EQ(u::blockTxLimit, 4294967295u);
    EXPECT_EQ(dev::core::getDataDir("quillmere"), root);
}

TEST_F(FlagTest, CommandLineErrorsStopWithUsageStatus) {
    const std::vector<std::vector<std::string>> cases = {
        {"--foo"},          {"--tcpPort"},           {"--tcpPort", "70000"}, {"--httpPort", "x"},
        {"--blockTxLimit", "4294967296"},            {"--tcpPort", "1", "--tcpPort", "2"},
        {"--help=yes"},     {"--dataDir", (root / "never").string(), "--bar"}, {"stray"},
        {"--tcpPort", "-1"}, {"--udpPort=+5"},   {"--httpPort", " 80"},   {"--blockTxLimit", "99999999999999999999999"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        int code = 0;
        // Unknown, missing, repeated, out-of-range, signed, space-led and stray arguments all stop
        // parsing with the usage status.
        EXPECT_EQ(parse(args, &code), -1);
        EXPECT_EQ(code, u::c_exitUsage);
    }
    // The --dataDir case shows that the bad --bar is caught before the directory would be made.
    EXPECT_FALSE(fs::exists(root / "never"));  // nothing made on an error
}

TEST_F(FlagTest, HelpBeforeVersion) {
    u::setVersion();
    int code = -7;
    ::testing::internal::CaptureStdout();
    // Help wins over version whatever their order: the output starts with the options list, has no
    // version text, and the status is 0.
    EXPECT_EQ(parse({"--version", "--help"}, &code), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.rfind("Options:\n", 0), 0u) << out;
    EXPECT_EQ(out.find("Quillmere Version"), std::string::npos);
    for (const char* text : {"Show this help message and exit", "--blockTxLimit arg (=8192)",
                             "Valid options: leveldb, memorydb", "-v [ --version ]", "(=127.0.0.1)"})
        EXPECT_NE(out.find(text), std::string::npos) << text;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-v"}, &code), -1);
    out = ::testing::internal::GetCapturedStdout();
    // setVersion, called above, fills u::version, which -v prints followed by a newline, nine
    // lines in all.
    EXPECT_EQ(out, u::version + "\n");
    EXPECT_EQ(out.rfind("Quillmere Version: 0.0.1\nBuild Time: ", 0), 0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
}

TEST_F(FlagTest, DataDirIsCreatedAndCanonical) {
    int code = -7;
    fs::path cwd = fs::current_path();
    fs::current_path(root);
    int rc = parse({"--dataDir", "new/../made/./here"}, &code);
    // The old working directory is restored before any assertion, so a failure cannot leave the
    // process inside the directory TearDown removes.
    fs::current_path(cwd);
    ASSERT_EQ(rc, 0);
    // The relative path is resolved against the working directory and normalised, so
    // new/../made/./here becomes root/made/here.
    EXPECT_EQ(dev::core::getDataDir("quillmere"), root / "made" / "here");
    EXPECT_TRUE(fs::is_directory(root / "made" / "here"));

    fs::create_directory_symlink(root / "made", root / "link");
    ASSERT_EQ(parse({"--dataDir", (root / "link" / "here").string()}, &code), 0);
    EXPECT_EQ(dev::core::getDataDir("quillmere"), root / "made" / "here");

    std::ofstream((root / "file").string()) << "x";
    EXPECT_EQ(parse({"--dataDir", (root / "file" / "sub").string()}, &code), -1);
    // A path under a regular file cannot be created, which counts as a startup failure rather than
    // a usage error.
    EXPECT_EQ(code, u::c_exitStartupFailure);
}

}  // namespace
