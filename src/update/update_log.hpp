#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace update {

using platform::Failure;
using platform::Result;
using platform::Status;

/// The configuration record of the update log, built in full by the run and handed over in one
/// set-up step.
struct LogConfig {
    struct Formatter {
        std::string name;
        std::string format;  // "%(asctime)s", "%(levelname)s" and "%(message)s" are its fields
    };
    struct RotatingFileSink {
        std::string name;
        std::string level;
        std::string formatter;
        std::string filename;
        std::uint64_t maxBytes = 0;  // 0: never rotate
        int backupCount = 1;         // at least 1
        std::string encoding;
    };
    int version = 1;
    bool disableExistingLoggers = false;
    Formatter formatter;
    RotatingFileSink sink;
    std::string rootLevel;
};

/// One line of the log as its file holds it: the formatter's fields filled in with `timestamp`,
/// the sink's level and `message`, and CR LF. The message is written as it stands: no
/// placeholder in it is substituted.
std::string formatLine(const LogConfig& config, std::string_view timestamp,
                       std::string_view message);

/// The messages of one file's text, read back as formatLine wrote them with `config`, whose format
/// ends with its message. A line begins at the text's start or after a CR LF, with the time and
/// level; a line break that they don't follow belongs to the message, and a line that does not
/// begin with them is a message whole.
std::vector<std::string> logMessages(const LogConfig& config, std::string_view text);

/// The name of the `n`-th rotated file of the log file `file`: "update.log.1" for "update.log".
std::string rotatedFileName(const std::string& file, int n);

/// The names of the log file `file`'s `backupCount` rotated files, the oldest first.
std::vector<std::string> rotatedFileNames(const std::string& file, int backupCount);

/// The size-rotating update log: one record a line (formatLine), UTF-8 without byte-order mark,
/// appended and flushed line by line. A failed write or rotation loses that line, prints a
/// diagnostic on standard error and leaves the log usable for the next line.
class UpdateLog {
  public:
    /// Creates (or opens for appending) the sink's file. A file whose last line is torn (a run
    /// that ended while it wrote) gets its CR LF first, so that the next line stands on its own.
    static Result<UpdateLog> open(const LogConfig& config);

    /// Writes one record at the sink's level.
    void info(std::string_view message);
    /// Writes one record whose message is the failure's text.
    void info(const Failure& failure);

  private:
    explicit UpdateLog(LogConfig config);
    /// Opens the file for appending and takes its present size.
    Status reopen();
    /// Ends the file's last line where it is torn.
    Status endTornLine();
    /// Closes the file, shifts the numbered files up and opens a new, empty file.
    Status rotate();

    LogConfig config_;
    std::optional<platform::fs::OutputFile> file_;  // empty after a failed rotation or reopening
    std::uint64_t size_ = 0;
};

}  // namespace update
