#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/run_guard.hpp"

// The runs' own record: what a run did, written by the run for itself in the lock file, which only
// the run holding the guard can open, so that what a later run decides never rests on the update
// log's text or on names that anyone may give an entry.
//
// The file: two slots of `slotSize` bytes, each able to hold the record compacted (a base: for
// each installation by identity the last run's ending, the last release completed there and the
// leftovers of moves by copy that no run could remove from it yet), and
// after them the journal: one frame for each step of the runs since the base. A slot is
// "UPDRECRD", the format version (u16), 0 (u16), its sequence number (u64), the base's size (u32),
// a CRC-32C of all that and the base (u32), and the base. The slot with the higher sequence among
// the valid ones holds the base. A frame is its body's size (u32), a CRC-32C of the base's
// sequence number (u64) and the body (u32), and the body: its kind (u8) and its fields. Numbers
// are little-endian; a text is its size (u32) and its bytes; a list of texts their number (u32)
// and the texts. The first frame that is cut short or fails its checksum ends the journal: a torn
// tail is read as nothing more having happened, and frames of an earlier base (whose cut of the
// file a power cut undid) never pass the checksum. A base is written to the slot that does not
// hold the present one and made durable before the journal is cut, so that the record survives a
// power cut at any moment of it.
namespace update::record {

inline constexpr std::uint16_t formatVersion = 1;
inline constexpr std::uint64_t slotSize = 4096;

/// How a run ended, or the state that start-up finds it in.
enum class Ending : std::uint8_t {
    beforeStop = 1,  // ended before it stopped the server: nothing of the installation moved
    completed = 2,   // the new version whole in the installation
    rolledBack = 3,  // the old version whole in the installation again
};

/// The steps of a run that change nothing by themselves, recorded as they are reached.
enum class Step : std::uint8_t {
    stop = 1,      // the server is about to be stopped
    install = 2,   // the new version's entries are about to move in
    rollBack = 3,  // the entries moved are about to move back
    cleanUp = 4,   // the new version is whole in the installation; the clean-up begins
    start = 5,     // the service is about to be started
};

/// Whose folder a recorded identity is.
enum class Role : std::uint8_t { backup = 1, extraction = 2 };

/// What a run begins as: an upgrade, or the recovery of the installation's unfinished run.
enum class Purpose : std::uint8_t { upgrade = 1, recovery = 2 };

struct Package {
    std::string name;
    std::uint64_t size = 0;
    platform::fs::FileIdentity identity;
    std::string comment;  // the signature's trusted comment; empty without package keys
};

/// An installation's run that began and has not ended, with the recoveries of it so far.
struct Unfinished {
    std::vector<std::string> tags;  // each attempt's tag for the parts of its moves by copy
    std::string installationPath;   // as the upgrade was given it
    std::optional<Package> package;
    std::optional<platform::fs::FileIdentity> backup;      // the backup folder that it made
    std::optional<platform::fs::FileIdentity> extraction;  // the extraction folder that it made
    std::vector<std::string> newNames;  // the new version's top-level names, as unpacked
    std::vector<std::string> oldNames;  // the installation's entries that the backup step moves
    bool stopped = false;
    bool backupBegun = false;
    bool installBegun = false;
    bool cleanUpBegun = false;  // and no rollback since
};

struct Installation {
    platform::fs::FileIdentity identity;
    std::optional<Ending> lastEnding;  // of its last run that ended
    std::string release;  // the version of the last signed release completed there
    // The leftovers of moves by copy that its runs could not remove from it (another program
    // held them), by their names there: the next run removes them.
    std::vector<std::string> leftovers;
    std::optional<Unfinished> unfinished;
};

/// What a record's bytes say, and where the next frame goes.
struct Contents {
    bool ofThisFormat = false;  // false: empty, or no valid slot (a lock file of an earlier build)
    std::vector<Installation> installations;
    std::uint64_t sequence = 0;  // of the base
    int slot = 0;                // that holds the base
    std::uint64_t end = 0;       // of the journal's last whole frame
    // The installation of the journal's last begin frame, whose run the frames after it are of.
    std::optional<platform::fs::FileIdentity> current;
};

/// Reads a record's bytes. Whatever they are, it gives what they say up to their first torn or
/// garbled frame.
Contents read(std::string_view bytes);

/// Applies the body of a frame to what the record says, as read() does; false, having changed
/// nothing that counts, when the body is garbled.
bool apply(Contents& contents, std::string_view body);

/// The bytes of the frames, for the writer and for tests that make records.
struct Frame {
    std::string body;  // the kind and the fields
};
Frame begin(Purpose purpose, const std::string& tag, const platform::fs::FileIdentity& installation,
            const std::string& installationPath);
Frame package(const Package& package);
Frame folder(Role role, const platform::fs::FileIdentity& identity);
Frame newVersion(const std::vector<std::string>& names);
Frame backup(const std::vector<std::string>& oldNames);
Frame step(Step step);
Frame end(Ending ending, const std::string& release);
Frame leftovers(const std::vector<std::string>& names);
/// A frame as the journal holds it after the base numbered `sequence`.
std::string framed(const Frame& frame, std::uint64_t sequence);
/// A slot holding the base of `installations` (their identities, last endings and releases), with
/// the sequence number `sequence`; nothing when it doesn't fit in a slot.
std::optional<std::string> slot(const std::vector<Installation>& installations,
                                std::uint64_t sequence);

/// The CRC-32C (Castagnoli) of `bytes`, continuing from `crc`.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace update::record

namespace update {

/// The record of the runs on this machine, read and appended through the guard's lock file. Each
/// frame is appended after the last whole one, so that a frame whose write failed is written over
/// by the next; the durable ones are synced with every frame before them.
class RunRecord {
  public:
    /// Reads the record from the lock file of `guard`, which it holds and writes through from
    /// then on. A record that is not of this format is begun anew at the first frame.
    static platform::Result<RunRecord> open(platform::RunGuard guard);

    /// Whether the lock file held a record of this format.
    bool ofThisFormat() const { return contents_.ofThisFormat; }
    /// What the record says of the installation `identity`; nothing when it says nothing.
    const record::Installation* find(const platform::fs::FileIdentity& identity) const;
    /// What the record says of the installation of the last run begun; nothing before one.
    const record::Installation* currentInstallation() const {
        return contents_.current ? find(*contents_.current) : nullptr;
    }
    /// Whether a run given the installation path `path` is unfinished.
    bool unfinishedAt(const std::string& path) const;

    /// Appends `frame`; with `durable`, makes it and every frame before it durable before it
    /// returns.
    platform::Status append(const record::Frame& frame, bool durable);
    /// Appends the ending of the run and, when no installation's run is left unfinished,
    /// compacts the record to its base. A failure of the compaction changes nothing of what the
    /// record says.
    platform::Status end(record::Ending ending, const std::string& release = {});

  private:
    RunRecord(platform::RunGuard guard, record::Contents contents)
        : guard_(std::move(guard)), contents_(std::move(contents)) {}
    /// Cuts a lock file of an earlier build to nothing and writes the first base.
    platform::Status beginAnew();
    platform::Status compact();

    platform::RunGuard guard_;
    record::Contents contents_;
};

}  // namespace update
