#include "update/update_log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/fault.hpp"
#include "platform/path.hpp"
#include "scratch.hpp"
#include "update/phases.hpp"

namespace {
using testing_support::readFile;
using testing_support::Scratch;
using testing_support::writeFile;
namespace fsys = std::filesystem;

constexpr std::uint64_t limit = 10485760;
/// The length of a line's time and level: "2021-03-05 14:07:09,042 - [INFO] ".
constexpr std::size_t prefixLength = std::string_view("2021-03-05 14:07:09,042 - [INFO] ").size();

/// The lines of CR LF text; a last line without CR LF gets "<no CR LF>" appended.
std::vector<std::string> crLfLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

/// An earlier log of `size` bytes, whose last line is whole.
std::string earlierLines(std::uint64_t size) { return std::string(size - 2, 'x') + "\r\n"; }

update::UpdateLog openLog(const Scratch& scratch) {
    auto log = update::UpdateLog::open(update::logging_config(scratch.path()));
    EXPECT_TRUE(log.ok()) << log.failure().text;
    return std::move(log.value());
}

TEST(UpdateLog, WritesTimestampedInfoLinesWithMessagesUnchanged) {
    Scratch scratch;
    auto log = openLog(scratch);
    const std::vector<std::string> messages = {"开始新版本升级 ... ...",
                                               "D:\\srv\\%s %(message)s {} {0} %d%%", "",
                                               "系统安装路径为C:\\新 版本"};
    for (const std::string& message : messages) log.info(message);
    log.info(platform::Failure{std::errc::io_error, "move \"a\": Permission denied"});

    const std::string text = readFile(scratch.root() / "update.log");
    ASSERT_GE(text.size(), 3u);
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    const std::vector<std::string> lines = crLfLines(text);
    ASSERT_EQ(lines.size(), messages.size() + 1);
    const std::regex layout(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - \[INFO\] )");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, prefixLength), layout)) << lines[i];
        const std::string expected =
            i < messages.size() ? messages[i] : "move \"a\": Permission denied";
        EXPECT_EQ(lines[i].substr(prefixLength), expected);
    }
}

TEST(UpdateLog, TimestampIsLocalTime) {
    Scratch scratch;
    auto log = openLog(scratch);
    const std::time_t before = std::time(nullptr);
    log.info("x");
    const std::time_t after = std::time(nullptr);
    std::tm parsed{};
    const std::string line = readFile(scratch.root() / "update.log");
    ASSERT_EQ(std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &parsed.tm_year, &parsed.tm_mon,
                          &parsed.tm_mday, &parsed.tm_hour, &parsed.tm_min, &parsed.tm_sec),
              6);
    parsed.tm_year -= 1900;
    parsed.tm_mon -= 1;
    parsed.tm_isdst = -1;
    const std::time_t logged = std::mktime(&parsed);  // mktime reads local time
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
}

