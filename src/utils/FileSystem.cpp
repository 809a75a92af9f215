/*
 * Works out the node's data and keystore directories. A data-directory override replaces only the
 * directory for the default name. Every other name, and the default name when no override is set,
 * maps to a dot-directory under the home directory.
 */
#include "utils/FileSystem.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace dev::core {

namespace {
const char* const c_productName = "quillmere";
boost::filesystem::path g_dataDirOverride;
}  // namespace

void setDataDir(const boost::filesystem::path& path) { g_dataDirOverride = path; }

boost::filesystem::path getDefaultDataDir(std::string name) {
    if (name.empty()) name = c_productName;
    const char* home = std::getenv("HOME");
    // With HOME unset and no user-database entry, the name "quillmere" gives "/.quillmere".
    if (!home || !*home) {
        const struct passwd* pw = getpwuid(getuid());
        home = pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/";
    }
    return boost::filesystem::path(home) / ("." + name);
}

boost::filesystem::path getDataDir(std::string name) {
    if (name.empty()) name = c_productName;
    // Any other name ignores the override: getDataDir("x") gives $HOME/.x.
    if (name == c_productName && !g_dataDirOverride.empty()) return g_dataDirOverride;
    return getDefaultDataDir(name);
}

boost::filesystem::path getKeystoreDir(std::string name) { return getDataDir(std::move(name)) / "keystore"; }

}  // namespace dev::core
