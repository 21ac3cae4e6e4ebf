#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvale {

// More than any key, login, IRK list or settings file needs; a bigger file is a mistake.
inline constexpr std::size_t kMaxSmallFile = std::size_t{1} << 20;

// Whether a file may be shared: a secret (a key, a password) must be one that neither group nor
// others may use.
enum class FileAccess { kAnyone, kOwnerOnly };

// The whole of a file named on a command line: a regular file of at most kMaxSmallFile bytes,
// opened without blocking, so that a FIFO in its place is refused rather than waited on. Its mode
// is checked on the open file, so that the file read is the file checked. Nothing, with `error`
// set, otherwise: "the WHAT PATH ..." (or "cannot open the WHAT PATH: ..."), never showing what
// the file holds.
std::optional<std::string> readSmallFile(const std::string& path, std::string_view what,
                                         FileAccess access, std::string& error);

}  // namespace korvale
