/* LD_PRELOAD shim for BlueZ's btvirt: its emulated controllers report every advertisement with
 * RSSI 127 ("not available"), which a scanner with any RSSI threshold never sees. This rewrites
 * the RSSI of the LE Advertising Report and LE Extended Advertising Report events that btvirt
 * writes to /dev/vhci with the number in the file named by BTVIRT_RSSI_FILE, read afresh for each
 * event, so that a test can change it while btvirt runs. Without the file, or with 127 in it,
 * events pass unchanged. Everything else btvirt writes passes untouched.
 *
 * Build: cc -shared -fPIC -O2 -o /tmp/btvirt_rssi.so btvirt_rssi.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kMaxVhciFds = 64, kMaxPacket = 2048 };
static int vhciFds[kMaxVhciFds];
static int vhciCount;

static int isVhci(int fd) {
  for (int i = 0; i < vhciCount; ++i)
    if (vhciFds[i] == fd) return 1;
  return 0;
}

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = real(path, flags, mode);
  if (fd >= 0 && strcmp(path, "/dev/vhci") == 0 && vhciCount < kMaxVhciFds)
    vhciFds[vhciCount++] = fd;
  return fd;
}

/* The RSSI to report, or 127 to leave events alone. */
static int wantedRssi(void) {
  const char *path = getenv("BTVIRT_RSSI_FILE");
  if (!path) return 127;
  FILE *f = fopen(path, "r");
  if (!f) return 127;
  int value = 127;
  if (fscanf(f, "%d", &value) != 1 || value < -127 || value > 127) value = 127;
  fclose(f);
  return value;
}

/* p: an H4 event packet of n bytes (type, code, length, parameters). */
static void rewrite(unsigned char *p, size_t n) {
  if (n < 5 || p[0] != 0x04 || p[1] != 0x3E || (size_t)p[2] + 3 != n) return;
  const unsigned char sub = p[3];
  if (sub != 0x02 && sub != 0x0D) return;
  const int rssi = wantedRssi();
  if (rssi == 127) return;
  size_t at = 5;  /* first report */
  for (unsigned reports = p[4]; reports > 0; --reports) {
    if (sub == 0x02) {
      /* event type, address type, address[6], data length, data, RSSI */
      if (at + 9 > n) return;
      const size_t rssiAt = at + 9 + p[at + 8];
      if (rssiAt >= n) return;
      p[rssiAt] = (unsigned char)(signed char)rssi;
      at = rssiAt + 1;
    } else {
      /* event type[2], address type, address[6], PHYs[2], SID, TX power, RSSI, interval[2],
       * direct address type, direct address[6], data length, data */
      if (at + 24 > n) return;
      p[at + 13] = (unsigned char)(signed char)rssi;
      at += 24 + p[at + 23];
    }
  }
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  static ssize_t (*real)(int, const struct iovec *, int);
  if (!real) real = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
  if (!isVhci(fd)) return real(fd, iov, iovcnt);
  unsigned char packet[kMaxPacket];
  size_t n = 0;
  for (int i = 0; i < iovcnt; ++i) {
    if (n + iov[i].iov_len > sizeof packet) return real(fd, iov, iovcnt);
    memcpy(packet + n, iov[i].iov_base, iov[i].iov_len);
    n += iov[i].iov_len;
  }
  rewrite(packet, n);
  /* /dev/vhci takes one whole packet per write. */
  return write(fd, packet, n);
}
