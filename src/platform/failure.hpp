#pragma once

#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace platform {

/// A failed operation: the portable error condition to decide on, and the text that reports it
/// (operation, path, the OS's own description).
struct Failure {
    std::errc code;
    std::string text;
};

/// The failure `<action>: <the OS's description>` for an errno value, where `action` names the
/// operation and its quoted paths, e.g. `remove "/x/y"`.
inline Failure errnoFailure(int error, const std::string& action) {
    return Failure{static_cast<std::errc>(error), action + ": " + std::strerror(error)};
}

/// The failure of `action` (the operation and its quoted paths) for want of memory.
inline Failure outOfMemory(const std::string& action) {
    return Failure{std::errc::not_enough_memory, action + ": out of memory"};
}

/// `"` + path + `"`: how a failure's text shows a path.
inline std::string quoted(const std::string& path) { return "\"" + path + "\""; }

/// The failure with `note` appended to its text.
inline Failure withNote(Failure failure, const std::string& note) {
    failure.text += note;
    return failure;
}

/// Success, or the failure that ended an operation.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Failure failure) : failure_(std::move(failure)), failed_(true) {}

    bool ok() const { return !failed_; }
    const Failure& failure() const { return failure_; }

  private:
    Failure failure_{};
    bool failed_ = false;
};

/// A value, or the failure that prevented it.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : content_(std::move(value)) {}
    Result(Failure failure) : content_(std::move(failure)) {}

    bool ok() const { return content_.index() == 0; }
    T& value() { return std::get<0>(content_); }
    const T& value() const { return std::get<0>(content_); }
    const Failure& failure() const { return std::get<1>(content_); }
    Status status() const { return ok() ? Status() : Status(failure()); }

  private:
    std::variant<T, Failure> content_;
};

}  // namespace platform
