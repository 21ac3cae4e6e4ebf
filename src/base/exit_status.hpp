#pragma once

// The exit statuses of korvale-view and korvale-mqtt: one mistake gives the same status in both,
// and both manuals list this table. korvale's survey never ends on its own but in two ways: with
// kUsage when a file named on its command line is unusable, before its first record; and with
// kFailed, a line on standard error saying why, when its Wi-Fi worker could not even report a
// failed cycle (out of memory), rather than go on without Wi-Fi and without saying so. Its
// --export-irks ends with kOk, or kFailed when bluetoothd's store cannot be read.
namespace korvale::exit_status {

// Done: the input ended, the user quit, or everything was delivered.
inline constexpr int kOk = 0;
// Something failed while running: the input could not be read, a write failed, records were
// left undelivered.
inline constexpr int kFailed = 1;
// The command line, or a file it names (a login file others can read, a missing input or
// key file, an unreadable certificate), is wrong: running again unchanged cannot help.
inline constexpr int kUsage = 2;
// The broker or its certificate refused us (login, access list, TLS verification): retrying
// would not change it.
inline constexpr int kRefused = 3;

}  // namespace korvale::exit_status
