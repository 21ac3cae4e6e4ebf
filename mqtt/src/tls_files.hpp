#pragma once

#include <string>

namespace korvale::mqtt {

// Whether the TLS files of the command line can be used, checked before any connection so that a
// wrong path is a plain usage error and not a TLS failure at each attempt: the CA file (if given)
// holds certificates, the client certificate (if given) loads, and its key loads without a
// passphrase and belongs to it. Empty when they can; else why not, naming the file but never
// showing what is in it.
std::string tlsFilesProblem(const std::string& cafile, const std::string& certfile,
                            const std::string& keyfile);

}  // namespace korvale::mqtt
