// Exceptions of the storage layer and the error-information tags they carry.
//
// Failures inside the node are plain results; only the storage layer throws.
// Every exception here derives (virtually) from both std::exception and
// boost::exception, so callers may attach more details with `<<` while the
// exception travels, and what() gives the full Boost diagnostic text: the
// dynamic type, the throw location and every attached value.
//
// The shared base, InvalidDatabaseKind and the tags tag_comment and tag_path
// belong to dev::core (other areas throw and read them too); they are defined
// here because the database layer sits below core.
//
// Threading: exception objects are plain values owned by whoever holds them;
// what() fills a cache inside the object, so one object must not be read by two
// threads at once (nothing in the node shares a caught exception).
#pragma once

#include <exception>
#include <ostream>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

namespace dev::core {

struct Exception : virtual std::exception, virtual boost::exception {
    const char* what() const noexcept override { return boost::diagnostic_information_what(*this); }
};

// An unknown database kind, by name (command line) or by value (DBFactory).
struct InvalidDatabaseKind : virtual Exception {};

// A human-readable message.
using tag_comment = boost::error_info<struct tag_comment_, std::string>;
// The database directory, when known.
using tag_path = boost::error_info<struct tag_path_, std::string>;

}  // namespace dev::core

namespace dev::db {

// A database operation failed or the interface was misused.
struct DatabaseError : virtual dev::core::Exception {};

// Numbered after the LevelDB status codes they are derived from.
enum class DatabaseStatus : int {
    NotFound = 1,
    Corruption = 2,
    IOError = 5,
    Unknown = 6,  // anything else: unsupported operation, invalid argument, ...
};

inline std::ostream& operator<<(std::ostream& out, DatabaseStatus status) {
    switch (status) {
    case DatabaseStatus::NotFound: return out << "NotFound";
    case DatabaseStatus::Corruption: return out << "Corruption";
    case DatabaseStatus::IOError: return out << "IOError";
    case DatabaseStatus::Unknown: return out << "Unknown";
    }
    return out << "DatabaseStatus(" << static_cast<int>(status) << ")";
}

// The mapped status of a failed LevelDB call.
using tag_dbStatusCode = boost::error_info<struct tag_dbStatusCode_, DatabaseStatus>;
// LevelDB's own status text.
using tag_dbStatusString = boost::error_info<struct tag_dbStatusString_, std::string>;

}  // namespace dev::db
