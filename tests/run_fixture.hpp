#pragma once

// The whole run on real scratch folders: the fixture and the versions, scenarios and log texts
// that the run's test files share.
#include <gtest/gtest.h>

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "update/run.hpp"
#include "zip_maker.hpp"

namespace testing_support {

/// The opening of the console's refusal to run while a previous run is unfinished.
extern const std::string refusal;
/// The log's line that opens a recovery.
extern const std::string recoveryLine;
/// The opening of the log's line after a rollback that left part of the old version in the
/// backup folder.
extern const std::string incompleteLine;

/// The installation before the upgrade: the updater, a folder, a file and a hidden file.
extern const Tree oldVersion;
/// The package's members, and the tree they unpack to.
extern const std::vector<Member> newVersion;
extern const Tree newVersionTree;

/// `text` for the command interpreter: on Windows the run names a program at a command line's
/// start from the system folder, where cmd.exe runs the interpreter's own commands.
std::string shellCommand(const std::string& text);

/// The text of an update log holding `messages`, as a run wrote them on 1 January 2026.
std::string logText(const std::vector<std::string>& messages);

/// Makes `root` with its parents and the entries of `tree` in it.
void writeTree(const std::filesystem::path& root, const Tree& tree);

Tree treeOf(const std::vector<Member>& members);
std::vector<Member> withMember(std::vector<Member> members, Member member);
Tree withEntry(Tree tree, const std::string& name, const std::string& contents);

/// The entry whose part of a move by copy, of any run, the name `name` is, and whether it is the
/// source's leftover; nothing for any other name.
struct PartOfAnyRun {
    std::string entry;
    bool leftover = false;
};
std::optional<PartOfAnyRun> partOfAnyRun(const std::string& name);

/// Whether every entry of `tree` is whole in the folder `one` or the folder `other`: under its
/// name, or where a move by copy of its top-level entry awaits the next run's finishing, under the
/// name of the move's part.
bool keptWhole(const Tree& tree, const std::filesystem::path& one,
               const std::filesystem::path& other);

/// The number of failed checks of the running test so far.
int failedChecks();

/// An installation and a package that the sweeps run the upgrade over.
struct Scenario {
    std::string name;  // the name of the sweeps' cases: letters and underscores
    Tree installed;
    std::vector<Member> package;
    // The installation on a small volume of its own: every move in or out of it copies.
    bool installationOnOwnVolume = false;
};
/// Prints the scenario's name, as the cases' list shows their parameter.
void PrintTo(const Scenario& scenario, std::ostream* out);

/// A completed upgrade, a backup that fails and a swap that fails part-way, each with the
/// installation beside its backup and extraction folders and on a volume of its own.
extern const std::vector<Scenario> sweptScenarios;

/// An installation ("srv"), its package folder ("pkg"), backup and extraction folders in a scratch
/// folder, and the run's settings: no waits, one extraction worker, kill and start commands that
/// record their word in "commands.txt".
class Run : public ScratchTest {
  protected:
    Run();

    /// A command that appends `word` to "commands.txt".
    std::string recorder(const std::string& word) const;

    void makeInstallation(const Tree& tree = oldVersion);
    void makePackage(const std::vector<Member>& members = newVersion,
                     const std::string& name = "pkg.zip");
    /// Puts the installation on a small volume of its own for the test; skips the test where none
    /// can be mounted.
    void placeInstallationOnOwnVolume();
    /// Removes the entry at `path`; the installation on a volume of its own is emptied instead.
    void clearAway(const std::filesystem::path& path);

    /// The installation and the package made afresh, with no backup or extraction folder.
    void remake(const Tree& installed = oldVersion,
                const std::vector<Member>& package = newVersion);

    /// Empties the lock file, which holds the runs' own record: the machine as an earlier build
    /// left it, whose runs recorded nothing.
    void forgetRecord();

    /// Runs the update and returns what it printed on the console.
    std::string run(std::vector<std::string> arguments);
    std::string run();

    std::filesystem::path installation() const;
    std::string installationText() const;
    std::filesystem::path backups() const;
    std::filesystem::path extraction() const;

    /// The messages of the update log in the backup folder.
    std::vector<std::string> logLines() const;
    /// The words the kill and start commands recorded, in order.
    std::vector<std::string> commands() const;
    /// The console of a run that recovered what a previous run left.
    std::string recovered() const;

    update::RunSettings settings;

  private:
    std::unique_ptr<SmallVolume> installationVolume_;  // unmounted before the scratch goes
};

}  // namespace testing_support
