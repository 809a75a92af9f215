// Records glog messages so that tests can check what the code logged.
// Header-only.
//
// A LogCapture registers itself with glog when constructed and removes itself
// when destroyed, so it sees every message logged, from any thread, while it
// is alive. Each record keeps the severity, the base name of the source file
// and the message text (without glog's prefix).
//
// Threading: glog calls send() on the logging thread; the queries may run on
// any thread at the same time. All records are guarded by one mutex, and every
// query returns copies. After the destructor returns glog no longer calls
// send(), so a capture on the test's stack is safe even when other threads
// still log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace testutil {

class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    using google::LogSink::send;
    void send(google::LogSeverity severity, const char*, const char* baseFile, int, const google::LogMessageTime&,
              const char* message, size_t len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({severity, baseFile ? baseFile : "", std::string(message, len)});
    }

    // Every message so far, in order.
    std::vector<std::string> lines() const {
        return select([](const Record&) { return true; });
    }
    // The messages of exactly this severity.
    std::vector<std::string> lines(google::LogSeverity severity) const {
        return select([&](const Record& r) { return r.severity == severity; });
    }
    // The messages logged from source files with these base names
    // (e.g. "node.cpp"), so that tests ignore what other code logs.
    std::vector<std::string> linesFrom(std::initializer_list<std::string> baseFiles) const {
        const std::vector<std::string> files(baseFiles);
        return select([&](const Record& r) { return std::find(files.begin(), files.end(), r.file) != files.end(); });
    }
    // The messages containing `text`.
    std::vector<std::string> matching(const std::string& text) const {
        return select([&](const Record& r) { return r.message.find(text) != std::string::npos; });
    }

    // Whether some message is exactly `line`.
    bool containsLine(const std::string& line) const {
        return !select([&](const Record& r) { return r.message == line; }).empty();
    }
    // Whether some message contains `text`.
    bool contains(const std::string& text) const { return !matching(text).empty(); }

    // How many messages contain `text`.
    size_t count(const std::string& text) const { return matching(text).size(); }
    // How many messages of exactly this severity contain `text`.
    size_t count(google::LogSeverity severity, const std::string& text) const {
        return select([&](const Record& r) {
                   return r.severity == severity && r.message.find(text) != std::string::npos;
               })
            .size();
    }

    // Returns every message so far and forgets them.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (auto& r : records_) out.push_back(std::move(r.message));
        records_.clear();
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    struct Record {
        google::LogSeverity severity;
        std::string file;
        std::string message;
    };

    template <typename Pred>
    std::vector<std::string> select(Pred pred) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (pred(r)) out.push_back(r.message);
        return out;
    }

    mutable std::mutex mutex_;
    std::vector<Record> records_;  // guarded by mutex_
};

}  // namespace testutil
