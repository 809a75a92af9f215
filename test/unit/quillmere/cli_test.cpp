// The entry point as a user meets it: the real executable, run with a private
// HOME and working directory, judged by its output and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace {

// Reads the whole file in binary mode, so the captured output is compared byte for byte.
std::string slurp(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Single-quoted for the shell.
std::string sh(const std::string& s) {
    // Each single quote inside becomes '\'' (close the quote, add an escaped quote, reopen), so
    // it's turns into 'it'\''s' and the shell passes it back unchanged.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Splits on newlines and keeps every line containing the needle; the tests count the matches to
// check that a message appears exactly once.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

struct Result {
    // Stays -1 only if run() never fills it in.
    int status = -1;
    std::string out, err;
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // The temp directory is made canonical because the program logs canonical paths; otherwise
        // a symlinked temp directory would make every expected path differ.
        root = fs::canonical(fs::temp_directory_path()) / fs::unique_path("qm-cli-%%%%%%%%");
        home = root / "home";
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(root); }

    // args are passed to the shell as written (quote them with sh()).
    Result run(const std::string& args) {
        const fs::path out = root / "stdout", err = root / "stderr";
        // Changing into root makes relative --dataDir values resolve under the test's own tree,
        // and HOME points the default data directory into it too. Closing stdin keeps the program
        // from waiting on the terminal.
        std::string cmd = "cd " + sh(root.string()) + " && HOME=" + sh(home.string()) + " " + sh(QM_BINARY) + " " +
                          args + " >" + sh(out.string()) + " 2>" + sh(err.string()) + " </dev/null";
        int st = std::system(cmd.c_str());
        Result r;
        // A normal exit gives its exit code. A signal is mapped shell-style to 128 plus its
        // number, so a crash with signal 11 reads as 139 and never looks like success.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    // The single "Data directory: " line's text after the log prefix.
    static std::string dataDirLine(const Result& r) {
        auto lines = linesWith(r.err, "] Data directory: ");
        // Anything other than exactly one line yields a marker such as "<0 lines>", which makes
        // the mismatch readable in the assertion output.
        if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
        // Drops everything up to and including the first "] ", so "I... main.cpp:12] Data
        // directory: ..." becomes "Data directory: ...".
        return lines[0].substr(lines[0].find("] ") + 2);
    }

    fs::path root, home;
};

TEST_F(Cli, HelpAndVersion) {
    // Help wins even when version is also asked for, in either order.
    for (const char* args : {"--help", "-h", "--help --version", "--version -h"}) {
        SCOPED_TRACE(args);
        Result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Options:\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Generate a Vote Transaction"), std::string::npos);
        EXPECT_EQ(r.out.find("Version"), std::string::npos);  // only the table
        EXPECT_EQ(r.out.back(), '\n');
    }
    for (const char* args : {"--version", "-v"}) {
        SCOPED_TRACE(args);
        Result r = run(args);
        EXPECT_EQ(r.status, 0);
        // Nine newlines means exactly nine lines: the eight fields searched below plus one more
        // line.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9);
        EXPECT_EQ(r.out.back(), '\n');
        for (const char* line : {"Quillmere Version: 0.0.1\n", "\nBuild Time: ", "\nBuild Type: ", "\nGit Branch: ",
                                 "\nGit Commit Hash: ", "\nRPC: Supported\n", "\nCrypto Library: ",
                                 "\nTESTS: Unsupported\n", "\nTOOL: Unsupported\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    // Neither help nor version may create the default data directory as a side effect.
    EXPECT_FALSE(fs::exists(home / ".quillmere"));
}

TEST_F(Cli, CommandLineErrors) {
    // Each case should fail in parsing with status 2, one error line and no data directory. The
    // cases cover an unknown option, a port above 65535, a missing value, a bad number and a
    // positional word.
    for (const char* args : {"--foo", "--tcpPort 70000", "--tcpPort", "--blockTxLimit -", "stray"}) {
        SCOPED_TRACE(args);
        Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(linesWith(r.err, "] Error: ").size(), 1u) << r.err;
        EXPECT_TRUE(linesWith(r.err, "Data directory").empty());
        EXPECT_FALSE(fs::exists(home / ".quillmere"));
    }
}

TEST_F(Cli, DefaultDataDirectory) {
    // An empty --dataDir must fall back to the default under HOME.
    for (const std::string args : {"--genVote", "--genVote --dataDir ''"}) {
        SCOPED_TRACE(args);
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dataDirLine(r), "Data directory: \"" + (home / ".quillmere").string() + "\"");
        ASSERT_TRUE(fs::is_directory(home / ".quillmere" / "keystore"));
        struct stat st {};
        ::stat((home / ".quillmere" / "keystore").c_str(), &st);
        // The keystore must be readable only by its owner.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(Cli, GivenDataDirectoryIsMadeCanonical) {
    struct Case {
        std::string arg;       // as given, relative to the working directory
        fs::path expect;       // logged path
    };
    fs::create_directories(root / "exists");
    // Paths with dot segments are expected to be logged resolved. A missing directory is expected
    // to be created along with its parents.
    const std::vector<Case> cases = {
        {"exists", root / "exists"},
        {"./exists/../exists", root / "exists"},
        {"fresh/../new/node", root / "new" / "node"},  // created with its parents
        {(root / "abs").string(), root / "abs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Result r = run("--genVote --dataDir " + sh(c.arg));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dataDirLine(r), "Data directory: \"" + c.expect.string() + "\"");
        EXPECT_TRUE(fs::is_directory(c.expect / "keystore"));
    }
    // Quotes and ampersands in the path are escaped with '&'.
    Result r = run("--genVote --dataDir " + sh("a\"b&c"));
    EXPECT_EQ(r.status, 0) << r.err;
    // Traced: a"b&c is logged as a&"b&&c, with each quote or ampersand preceded by '&'.
    EXPECT_EQ(dataDirLine(r), "Data directory: \"" + root.string() + "/a&\"b&&c\"");
    EXPECT_FALSE(fs::exists(home / ".quillmere"));
}

TEST_F(Cli, UnusableDirectoriesStopTheStart) {
    // A regular file stands where a parent directory is needed, so creating file/node must fail
    // with status 1 before the data directory is logged.
    std::ofstream((root / "file").string()) << "x";
    Result r = run("--dataDir " + sh((root / "file" / "node").string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(linesWith(r.err, "] Create directory ").size(), 1u) << r.err;
    EXPECT_TRUE(linesWith(r.err, "Data directory").empty());

    // The keystore's place is taken by a file.
    fs::create_directories(root / "node");
    std::ofstream((root / "node" / "keystore").string()) << "x";
    r = run("--dataDir node");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(linesWith(r.err, "failed, error: ").size(), 1u) << r.err;
}

TEST_F(Cli, InvalidPrivateKeyIsRefused) {
    fs::create_directories(root / "node" / "keystore");
    // The key file holds 64 '0' characters, which must be rejected. The check at the end confirms
    // the file was left as it was, not overwritten by a fresh key.
    std::ofstream((root / "node" / "keystore" / "private_key.pem").string()) << std::string(64, '0');
    Result r = run("--genVote --dataDir node");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(linesWith(r.err, "private_key.pem").size(), 1u) << r.err;
    EXPECT_EQ(slurp(root / "node" / "keystore" / "private_key.pem"), std::string(64, '0'));
}

TEST_F(Cli, PlainRunReachesNodeMode) {
    // Node mode itself is tested elsewhere; here only that the start-up got
    // through to it with the keystore in place.
    Result r = run("--dataDir node");
    // Only the start-up trace is checked, not the exit status.
    EXPECT_EQ(dataDirLine(r), "Data directory: \"" + (root / "node").string() + "\"");
    EXPECT_TRUE(fs::is_directory(root / "node" / "keystore"));
}

}  // namespace
