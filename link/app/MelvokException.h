// Thrown while a request is handled: code 0 ends the frame loop, any other
// code drops the request and the loop goes on.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class MelvokException : public std::runtime_error {
public:
    MelvokException(const std::string& what, int32_t code) : std::runtime_error(what), code(code) {}
    int32_t getCode() const { return code; }

private:
    int32_t code;
};
