#include "update/update_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/clock.hpp"
#include "platform/console.hpp"

namespace update {
namespace {

namespace fault = platform::fault;
namespace fs = platform::fs;
using platform::printErrorLine;

constexpr std::string_view lineEnd = "\r\n";

Failure invalidConfig(const std::string& what) {
    return Failure{std::errc::invalid_argument, "update log configuration: " + what};
}

Status validate(const LogConfig& config) {
    if (config.version != 1) return invalidConfig("unsupported version");
    if (config.sink.formatter != config.formatter.name)
        return invalidConfig("unknown formatter \"" + config.sink.formatter + "\"");
    if (config.sink.encoding != "utf-8") return invalidConfig("unsupported encoding");
    if (config.sink.level != "INFO" || config.rootLevel != "INFO")
        return invalidConfig("unsupported level");
    return {};
}

/// The shape of every timestamp, '0' where a digit stands.
constexpr std::string_view timestampShape = "0000-00-00 00:00:00,000";

/// "2021-03-05 14:07:09,042": local time, milliseconds cut off, not rounded.
std::string localTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm local = platform::localTime(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));
    return text;
}

/// The length of UTF-8 text in characters: every byte that does not continue a sequence.
std::uint64_t characterCount(std::string_view text) {
    std::uint64_t count = 0;
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

void reportLost(const Failure& failure) {
    printErrorLine("update log: a line was lost: " + failure.text);
}

constexpr std::string_view messageField = "%(message)s";

/// `format` with its fields filled in: "%(asctime)s" with `timestamp`, "%(levelname)s" with
/// `level` and "%(message)s" with `message`.
std::string fillFields(std::string_view format, std::string_view timestamp, std::string_view level,
                       std::string_view message) {
    static constexpr std::string_view fields[] = {"%(asctime)s", "%(levelname)s", messageField};
    std::string line;
    for (std::size_t at = 0; at < format.size();) {
        std::size_t field = 0;
        while (field < std::size(fields) &&
               format.compare(at, fields[field].size(), fields[field]) != 0) {
            ++field;
        }
        switch (field) {
            case 0:
                line += timestamp;
                break;
            case 1:
                line += level;
                break;
            case 2:
                line += message;
                break;
            default:
                line += format[at++];
                continue;
        }
        at += fields[field].size();
    }
    return line;
}

/// Stands for any digit in a line's beginning: no byte of UTF-8 text is 0xFF.
constexpr char anyDigit = '\xFF';

/// What every line written with `config` begins with: the format's text before its message, the
/// time's digits as anyDigit.
std::string lineBeginning(const LogConfig& config) {
    std::string timestamp(timestampShape);
    std::replace(timestamp.begin(), timestamp.end(), '0', anyDigit);
    const std::string_view format = config.formatter.format;
    return fillFields(format.substr(0, format.find(messageField)), timestamp, config.sink.level,
                      "");
}

bool beginsAt(std::string_view beginning, std::string_view text, std::size_t at) {
    if (text.size() - at < beginning.size()) return false;
    for (std::size_t i = 0; i < beginning.size(); ++i) {
        const char c = text[at + i];
        if (beginning[i] == anyDigit ? c < '0' || c > '9' : c != beginning[i]) return false;
    }
    return true;
}

}  // namespace

std::string formatLine(const LogConfig& config, std::string_view timestamp,
                       std::string_view message) {
    return fillFields(config.formatter.format, timestamp, config.sink.level, message) +
           std::string(lineEnd);
}

LogMessageReader::LogMessageReader(const LogConfig& config, Read read)
    : beginning_(lineBeginning(config)), read_(std::move(read)) {}

Result<bool> LogMessageReader::readMore() {
    if (ended_) return false;
    constexpr std::size_t piece = 64 * 1024;
    text_.erase(0, next_);
    next_ = 0;
    const std::size_t kept = text_.size();
    text_.resize(kept + piece);
    const Result<std::size_t> got = read_(std::span(text_).subspan(kept));
    text_.resize(kept + (got.ok() ? got.value() : 0));
    if (!got.ok()) return got.failure();
    ended_ = got.value() == 0;
    return !ended_;
}

void LogMessageReader::take(std::size_t end) {
    const std::string_view piece = std::string_view(text_).substr(next_, end - next_);
    tooLong_ = tooLong_ || message_.size() + piece.size() > longestMessage;
    if (tooLong_) {
        message_.clear();
    } else {
        message_ += piece;
    }
    next_ = end;
}

Result<std::optional<std::string>> LogMessageReader::next() {
    // Whether the text holds `count` bytes from next_ on, reading on as far as needed.
    const auto holds = [this](std::size_t count) -> Result<bool> {
        while (text_.size() - next_ < count) {
            const Result<bool> more = readMore();
            if (!more.ok() || !more.value()) return more;
        }
        return true;
    };
    const Result<bool> any = holds(1);
    if (!any.ok()) return any.failure();
    if (!any.value()) return std::optional<std::string>();
    if (const Result<bool> read = holds(beginning_.size()); !read.ok()) return read.failure();
    if (beginsAt(beginning_, text_, next_)) next_ += beginning_.size();
    message_.clear();
    tooLong_ = false;
    for (;;) {
        const std::size_t end = text_.find(lineEnd, next_);
        if (end == std::string::npos) {
            // A CR at the piece's end may begin a line end: it stays for the next piece.
            const std::size_t keep = !text_.empty() && text_.back() == '\r' ? 1 : 0;
            take(std::max(next_, text_.size() - keep));
            const Result<bool> more = readMore();
            if (!more.ok()) return more.failure();
            if (!more.value()) {
                take(text_.size());
                break;
            }
            continue;
        }
        // The line goes on unless the text ends after the line end, or a line begins there.
        const std::size_t after = end + lineEnd.size() - next_;
        const Result<bool> read = holds(after + beginning_.size());
        if (!read.ok()) return read.failure();
        const std::size_t lineEndAt = next_ + after - lineEnd.size();
        if (next_ + after == text_.size() || beginsAt(beginning_, text_, next_ + after)) {
            take(lineEndAt);
            next_ += lineEnd.size();
            break;
        }
        take(lineEndAt + 1);
    }
    return std::optional<std::string>(tooLong_ ? std::string() : std::move(message_));
}

