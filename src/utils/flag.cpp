/*
 * Turns the command line into the process-wide settings and the data directory, using
 * Boost.Program_options. init_flags builds the option table, parses and notifies it, and stops
 * early for help, version or a parse error. It then copies each option into its global and
 * resolves --dataDir. Unsigned options are stored as Unsigned<T>, so Boost calls the validate
 * overload here instead of its own conversion. setVersion fills the text that --version prints;
 * run it first, or that output is an empty line.
 */
#include "utils/flag.h"

#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <glog/logging.h>

#include "utils/BuildInfo.h"
#include "utils/FileSystem.h"
#include "utils/utils.h"

namespace dev::utils {

uint16_t tcpPort = 0;
uint16_t udpPort = 0;
bool genVote = false;
bool http = false;
uint16_t httpPort = 0;
std::string httpAddr;
std::string db;
uint32_t blockTxLimit = 0;
std::string version;

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace {

const char* const c_productName = "quillmere";

// An unsigned option value read as decimal digits only. The library's own
// conversion lets "-1" wrap around to the type's maximum (a port of 65535);
// here a sign, blank or out-of-range value is a command-line error.
template <class T>
struct Unsigned {
    T value;
};

// Boost finds this overload through the Unsigned<T>* tag argument. Worked cases for uint16_t:
// "8080" gives 8080; "65536" passes the digit check but exceeds 65535 and is refused; "-1" and "
// 80" fail the digit check. The 19-digit cap keeps stoull from overflowing unsigned long long.
template <class T>
void validate(boost::any& v, const std::vector<std::string>& values, Unsigned<T>*, int) {
    // Throws when the option is given twice, which init_flags reports as a usage error.
    po::validators::check_first_occurrence(v);
    const std::string& s = po::validators::get_single_string(values);
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        throw po::invalid_option_value(s);
    unsigned long long n = std::stoull(s);
    if (n > std::numeric_limits<T>::max()) throw po::invalid_option_value(s);
    v = boost::any(Unsigned<T>{static_cast<T>(n)});
}

template <class T>
po::typed_value<Unsigned<T>>* unsignedValue(T def) {
    // The second argument is the text --help shows for the default, since an Unsigned<T> cannot be
    // streamed.
    return po::value<Unsigned<T>>()->default_value(Unsigned<T>{def}, std::to_string(def));
}

po::options_description optionTable() {
    po::options_description desc("Options");
    // clang-format off
    desc.add_options()
        ("help,h", "Show this help message and exit")
        ("version,v", "Show the version and exit")
        ("genVote", "Generate a Vote Transaction")
        ("tcpPort", unsignedValue<uint16_t>(30303), "TCP port")
        ("udpPort", unsignedValue<uint16_t>(30303), "UDP port")
        ("dataDir", po::value<std::string>()->default_value(""), "Data dir")
        ("http", "Enable JSON-RPC over HTTP")
        ("httpAddr", po::value<std::string>()->default_value("127.0.0.1"), "HTTP address")
        ("httpPort", unsignedValue<uint16_t>(8545), "HTTP port")
        ("db", po::value<std::string>()->default_value("leveldb"),
         "Use the supplied database for the block and state databases. Valid options: leveldb, memorydb")
        ("blockTxLimit", unsignedValue<uint32_t>(8192), "Block max transaction limit");
    // clang-format on
    return desc;
}

// The rest of the program expects an existing, absolute data directory, so a
// --dataDir that does not exist yet is created (with its parents) before it is
// made canonical.
bool resolveDataDir(const std::string& given, fs::path& out) {
    fs::path p(given);
    boost::system::error_code ec;
    // The error_code overload does not throw; a path whose existence cannot be queried is treated
    // as missing and goes to makeDir.
    if (!fs::exists(p, ec)) {
        if (!makeDir(p)) return false;
    }
    // canonical needs an existing path, hence the creation first; it makes the path absolute and
    // resolves links and dot segments.
    out = fs::canonical(p, ec);
    if (ec) {
        LOG(ERROR) << "Data directory " << quotedPath(p) << " unusable, error: " << ec.message();
        return false;
    }
    return true;
}

}  // namespace

int init_flags(int argc, char** argv, int* exitCode) {
    int unused = 0;
    // Without an exitCode pointer the status goes into a local, so every path below can assign
    // code unconditionally.
    int& code = exitCode ? *exitCode : unused;
    code = c_exitOk;

    po::options_description desc = optionTable();
    po::variables_map vm;
    try {
        // No positional arguments: a stray word (say a data directory given
        // without --dataDir) is an error rather than silently ignored.
        po::positional_options_description none;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(none).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error: " << e.what();
        code = c_exitUsage;
        return -1;
    }

    if (vm.count("help")) {
        std::cout << desc << std::endl;
        // Help and version stop the program with code still c_exitOk.
        return -1;
    }
    if (vm.count("version")) {
        std::cout << version << std::endl;
        return -1;
    }

    tcpPort = vm["tcpPort"].as<Unsigned<uint16_t>>().value;
    udpPort = vm["udpPort"].as<Unsigned<uint16_t>>().value;

    const std::string dataDir = vm["dataDir"].as<std::string>();
    if (dataDir.empty()) {
        // An empty --dataDir, the default, selects the product's default directory instead of
        // resolving a path.
        dev::core::setDataDir(dev::core::getDefaultDataDir(c_productName));
    } else {
        fs::path resolved;
        if (!resolveDataDir(dataDir, resolved)) {
            code = c_exitStartupFailure;
            return -1;
        }
        dev::core::setDataDir(resolved);
    }

    // Switch options carry no value; their presence alone sets them.
    http = vm.count("http") > 0;
    httpPort = vm["httpPort"].as<Unsigned<uint16_t>>().value;
    httpAddr = vm["httpAddr"].as<std::string>();
    db = vm["db"].as<std::string>();

    genVote = vm.count("genVote") > 0;
    blockTxLimit = vm["blockTxLimit"].as<Unsigned<uint32_t>>().value;
    return 0;
}

void setVersion() {
    std::ostringstream os;
    os << "Quillmere Version: 0.0.1\n"
       << "Build Time: " << QM_BUILD_TIME << "\n"
       << "Build Type: " << QM_BUILD_TYPE << "\n"
       << "Git Branch: " << QM_GIT_BRANCH << "\n"
       << "Git Commit Hash: " << QM_GIT_COMMIT << "\n"
       << "RPC: Supported\n"
       << "Crypto Library: GmSSL\n"
       << "TESTS: Unsupported\n"
       << "TOOL: Unsupported";
    version = os.str();
}

}  // namespace dev::utils
