#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace recorder {

// The system's own failure: its message is a complete French sentence shown to the user as it is.
class RecorderError : public std::runtime_error {
public:
    explicit RecorderError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A failure of the platform (file system, network, audio server...), carrying
// the platform's own description.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
};

// A JSON text that does not read as the expected record.
class DecodingError : public std::runtime_error {
public:
    explicit DecodingError(const std::string& description) : std::runtime_error(description) {}
};

// The text shown to the user for any failure.
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

// A PlatformError for the current errno, with the system's description of it.
PlatformError systemError(int errnum);

}  // namespace recorder