TEST(UpdateLog, AppendsToAnExistingFile) {
    Scratch scratch;
    writeFile(scratch.root() / "update.log", "earlier\r\n");
    auto log = openLog(scratch);
    log.info("later");
    const auto lines = crLfLines(readFile(scratch.root() / "update.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(lines[1].substr(prefixLength), "later");
}

// A run that ended while it wrote a line left it torn: the next line gets a line of its own, so
// that a reader finds it.
TEST(UpdateLog, ATornLastLineIsEndedBeforeTheNextLine) {
    for (const std::string earlier : {"earlier\r\ntorn", "torn\r", "t"}) {
        Scratch scratch;
        writeFile(scratch.root() / "update.log", earlier);
        auto log = openLog(scratch);
        log.info("later");
        const std::string text = readFile(scratch.root() / "update.log");
        ASSERT_EQ(text.rfind(earlier + "\r\n", 0), 0u) << earlier;
        const std::vector<std::string> messages =
            update::logMessages(update::logging_config(scratch.path()), text);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "later") << earlier;
    }
}

// The size test counts the present size in bytes and the new line in characters, its line end
// as one: a line of Chinese text takes three bytes a character but counts one.
TEST(UpdateLog, RotatesWhenSizePlusLineLengthReachesTheLimit) {
    const std::string message = "升级";  // 2 characters, 6 bytes
    const std::uint64_t lineLength = prefixLength + 2 + 1;
    struct Case {
        std::uint64_t present;
        bool rotates;
    };
    for (const Case& c : {Case{limit - lineLength - 1, false}, Case{limit - lineLength, true},
                          Case{limit - 1, true}}) {
        Scratch scratch;
        writeFile(scratch.root() / "update.log", earlierLines(c.present));
        auto log = openLog(scratch);
        log.info(message);
        const fsys::path rotated = scratch.root() / "update.log.1";
        EXPECT_EQ(fsys::exists(rotated), c.rotates) << "present size " << c.present;
        const std::string current = readFile(scratch.root() / "update.log");
        if (c.rotates) {
            EXPECT_EQ(fsys::file_size(rotated), c.present);
            EXPECT_EQ(current.substr(prefixLength), message + "\r\n");
        } else {
            EXPECT_EQ(current.size(), c.present + prefixLength + 6 + 2);
        }
    }
}

TEST(UpdateLog, KeepsAtMostTwentyRotatedFilesNewestFirst) {
    Scratch scratch;
    for (int n = 1; n <= 20; ++n)
        writeFile(scratch.root() / ("update.log." + std::to_string(n)),
                  "file " + std::to_string(n));
    writeFile(scratch.root() / "update.log", earlierLines(limit - 1));
    auto log = openLog(scratch);
    log.info("new");

    EXPECT_EQ(readFile(scratch.root() / "update.log").substr(prefixLength), "new\r\n");
    EXPECT_EQ(fsys::file_size(scratch.root() / "update.log.1"), limit - 1);
    for (int n = 2; n <= 20; ++n) {
        EXPECT_EQ(readFile(scratch.root() / ("update.log." + std::to_string(n))),
                  "file " + std::to_string(n - 1));
    }
    EXPECT_FALSE(fsys::exists(scratch.root() / "update.log.21"));
}

/// Opens the log in `scratch`, after an earlier one of `presentSize` bytes, and calls write(log)
/// with the log's `failing`-th file operation from then on failing with `code`; gives what it
/// printed on standard error.
template <class Write>
std::string withFailingOperation(const Scratch& scratch, std::uint64_t presentSize,
                                 std::uint64_t failing, int code, Write write) {
    if (presentSize > 0) writeFile(scratch.root() / "update.log", earlierLines(presentSize));
    auto log = openLog(scratch);
    platform::fault::arm(failing, code, platform::fault::Effect::Fail,
                         static_cast<unsigned>(platform::fault::Kind::Log));
    testing::internal::CaptureStderr();
    write(log);
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    platform::fault::disarm();
    return diagnostic;
}

// A failed write or rotation loses that line, says so on standard error, and the log goes on.
TEST(UpdateLog, AFailedWriteOrRotationLosesOnlyThatLine) {
    struct Case {
        const char* what;
        std::uint64_t presentSize;
        std::uint64_t failingLogOperation;  // counted from the first info()
    };
    for (const Case& c : {Case{"write", 0, 1}, Case{"rotation close", limit - 1, 1},
                          Case{"rotation rename", limit - 1, 2}}) {
        Scratch scratch;
        const std::string diagnostic = withFailingOperation(
            scratch, c.presentSize, c.failingLogOperation, EACCES, [](update::UpdateLog& log) {
                log.info("lost");
                log.info("kept");
            });

        EXPECT_NE(diagnostic.find("update log"), std::string::npos) << c.what;
        const auto lines = crLfLines(readFile(scratch.root() / "update.log"));
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back().substr(prefixLength), "kept") << c.what;
        for (const std::string& line : lines) EXPECT_EQ(line.find("lost"), std::string::npos);
    }
}

// Every line that the recovery of an interrupted run reads, written by the update log and read
// back as the recovery reads it: each message comes back as written, and a move line gives back
// its entry's name, whatever that name holds.
TEST(UpdateLog, EveryLineTheRecoveryReadsComesBackAsWritten) {
    Scratch scratch;
    const update::RunFolders folders =
        update::runFolders(scratch.path("升级 srv"), scratch.path("pkg"));
    const update::RunFolders otherInstallation =
        update::runFolders(scratch.path("srv2"), scratch.path("pkg"));
    struct Line {
        const char* what;
        std::string message;
        std::string moved;  // the name that movedName() reads in it with `folders`
    };
    const std::vector<Line> lines = {
        {"opening", update::openingLine, ""},
        {"installation", update::installationLine + folders.currentVersionPath, ""},
        {"stop", update::stopLine, ""},
        {"backup", update::backupLine, ""},
        {"move", update::moveLine(folders, "bin"), "bin"},
        {"move of a Chinese name", update::moveLine(folders, "配置 文件.ini"), "配置 文件.ini"},
        {"move of a name holding the middle", update::moveLine(folders, "a 到目录 b"),
         "a 到目录 b"},
        {"move of a name ending as the line",
         update::moveLine(folders, "a 到目录 " + folders.backupsPath),
         "a 到目录 " + folders.backupsPath},
        {"move of a name holding line breaks", update::moveLine(folders, "a\r\nb\nc\r\n"),
         "a\r\nb\nc\r\n"},
        {"move of another installation", update::moveLine(otherInstallation, "bin"), ""},
        {"install", update::installLine, ""},
        {"clean-up", update::cleanUpLine, ""},
        {"start", update::startLine, ""},
        {"completion", update::completionLine, ""},
        {"recovery", update::recoveryLine, ""},
        {"a failure's text", "move \"a\": Permission denied", ""},
        {"empty", "", ""},
    };
    auto log = openLog(scratch);
    for (const Line& line : lines) log.info(line.message);

    const std::vector<std::string> messages = update::logMessages(
        update::logging_config(scratch.path()), readFile(scratch.root() / "update.log"));
    ASSERT_EQ(messages.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(messages[i], lines[i].message) << lines[i].what;
        EXPECT_EQ(update::movedName(folders, messages[i]), lines[i].moved) << lines[i].what;
    }
}

