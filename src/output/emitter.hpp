#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "base/record.hpp"

namespace korvale {

// The output file (opened with O_APPEND), or absent for standard output. Set once by startup
// before the first producer exists; never changed or closed afterwards.
extern std::optional<int> outHandle;

// Guards the write of one line: the one lock that producers share (src/README.md has the rest).
extern std::mutex emitLock;

// Writes the record as one line to outHandle, else to standard output. Serialises outside the
// lock; a record that cannot be serialised, or a line the destination refuses, is dropped.
// Safe from any thread; reports nothing back.
void emit(const Record& record);

// Ends the process with exit_status::kFailed, for a producer that can go on no longer and
// cannot even say so in the stream. Takes emitLock first, so a line being written is finished
// and no other begins; then writes "korvale: <what>: <why>" as one line on standard error.
// Allocates nothing. Safe from any thread but one that holds emitLock.
[[noreturn]] void endForFailedProducer(std::string_view what, std::string_view why) noexcept;

}  // namespace korvale
