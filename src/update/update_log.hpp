#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

/// A log file's messages read back one at a time, as formatLine wrote them with `config`, whose
/// format ends with its message. A line begins at the text's start or after a CR LF, with the time
/// and level; a line break that they don't follow belongs to the message, and a line that does
/// not begin with them is a message whole. What it holds is a piece of the text and the message
/// being read, whatever the file's size.
class LogMessageReader {
  public:
    /// A message longer than this, in bytes, is read as the empty message: a run reads back no
    /// line that long (a path of 32767 UTF-16 units takes at most 98301 bytes), and the empty
    /// message is none of the lines it reads back.
    static constexpr std::size_t longestMessage = 1 << 20;

    /// Reads the text through `read`, which fills as much of `buffer` as it can and gives the
    /// number of bytes, 0 at the text's end.
    using Read = std::function<Result<std::size_t>(std::span<char> buffer)>;
    LogMessageReader(const LogConfig& config, Read read);

    /// The next message; nothing after the last.
    Result<std::optional<std::string>> next();

  private:
    /// Reads the next piece of the text after what is left of the last; false at the text's end.
    Result<bool> readMore();
    /// Adds the text from next_ to `end` to the message, and goes on there.
    void take(std::size_t end);

    std::string beginning_;  // what each line begins with (formatLine's text before the message)
    Read read_;
    std::string text_;      // the piece of the text being read
    std::size_t next_ = 0;  // the first byte of text_ not yet read
    bool ended_ = false;
    std::string message_;
    bool tooLong_ = false;
};

/// The messages of one file's whole text, as LogMessageReader reads them.
std::vector<std::string> logMessages(const LogConfig& config, std::string_view text);

/// The text of `message` between `start` and `end`, with which it begins and ends; empty when it
/// doesn't, or holds nothing between them.
std::string textBetween(std::string_view message, std::string_view start, std::string_view end);

/// The name of the `n`-th rotated file of the log file `file`: "update.log.1" for "update.log".
std::string rotatedFileName(const std::string& file, int n);

/// The names of the log file `file`'s `backupCount` rotated files, the oldest first.
std::vector<std::string> rotatedFileNames(const std::string& file, int backupCount);

/// The size-rotating update log: one record a line (formatLine), UTF-8 without byte-order mark,
/// appended and flushed line by line. A failed write or rotation of info() loses that line,
/// prints a diagnostic on standard error and leaves the log usable for the next line. Nothing that
/// a run decides rests on what the log holds: its lines are for people and fleet tools.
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
    /// Writes one record, rotating first where it is due; the failure of either is returned.
    Status record(std::string_view message);
    /// Opens the file for appending and takes its present size.
    Status reopen();
    /// Ends the file's last line where it is torn.
    Status endTornLine();
    /// Makes the file durable and closes it, shifts the numbered files up and opens a new, empty
    /// file: a recorded line is on the disk before the file that holds it is renamed.
    Status rotate();

    LogConfig config_;
    std::optional<platform::fs::OutputFile> file_;  // empty after a failed rotation or reopening
    std::uint64_t size_ = 0;
};

}  // namespace update
