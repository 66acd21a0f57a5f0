#include "update/package_release.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace update {
namespace {

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

/// The parts of `text` between the `separator`s; an empty text has one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t end = text.find(separator); end != std::string_view::npos;
         end = text.find(separator)) {
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    parts.push_back(text);
    return parts;
}

std::string withoutLeadingZeros(std::string_view digits) {
    return std::string(digits.substr(std::min(digits.find_first_not_of('0'), digits.size())));
}

/// Compares numbers of any length written without leading zeros.
int compareNumbers(const std::string& one, const std::string& other) {
    if (one.size() != other.size()) return one.size() < other.size() ? -1 : 1;
    return one.compare(other);
}

int sign(int value) { return (value > 0) - (value < 0); }

/// Compares two pre-release identifiers: numeric ones as numbers and below the others, the
/// others in ASCII order.
int compareIdentifiers(const std::string& one, const std::string& other) {
    const bool oneNumeric = isDigits(one);
    const bool otherNumeric = isDigits(other);
    if (oneNumeric && otherNumeric)
        return compareNumbers(withoutLeadingZeros(one), withoutLeadingZeros(other));
    if (oneNumeric != otherNumeric) return oneNumeric ? -1 : 1;
    return sign(one.compare(other));
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    text = text.substr(0, text.find('+'));
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    const std::size_t dash = text.find('-');
    Version version;
    for (const std::string_view number : split(text.substr(0, dash), '.')) {
        if (!isDigits(number)) return std::nullopt;
        version.numbers_.push_back(withoutLeadingZeros(number));
    }
    if (dash != std::string_view::npos) {
        for (const std::string_view identifier : split(text.substr(dash + 1), '.')) {
            if (!isIdentifier(identifier)) return std::nullopt;
            version.preRelease_.emplace_back(identifier);
        }
    }
    return version;
}

int Version::compare(const Version& other) const {
    const std::size_t numbers = std::max(numbers_.size(), other.numbers_.size());
    const std::string zero;
    for (std::size_t i = 0; i < numbers; ++i) {
        const std::string& one = i < numbers_.size() ? numbers_[i] : zero;
        const std::string& two = i < other.numbers_.size() ? other.numbers_[i] : zero;
        if (const int order = compareNumbers(one, two); order != 0) return sign(order);
    }
    // A pre-release is below its release.
    if (preRelease_.empty() || other.preRelease_.empty())
        return static_cast<int>(preRelease_.empty()) -
               static_cast<int>(other.preRelease_.empty());
    const std::size_t common = std::min(preRelease_.size(), other.preRelease_.size());
    for (std::size_t i = 0; i < common; ++i)
        if (const int order = compareIdentifiers(preRelease_[i], other.preRelease_[i]); order != 0)
            return order;
    return sign(static_cast<int>(preRelease_.size()) - static_cast<int>(other.preRelease_.size()));
}

platform::Result<PackageRelease> packageRelease(std::string_view comment) {
    PackageRelease release;
    const std::array<std::pair<std::string_view, std::string*>, 3> fields = {
        {{"product=", &release.product},
         {"channel=", &release.channel},
         {"version=", &release.version}}};
    std::array<bool, 3> seen{};
    while (!comment.empty()) {
        const std::size_t end = std::min(comment.find_first_of(" \t"), comment.size());
        const std::string_view word = comment.substr(0, end);
        comment.remove_prefix(std::min(end + 1, comment.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& [name, value] = fields[i];
            if (word.substr(0, name.size()) != name) continue;
            const std::string field(name.substr(0, name.size() - 1));
            if (seen[i])
                return platform::Failure{std::errc::bad_message,
                                         "the trusted comment names the " + field + " twice"};
            seen[i] = true;
            *value = std::string(word.substr(name.size()));
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        const std::string_view name = fields[i].first;
        return platform::Failure{std::errc::bad_message,
                                 "the trusted comment names no " +
                                     std::string(name.substr(0, name.size() - 1)) + " (" +
                                     std::string(name) + "...)"};
    }
    return release;
}

}  // namespace update
