#include "run_fixture.hpp"

#include <algorithm>
#include <regex>
#include <sstream>

#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/run_guard.hpp"
#include "update/phases.hpp"

namespace testing_support {
namespace fsys = std::filesystem;

const std::string refusal = "上次升级未完成，备份文件夹中可能保存着旧版本文件，请先手动恢复：";
const std::string recoveryLine = "上次升级未完成，开始自动恢复... ...";
const std::string incompleteLine = "回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：";

const Tree oldVersion = {{"update.exe", "old updater"},
                         {"bin/", ""},
                         {"bin/server.dll", "old dll"},
                         {"config.ini", "old config"},
                         {".hidden", "old hidden"}};

const std::vector<Member> newVersion = {{"bin/", ""},
                                        {"bin/server.dll", "new dll"},
                                        {"config.ini", "new config"},
                                        {"readme.txt", "new readme"}};
const Tree newVersionTree = {{"bin/", ""},
                             {"bin/server.dll", "new dll"},
                             {"config.ini", "new config"},
                             {"readme.txt", "new readme"}};

std::string shellCommand(const std::string& text) {
#ifdef _WIN32
    return "cmd /c " + text;
#else
    return text;
#endif
}

std::string logText(const std::vector<std::string>& messages) {
    const update::LogConfig config = update::logging_config("");
    std::string text;
    for (const std::string& message : messages)
        text += update::formatLine(config, "2026-01-01 10:00:00,000", message);
    return text;
}

void writeTree(const fsys::path& root, const Tree& tree) {
    fsys::create_directories(root);
    for (const auto& [name, contents] : tree) {
        if (name.back() == '/') {
            fsys::create_directories(root / name);
        } else {
            writeFile(root / name, contents);
        }
    }
}

Tree treeOf(const std::vector<Member>& members) {
    Tree tree;
    for (const Member& member : members) tree[member.name] = member.contents;
    return tree;
}

std::vector<Member> withMember(std::vector<Member> members, Member member) {
    members.push_back(std::move(member));
    return members;
}

Tree withEntry(Tree tree, const std::string& name, const std::string& contents) {
    tree[name] = contents;
    return tree;
}

std::optional<PartOfAnyRun> partOfAnyRun(const std::string& name) {
    static const std::regex part(R"((.+)\.update-(copying|moved)(-[0-9a-f]{16})?)");
    std::smatch match;
    if (!std::regex_match(name, match, part)) return std::nullopt;
    return PartOfAnyRun{match[1], match[2] == "moved"};
}

namespace {

/// The folder's entries, with those of the parts of a move by copy (a copy that the next run
/// finishes, a leftover that is the whole source until then) also under the entry's name.
Tree withMovesFinished(const fsys::path& folder) {
    const Tree found = snapshot(folder);
    Tree finished = found;
    for (const auto& [name, contents] : found) {
        const std::size_t cut = name.find('/');
        const auto part = partOfAnyRun(name.substr(0, cut));
        if (part)
            finished.emplace(part->entry + (cut == std::string::npos ? "" : name.substr(cut)),
                             contents);
    }
    return finished;
}

}  // namespace

bool keptWhole(const Tree& tree, const fsys::path& one, const fsys::path& other) {
    const Tree inOne = withMovesFinished(one);
    const Tree inOther = withMovesFinished(other);
    return std::all_of(tree.begin(), tree.end(), [&](const auto& entry) {
        const auto& [name, contents] = entry;
        return (inOne.count(name) && inOne.at(name) == contents) ||
               (inOther.count(name) && inOther.at(name) == contents);
    });
}

int failedChecks() {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

namespace {

std::vector<Scenario> onOneVolumeAndOnOwn(const std::vector<Scenario>& scenarios) {
    std::vector<Scenario> both = scenarios;
    for (Scenario own : scenarios) {
        own.name += "_on_own_volume";
        own.installationOnOwnVolume = true;
        both.push_back(std::move(own));
    }
    return both;
}

/// The installation with entries named as the parts of moves by copy are, and the package with a
/// member so named: ordinary entries, which every ending keeps whole.
Tree withLookAlikes(Tree tree) {
    tree["data.update-moved"] = "a user's data";
    tree["notes.update-moved/"] = "";
    tree["notes.update-moved/n.txt"] = "a user's note";
    tree["notes.txt.update-copying"] = "a user's copy";
    return tree;
}
std::vector<Member> withLookAlike(std::vector<Member> members) {
    return withMember(std::move(members), {"b.update-moved", "a member"});
}

}  // namespace

const std::vector<Scenario> sweptScenarios = onOneVolumeAndOnOwn(
    {{"completed_upgrade", withLookAlikes(oldVersion), withLookAlike(newVersion)},
     {"backup_failure", withEntry(withLookAlikes(oldVersion), "update.log", "an old log"),
      withLookAlike(newVersion)},
     {"swap_failure", withLookAlikes(oldVersion),
      withMember(withMember(withLookAlike(newVersion), {"zz-last.txt", "new"}),
                 {"update.exe", "new updater"})}});

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

Run::Run() {
    settings.packageFolder = scratch.path("pkg");
    settings.wait = std::chrono::seconds(0);
    // The fault sweeps count the operations of a clean run and fail each in turn.
    settings.extractionWorkers = 1;
    settings.killCommand = recorder("kill");
    settings.startCommand = recorder("start");
    settings.queryService = []() -> platform::Result<platform::ServiceStatus> {
        return platform::ServiceStatus{platform::serviceState::running};
    };
    settings.serverImage = "update-tests-no-such-server";
    settings.serverExitLimit = std::chrono::milliseconds(200);
    // The guard's lock file stays beside the package folder from the first run on, as on a
    // machine that has been upgraded before: the trees before and after a run both hold it.
    const auto guard = platform::takeRunGuard(settings.packageFolder);
    EXPECT_TRUE(guard.ok() && guard.value()) << (guard.ok() ? "" : guard.failure().text);
    // Whatever keys the build has, the tests of signed packages give their own.
    settings.packageKeys.clear();
}

std::string Run::recorder(const std::string& word) const {
    return shellCommand("echo " + word + ">>\"" + scratch.path("commands.txt") + "\"");
}

void Run::makeInstallation(const Tree& tree) { writeTree(installation(), tree); }

void Run::makePackage(const std::vector<Member>& members, const std::string& name) {
    fsys::create_directories(scratch.root() / "pkg");
    makeZip(scratch.path("pkg/" + name), members);
}

void Run::placeInstallationOnOwnVolume() {
    installationVolume_ = std::make_unique<SmallVolume>(installation());
    if (!installationVolume_->mounted())
        GTEST_SKIP() << "the installation's own volume is a tmpfs, mounted natively as root only";
}

void Run::clearAway(const fsys::path& path) {
    if (!installationVolume_ || path != installation()) {
        fsys::remove_all(path);
        return;
    }
    for (const auto& entry : fsys::directory_iterator(path)) fsys::remove_all(entry.path());
}

void Run::remake(const Tree& installed, const std::vector<Member>& package) {
    for (const fsys::path& folder : {installation(), backups(), extraction()}) clearAway(folder);
    fsys::remove_all(scratch.root() / "pkg");
    makeInstallation(installed);
    makePackage(package);
}

void Run::forgetRecord() {
    fsys::resize_file(platform::runGuardPath(settings.packageFolder), 0);
}

std::string Run::run(std::vector<std::string> arguments) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(update::runUpdate(arguments, settings), 0);
    return testing::internal::GetCapturedStdout();
}

std::string Run::run() { return run({installationText()}); }

fsys::path Run::installation() const { return scratch.root() / "srv"; }
std::string Run::installationText() const { return scratch.path("srv"); }
fsys::path Run::backups() const { return scratch.root() / "srv_old"; }
fsys::path Run::extraction() const { return scratch.root() / "srv_extract"; }

std::vector<std::string> Run::logLines() const {
    return update::logMessages(update::logging_config(scratch.path("srv_old")),
                               readFile(backups() / "update.log"));
}

std::vector<std::string> Run::commands() const {
    std::vector<std::string> words;
    std::istringstream text(readFile(scratch.root() / "commands.txt"));
    for (std::string word; text >> word;) words.push_back(word);
    return words;
}

std::string Run::recovered() const {
    return "上次升级未完成，已自动恢复，详见升级日志：" +
           platform::path::join(installationText() + "_old", "update.log") + "\n";
}

}  // namespace testing_support
