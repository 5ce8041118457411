// Error of the serial backend; the frame layer catches it.
#pragma once

#include <stdexcept>
#include <string>

class SerialException : public std::runtime_error {
public:
    explicit SerialException(const std::string& what) : std::runtime_error(what) {}
};
