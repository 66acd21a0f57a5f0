#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"

// What a signed package says it is, in its signature's trusted comment: the words
// `product=<name>`, `channel=<name>` and `version=<version>`, among others, between spaces or
// tabs, in any order, each field once.
namespace update {

/// A release's version: dotted numbers with an optional leading "v", missing numbers read as 0,
/// and an optional pre-release after "-" (dot-separated identifiers of ASCII letters, digits and
/// "-"), ordered as Semantic Versioning 2.0 orders them; build metadata after "+" is ignored.
class Version {
  public:
    /// The version that `text` writes; nothing when it writes none.
    static std::optional<Version> parse(std::string_view text);

    /// Less than 0, 0 or more than 0 as this version is below, equal to or above `other`.
    int compare(const Version& other) const;

  private:
    std::vector<std::string> numbers_;     // each without leading zeros: "" for 0
    std::vector<std::string> preRelease_;  // empty: a release
};

/// The fields of a trusted comment.
struct PackageRelease {
    std::string product;
    std::string channel;
    std::string version;
};

/// The product, channel and version that `comment` names. Fails with the reason when a field is
/// missing or given twice.
platform::Result<PackageRelease> packageRelease(std::string_view comment);

}  // namespace update