std::vector<std::string> logMessages(const LogConfig& config, std::string_view text) {
    LogMessageReader reader(config, [&text](std::span<char> buffer) -> Result<std::size_t> {
        const std::size_t size = text.copy(buffer.data(), buffer.size());
        text.remove_prefix(size);
        return size;
    });
    std::vector<std::string> messages;
    // Reading from memory can't fail.
    for (auto message = reader.next(); message.ok() && message.value(); message = reader.next())
        messages.push_back(std::move(*message.value()));
    return messages;
}

std::string textBetween(std::string_view message, std::string_view start, std::string_view end) {
    if (message.size() <= start.size() + end.size() || message.substr(0, start.size()) != start ||
        message.substr(message.size() - end.size()) != end)
        return "";
    return std::string(message.substr(start.size(), message.size() - start.size() - end.size()));
}

std::string rotatedFileName(const std::string& file, int n) {
    return file + "." + std::to_string(n);
}

std::vector<std::string> rotatedFileNames(const std::string& file, int backupCount) {
    std::vector<std::string> names;
    for (int n = backupCount; n >= 1; --n) names.push_back(rotatedFileName(file, n));
    return names;
}

Result<UpdateLog> UpdateLog::open(const LogConfig& config) {
    if (Status valid = validate(config); !valid.ok()) return valid.failure();
    UpdateLog log(config);
    if (Status opened = log.reopen(); !opened.ok()) return opened.failure();
    if (Status ended = log.endTornLine(); !ended.ok()) return ended.failure();
    return log;
}

Status UpdateLog::endTornLine() {
    if (size_ == 0) return {};
    const std::string& path = config_.sink.filename;
    auto file = fs::InputFile::open(path, fault::Kind::Log);
    if (!file.ok()) return file.failure();
    const std::uint64_t from = size_ >= 2 ? size_ - 2 : 0;
    char end[2] = {};
    const Result<std::size_t> got = file.value().readAt(from, end);
    if (!got.ok()) return got.failure();
    if (std::string_view(end, got.value()) == "\r\n") return {};
    if (Status written = file_->write("\r\n"); !written.ok()) return written;
    size_ += 2;
    return {};
}

UpdateLog::UpdateLog(LogConfig config) : config_(std::move(config)) {}

Status UpdateLog::reopen() {
    const std::string& path = config_.sink.filename;
    auto file = fs::OutputFile::open(path, fault::Kind::Log);
    if (!file.ok()) return file.failure();
    auto size = fs::fileSize(path, fault::Kind::Log);
    if (!size.ok()) return size.failure();
    file_.emplace(std::move(file.value()));
    size_ = size.value();
    return {};
}

void UpdateLog::info(const Failure& failure) { info(failure.text); }

void UpdateLog::info(std::string_view message) {
    if (Status written = record(message); !written.ok()) reportLost(written.failure());
}

Status UpdateLog::record(std::string_view message) {
    const std::string line = formatLine(config_, localTimestamp(), message);
    if (!file_) {
        if (Status reopened = reopen(); !reopened.ok()) return reopened;
    }
    const std::uint64_t maxBytes = config_.sink.maxBytes;
    // Intended, not a slip: the file's present size counts in bytes and the new line in
    // characters, its CR LF as one. A line of Chinese text counts a third of its bytes, so a file
    // can end a little above maxBytes; the rotation test holds the log to that.
    if (maxBytes > 0 && size_ + characterCount(line) - 1 >= maxBytes) {
        if (Status rotated = rotate(); !rotated.ok()) return rotated;
    }
    if (Status written = file_->write(line); !written.ok()) return written;
    size_ += line.size();
    return {};
}

Status UpdateLog::rotate() {
    const std::string& base = config_.sink.filename;
    const auto numbered = [&base](int n) { return rotatedFileName(base, n); };
    Status synced = file_->sync();
    Status closed = file_->close();
    file_.reset();
    if (!synced.ok()) return synced;
    if (!closed.ok()) return closed;
    const auto shiftInto = [](const std::string& from, const std::string& to) -> Status {
        if (fs::exists(to)) {
            if (Status removed = fs::removeFile(to, fault::Kind::Log); !removed.ok())
                return removed;
        }
        return fs::renameFile(from, to, fault::Kind::Log);
    };
    for (int n = config_.sink.backupCount - 1; n >= 1; --n) {
        if (!fs::exists(numbered(n))) continue;
        if (Status shifted = shiftInto(numbered(n), numbered(n + 1)); !shifted.ok()) return shifted;
    }
    if (Status shifted = shiftInto(base, numbered(1)); !shifted.ok()) return shifted;
    return reopen();
}

}  // namespace update