// A CR LF that a time and level follow begins a line, even inside a message (the recovery refuses
// names that hold a line break for this reason); any other CR LF belongs to the message, and text
// at the file's start without a time and level is a message whole.
TEST(UpdateLog, LinesAreToldApartByTheirTimeAndLevel) {
    const update::LogConfig config = update::logging_config("");
    const std::string time = "2026-01-01 10:00:00,000";
    const std::string forged = update::formatLine(config, time, "forged");
    const std::string text =
        "earlier\r\n" + update::formatLine(config, time, "a\r\n" + forged + "b") + "no time\r\n";
    EXPECT_EQ(update::logMessages(config, text),
              (std::vector<std::string>{"earlier", "a", "forged\r\nb\r\nno time"}));
}

}  // namespace

namespace {

/// The messages that a LogMessageReader reads from `text` given to it `piece` bytes at a time.
std::vector<std::string> messagesByPieces(const std::string& text, std::size_t piece) {
    std::string_view rest = text;
    update::LogMessageReader reader(
        update::logging_config(""),
        [&rest, piece](std::span<char> buffer) -> platform::Result<std::size_t> {
            const std::size_t size = rest.copy(buffer.data(), std::min(buffer.size(), piece));
            rest.remove_prefix(size);
            return size;
        });
    std::vector<std::string> messages;
    for (;;) {
        auto message = reader.next();
        EXPECT_TRUE(message.ok());
        if (!message.ok() || !message.value()) return messages;
        messages.push_back(std::move(*message.value()));
    }
}

// The reader holds a piece of the text at a time: wherever the pieces end (inside a line end, a
// time or a message), it reads the messages that the whole text holds; a message longer than it
// keeps is read as the empty message, and the next one as itself.
TEST(UpdateLog, MessagesReadPieceByPieceAreThoseOfTheWholeText) {
    const update::LogConfig config = update::logging_config("");
    const std::string time = "2026-01-01 10:00:00,000";
    const std::string tooLong(update::LogMessageReader::longestMessage + 1, 'x');
    const std::string longest(update::LogMessageReader::longestMessage, 'y');
    const std::string text =
        "earlier\r\n" + update::formatLine(config, time, "a\r\nb\r\n") +
        update::formatLine(config, time, "移动") + update::formatLine(config, time, tooLong) +
        update::formatLine(config, time, longest) + update::formatLine(config, time, "") + "torn\r";
    const std::vector<std::string> expected = {"earlier", "a\r\nb\r\n", "移动",
                                               "",        longest,      "\r\ntorn\r"};
    // Compared whole: a difference would print the megabyte messages.
    EXPECT_TRUE(update::logMessages(config, text) == expected);
    for (const std::size_t piece : {1, 2, 3, 33, 4096}) {
        EXPECT_TRUE(messagesByPieces(text, piece) == expected) << "pieces of " << piece;
    }
}

}  // namespace

namespace {

// The unpacking line, written and read back as the recovery reads it: it gives back the package's
// path when it names a file of the package folder, and nothing for a line of another run's folders
// or a name that would lead out of the package folder.
TEST(UpdateLog, TheUnpackingLineGivesBackItsPackage) {
    Scratch scratch;
    const update::RunFolders folders =
        update::runFolders(scratch.path("升级 srv"), scratch.path("pkg"));
    const update::RunFolders otherInstallation =
        update::runFolders(scratch.path("srv2"), scratch.path("pkg"));
    const std::string package = platform::path::join(folders.newVersionPath, "包 1.zip");
    struct Case {
        const char* what;
        std::string line;
        std::string package;  // what unpackedArchive() reads in it with `folders`
    };
    const std::vector<Case> cases = {
        {"the package", update::unpackLine(folders, package), package},
        {"another installation", update::unpackLine(otherInstallation, package), ""},
        {"a name leading out",
         update::unpackLine(folders, platform::path::join(folders.newVersionPath, "../x.zip")), ""},
        {"another folder", update::unpackLine(folders, scratch.path("x.zip")), ""},
        {"the move line", update::moveLine(folders, "bin"), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(update::unpackedArchive(folders, c.line), c.package) << c.what;
}

}  // namespace
