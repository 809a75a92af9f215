/*
 * Tests data-directory lookup from HOME and from the global override, recursive directory
 * creation, whole-file reading and writing, and path quoting. The fixture gives each test a fresh
 * temporary directory. Afterwards it restores HOME and drops the override, because both are
 * process-wide state that would otherwise leak into later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

#include "utils/FileSystem.h"
#include "utils/utils.h"

namespace fs = boost::filesystem;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("qm-files-%%%%%%%%");
        fs::create_directories(root);
        // Records whether HOME was set at all, so TearDown can unset it rather than leave a value
        // the test put there.
        if (const char* h = std::getenv("HOME")) savedHome = h, hadHome = true;
    }
    void TearDown() override {
        if (hadHome) ::setenv("HOME", savedHome.c_str(), 1);
        else ::unsetenv("HOME");
        dev::core::setDataDir(fs::path());
        fs::remove_all(root);
    }
    fs::path root;
    std::string savedHome;
    bool hadHome = false;
};

TEST_F(FilesTest, Directories) {
    ::setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(dev::core::getDefaultDataDir("quillmere"), fs::path("/home/ann/.quillmere"));
    // An empty name yields the same directory as the program's own name.
    EXPECT_EQ(dev::core::getDefaultDataDir(""), fs::path("/home/ann/.quillmere"));
    EXPECT_EQ(dev::core::getDefaultDataDir("other"), fs::path("/home/ann/.other"));
    // An empty HOME falls back to the user database (some absolute path).
    ::setenv("HOME", "", 1);
    EXPECT_TRUE(dev::core::getDefaultDataDir("quillmere").is_absolute());
    EXPECT_EQ(dev::core::getDefaultDataDir("quillmere").filename(), fs::path(".quillmere"));

    ::setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(dev::core::getDataDir("quillmere"), fs::path("/home/ann/.quillmere"));
    dev::core::setDataDir("/srv/node");
    EXPECT_EQ(dev::core::getDataDir("quillmere"), fs::path("/srv/node"));
    EXPECT_EQ(dev::core::getDataDir(""), fs::path("/srv/node"));
    // The override applies only to the program's own name; other names still derive from HOME.
    EXPECT_EQ(dev::core::getDataDir("other"), fs::path("/home/ann/.other"));  // override is ours only
    EXPECT_EQ(dev::core::getKeystoreDir("quillmere"), fs::path("/srv/node/keystore"));
}

TEST_F(FilesTest, MakeDir) {
    EXPECT_TRUE(dev::utils::makeDir(root));  // exists already
    EXPECT_TRUE(dev::utils::makeDir(root / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    dev::utils::writeFile(root / "file", "x");
    // makeDir fails when the path, or one of its parents, is a regular file.
    EXPECT_FALSE(dev::utils::makeDir(root / "file"));
    EXPECT_FALSE(dev::utils::makeDir(root / "file" / "sub"));
}

TEST_F(FilesTest, ReadAndWrite) {
    // The explicit length 12 (5 + 1 + 6) keeps the embedded NUL, which the C-string constructor
    // would cut off.
    const std::string content("line\n\0binary", 12);
    ASSERT_TRUE(dev::utils::writeFile(root / "f", content));
    EXPECT_EQ(dev::utils::readFile(root / "f"), content);
    ASSERT_TRUE(dev::utils::writeFile(root / "f", "s"));  // truncates
    EXPECT_EQ(dev::utils::readFile(root / "f"), "s");
    EXPECT_EQ(dev::utils::readFile(root / "missing"), "");
    // Read failures give an empty string, so they cannot be told apart from an empty file.
    EXPECT_EQ(dev::utils::readFile(root), "");  // a directory reads as empty
    EXPECT_FALSE(dev::utils::writeFile(root / "missing" / "f", "x"));
    EXPECT_FALSE(dev::utils::writeFile(root, "x"));
}

TEST_F(FilesTest, QuotedPath) {
    EXPECT_EQ(dev::utils::quotedPath("/a/b"), "\"/a/b\"");
    // Each double quote becomes &" and each & becomes &&, then the whole is wrapped in double
    // quotes.
    EXPECT_EQ(dev::utils::quotedPath("/a \"q\"&b"), "\"/a &\"q&\"&&b\"");
    EXPECT_EQ(dev::utils::quotedPath(""), "\"\"");
}

}  // namespace
