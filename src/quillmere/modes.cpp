#include <cstdio>
#include <cstdlib>

#include <boost/filesystem.hpp>
#include <glog/logging.h>

#include "quillmere/main.h"
#include "utils/FileSystem.h"
#include "utils/flag.h"
#include "utils/utils.h"

namespace fs = boost::filesystem;

namespace {

const char* const c_productName = "quillmere";

// The keystore holds the private key: nobody but the owner may list or enter
// it. Only tightened when group or others have any access, so an already
// private directory on a read-only file system still works.
bool makePrivate(const fs::path& dir) {
    boost::system::error_code ec;
    fs::file_status st = fs::status(dir, ec);
    if (!ec && (st.permissions() & (fs::group_all | fs::others_all)) == 0) return true;
    if (!ec) fs::permissions(dir, fs::owner_all, ec);
    if (ec) {
        LOG(ERROR) << "Restrict keystore directory " << dir.string() << " failed, error: " << ec.message();
        return false;
    }
    return true;
}

// A FATAL line marks an unusable configuration (genesis file, a database of
// another chain): the line is written, then the process ends with the start-up
// failure status instead of an abort and its core dump.
__attribute__((noreturn)) void exitOnFatal() {
    std::fflush(stderr);
    std::_Exit(dev::utils::c_exitStartupFailure);
}

}  // namespace

int prepare(int argc, char** argv, int* exitCode) {
    FLAGS_minloglevel = 0;
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    google::InstallFailureFunction(&exitOnFatal);

    *exitCode = dev::utils::c_exitOk;
    dev::utils::setVersion();
    if (dev::utils::init_flags(argc, argv, exitCode) == -1) return -1;

    const fs::path keystore = dev::core::getKeystoreDir(c_productName);
    if (!dev::utils::makeDir(keystore) || !makePrivate(keystore)) {
        *exitCode = dev::utils::c_exitStartupFailure;
        return -1;
    }
    LOG(INFO) << "Data directory: " << dev::utils::quotedPath(dev::core::getDataDir(c_productName));
    *exitCode = dev::utils::c_exitOk;
    return 0;
}

int quillmereMain(int argc, char** argv) {
    int exitCode = dev::utils::c_exitOk;
    if (prepare(argc, argv, &exitCode) != 0) return exitCode;
    return dev::utils::genVote ? GenVote() : Run();
}
