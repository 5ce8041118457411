// Reader side of the shared memory of libdurnak, for tools and tests.
#pragma once

#include "durnak/DurnakLayout.h"

#include <string>

namespace durnak {

// A consistent copy of the object `name` ("/" put in front when missing).
// False with a reason when it does not exist or is not a libdurnak object.
bool readSnapshot(const std::string& name, Shared& out, std::string* error = nullptr);

// The snapshot as "key=value" lines.
std::string formatSnapshot(const Shared& s);

// The object's name as the system knows it, "/" in front; empty when the
// name cannot be one (empty, or "/" inside, or too long).
std::string objectName(const std::string& name);

} // namespace durnak
