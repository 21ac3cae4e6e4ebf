#include "tls_files.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace korvale::mqtt {
namespace {

// Why `path` cannot be read, or empty. Checked apart from OpenSSL, whose "system library" errors
// do not say which file or why.
std::string unreadable(const char* what, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular ? std::string() : std::string(what) + " " + path + " is not a regular file";
}

// OpenSSL's reason for the last failure, without the file's contents (it never quotes them).
std::string reason() {
  const unsigned long e = ERR_peek_last_error();
  const char* text = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return text ? text : "not understood";
}

}  // namespace

std::string tlsFilesProblem(const std::string& cafile, const std::string& certfile,
                            const std::string& keyfile) {
  if (cafile.empty() && certfile.empty() && keyfile.empty()) return {};
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
  if (!ctx) return "cannot set up TLS: " + reason();
  // An encrypted key would make OpenSSL ask for its passphrase on the terminal, which a service
  // does not have: it is refused here instead.
  SSL_CTX_set_default_passwd_cb(ctx.get(), [](char*, int, int, void*) { return 0; });
  ERR_clear_error();
  if (!cafile.empty()) {
    if (std::string why = unreadable("the CA file", cafile); !why.empty()) return why;
    if (SSL_CTX_load_verify_locations(ctx.get(), cafile.c_str(), nullptr) != 1)
      return "the CA file " + cafile + " holds no certificate in PEM form (" + reason() + ")";
  }
  // The key before the certificate: OpenSSL checks a key against a certificate loaded before it,
  // and would call one that does not match unreadable.
  if (!keyfile.empty()) {
    if (std::string why = unreadable("the key", keyfile); !why.empty()) return why;
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyfile.c_str(), SSL_FILETYPE_PEM) != 1)
      return "the key " + keyfile +
             " is not a private key in PEM form, or it needs a passphrase (" + reason() + ")";
  }
  if (!certfile.empty()) {
    if (std::string why = unreadable("the certificate", certfile); !why.empty()) return why;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certfile.c_str()) != 1)
      return "the certificate " + certfile + " is not a certificate in PEM form (" + reason() + ")";
    ERR_clear_error();
    if (!keyfile.empty() && SSL_CTX_check_private_key(ctx.get()) != 1)
      return "the key " + keyfile + " does not belong to the certificate " + certfile;
  }
  return {};
}

}  // namespace korvale::mqtt
