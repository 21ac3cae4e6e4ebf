#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "output/record.hpp"

namespace korvale {

// The output file (opened with O_APPEND), or absent for standard output. Set once by startup
// before the first producer exists; never changed or closed afterwards.
extern std::optional<int> outHandle;

// Guards the write of one line; the only lock in the system.
extern std::mutex emitLock;

// Writes the record as one line to outHandle, else to standard output. Serialises outside the
// lock; a record that cannot be serialised, or a line the destination refuses, is dropped.
// Safe from any thread; reports nothing back.
void emit(const Record& record);

}  // namespace korvale
