#pragma once

// The archive's structure as libzip reads it, the oracle of the reader's own walk, and the
// comparison of the two: what the differential test and the fuzz target share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// One member as libzip gives it.
struct OracleMember {
    std::string name;  // decoded as the reader decoded libzip's names: strict, ending at a NUL
    std::string raw;   // as libzip holds it: each NUL of the stored name a space
    std::uint16_t method = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;  // none where libzip knows none (WinZip's AES version 2)
    bool encrypted = false;
    // The raw data that libzip reads for the member; none where it can't open it raw.
    std::optional<std::string> data;
};

/// What libzip makes of the archive at `path`: its refusal's text, or its members.
struct OracleReading {
    std::optional<std::string> refusal;
    std::vector<OracleMember> members;
};

OracleReading readWithLibzip(const std::string& path);

/// The archive at `path` read by the reader's walk and by libzip, compared. `difference` is empty
/// where they agree or differ only by a rule that the comparison names, else what differs: one
/// opens the archive and the other doesn't, or a member differs. Where libzip opens the archive and
/// the walk refuses it for one of the reader's own rules, `refusedByRule` says which; where both
/// refuse it with different texts, `refusalTexts` gives them.
struct Comparison {
    std::string difference;
    std::string refusedByRule;
    std::string refusalTexts;
};

Comparison compareReaders(const std::string& path);

}  // namespace testing_support
