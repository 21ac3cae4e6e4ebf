/* The least any client can do per advertisement signal: receive bluetoothd's PropertiesChanged
 * with sd-bus and write one fixed 250-byte line with write(2). Usage: ble_floor OUT-FILE.
 * Prints "ready" once its match rule is in place. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

static char line[250];
static int out = -1;

static int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *error) {
  (void)m, (void)userdata, (void)error;
  if (write(out, line, sizeof line) < 0) return 0;
  return 0;
}

int main(int argc, char **argv) {
  sd_bus *bus = NULL;
  if (argc < 2) return 2;
  memset(line, 'x', sizeof line);
  line[sizeof line - 1] = '\n';
  out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0 || sd_bus_open_system(&bus) < 0) return 1;
  if (sd_bus_add_match(bus, NULL,
                       "type='signal',sender='org.bluez',path_namespace='/org/bluez',"
                       "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
                       onSignal, NULL) < 0)
    return 1;
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, NULL);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus, (uint64_t)-1) < 0) return 1;
  }
}
