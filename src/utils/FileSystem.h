// The data and keystore directories of the node.
//
// The data-directory override is set once by the command line on the main
// thread before other threads start, and only read afterwards.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace dev::core {

// Replaces the data-directory override (an absolute, canonical path, or empty).
void setDataDir(const boost::filesystem::path& path);
// The override when name is "quillmere" (or empty) and the override is set,
// otherwise getDefaultDataDir(name).
boost::filesystem::path getDataDir(std::string name = "quillmere");
// $HOME (or the user database's home directory, or "/") / ("." + name).
boost::filesystem::path getDefaultDataDir(std::string name = "quillmere");
// getDataDir(name) / "keystore".
boost::filesystem::path getKeystoreDir(std::string name = "quillmere");

}  // namespace dev::core
