#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>

// Fault injection for tests: the k-th file-system operation that the seam performs can be made to
// fail with a real OS error, or to end the process on the spot. Inert unless a test arms it; the
// shipped program never does.
namespace platform::fault {

/// The kinds of operation that are counted. A test arms the kinds it wants to reach.
enum class Kind : std::uint8_t {
    Inspect = 1,  // test for existence, list a folder, read a file's type or attributes
    Change = 2,   // make, remove, rename, copy, open for writing, write
    Log = 4,      // the update log's own file operations
    Record = 16,  // the run record's: the lock file read, written, synced and cut
    LogText = 32, // the update log read back, for a previous run that left no record
    Room = 64,    // the room check's: a volume's free room asked, the installation's sizes read
};
constexpr unsigned allKinds = 1 | 2 | 4 | 16 | 32 | 64;
/// Added to the kinds armed: of those, only the operations that the seam retries when they fail
/// for a passing cause (moves and removals) are counted.
constexpr unsigned onlyRetried = 8;

enum class Effect {
    Fail,        // the operation fails, and so does each retry of it, as under a lasting cause
    FailOnce,    // only its first attempt fails; a retry reaches the OS, as after a passing cause
    EndProcess,  // the process ends there with exit status 3
    // As EndProcess, after what was written to the run record since its last sync is torn as a
    // power cut may leave it: `code` is a PowerLossTear.
    PowerLoss,
};

/// What a power cut leaves of the writes to a file since its last sync.
enum PowerLossTear : int {
    lost = 0,     // nothing: the file as the last sync left it, what it grew by gone
    halfKept = 1, // the first half of what it grew by; overwritten bytes zero
    zeros = 2,    // its size kept, every byte written since the sync zero (NTFS's unflushed append)
};
constexpr int powerLossTears = 3;

/// Registers what Effect::PowerLoss calls, with the PowerLossTear, before the process ends;
/// an empty function unregisters it. One at a time: the run record's.
void onPowerLoss(std::function<void(int tear)> tearer);

/// Arms the hook: counting from now, the operation numbered `k` (1-based) among those of the
/// kinds in `kinds` fails with `code` (an errno value on POSIX, a Win32 error code on Windows),
/// or ends the process with exit status 3. Disarms with k = 0.
void arm(std::uint64_t k, int code, Effect effect = Effect::Fail, unsigned kinds = allKinds);
void disarm();

/// The number of counted operations since the last arm() or disarm().
std::uint64_t count();

/// Calls `observer` before every operation of the seam, of any kind, on the thread that performs
/// it, until observe() is called with an empty function: a test acts there as another process
/// would at that moment. Set and cleared while no operation runs.
void observe(std::function<void()> observer);

/// Called by the seam before each OS call of the given kind: the error code to fail it with,
/// or nothing.
std::optional<int> hit(Kind kind);

/// As hit(), before the first attempt of an operation that the seam retries when it fails for a
/// passing cause.
std::optional<int> hitRetried(Kind kind);

/// Called by the seam before it retries an operation: the code to fail the retry with, which is
/// `injected` (what the hook gave the previous attempt) when that fault lasts, and nothing when
/// it passed or nothing was injected. Counts nothing.
std::optional<int> again(std::optional<int> injected);

}  // namespace platform::fault
