#include "screen.hpp"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "feed.hpp"
#include "view.hpp"

namespace korvale::view {
namespace {

// Frames are at most this far apart in time while data arrives, and at least once a second so
// that ages move on.
constexpr double kFrameInterval = 0.1;
constexpr double kIdleInterval = 1.0;
// A followed file is looked at this often once its end is reached.
constexpr int kFollowPollMs = 100;
// Bytes read between two looks at the keyboard and the clock, so that a long backlog cannot
// freeze the screen.
constexpr std::size_t kReadBudget = std::size_t{8} << 20;

volatile sig_atomic_t quitSignal = 0;
void onQuitSignal(int) {
  quitSignal = 1;
}

double clockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

enum ColorPair : short { kGood = 1, kFair, kPoor };

attr_t attributes(const Style& style, bool colors) {
  attr_t a = A_NORMAL;
  if (style.bold) a |= A_BOLD;
  if (style.dim) a |= A_DIM;
  if (style.reverse) a |= A_REVERSE;
  if (colors) {
    switch (style.tone) {
      case Tone::Good:
        a |= COLOR_PAIR(kGood);
        break;
      case Tone::Fair:
        a |= COLOR_PAIR(kFair);
        break;
      case Tone::Poor:
        a |= COLOR_PAIR(kPoor);
        break;
      case Tone::Plain:
        break;
    }
  }
  return a;
}

void draw(const Frame& frame, bool colors) {
  erase();
  int y = 0;
  for (const Line& line : frame.lines) {
    move(y++, 0);
    for (const Span& span : line) {
      attrset(attributes(span.style, colors));
      // The last cell of the screen cannot take the cursor past it; that ERR is harmless.
      addstr(span.text.c_str());
    }
  }
  attrset(A_NORMAL);
  refresh();
}

// Keys come from the terminal even when the records come through standard input.
FILE* openKeyboard() {
  if (FILE* tty = std::fopen("/dev/tty", "re")) return tty;
  return nullptr;
}

bool noColorRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value && *value;
}

}  // namespace

int runScreen(Input& input, const std::string& source) {
  FILE* keyboard = openKeyboard();
  if (!keyboard) {
    std::fprintf(stderr, "korvale-view: no terminal to read keys from; use --summary\n");
    return 1;
  }

  struct sigaction quit {};
  quit.sa_handler = onQuitSignal;
  sigemptyset(&quit.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &quit, nullptr);

  SCREEN* screen = newterm(nullptr, stdout, keyboard);
  if (!screen) {
    std::fprintf(stderr, "korvale-view: this terminal cannot be used (TERM not set?)\n");
    std::fclose(keyboard);
    return 1;
  }
  set_term(screen);
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  curs_set(0);
  const bool colors = !noColorRequested() && has_colors();
  if (colors) {
    start_color();
    use_default_colors();
    init_pair(kGood, COLOR_GREEN, -1);
    init_pair(kFair, COLOR_YELLOW, -1);
    init_pair(kPoor, COLOR_RED, -1);
  }

  Model model;
  Feed feed(model);
  LineReader reader;
  UiState ui;
  ui.source = source;
  std::optional<Model> frozen;  // what the screen shows while paused
  double frozenAt = 0;
  int lastDeviceRows = 0, lastNetworkRows = 0;

  bool inputOpen = true;
  bool backlog = false;  // the last read stopped at its budget, not at the end
  unsigned restartsSeen = 0;
  bool dataSinceFrame = true;
  bool redrawNow = true;
  double lastFrame = -1e9;

  while (!quitSignal) {
    // Input first: a writer piping into us must never wait on the screen.
    if (inputOpen) {
      pollfd fds[2] = {{fileno(keyboard), POLLIN, 0}, {input.fd(), POLLIN, 0}};
      const double sinceFrame = clockSeconds(CLOCK_MONOTONIC) - lastFrame;
      const double untilFrame = (dataSinceFrame ? kFrameInterval : kIdleInterval) - sinceFrame;
      int timeout = std::max(0, static_cast<int>(untilFrame * 1000) + 1);
      const bool follow = input.followable();
      if (follow) timeout = std::min(timeout, kFollowPollMs);
      const int ready = poll(fds, follow ? 1 : 2, redrawNow || backlog ? 0 : timeout);
      if (follow || (ready > 0 && fds[1].revents)) {
        std::size_t bytes = 0;
        const Input::Result result = input.read(reader, feed, kReadBudget, true, &bytes);
        backlog = follow && result == Input::Result::More;
        if (bytes > 0 || input.restarts() != restartsSeen) dataSinceFrame = true;
        restartsSeen = input.restarts();
        if (result == Input::Result::Ended) {
          inputOpen = false;
          ui.inputEnded = true;
          redrawNow = true;
        }
      }
    } else {
      pollfd key{fileno(keyboard), POLLIN, 0};
      const double sinceFrame = clockSeconds(CLOCK_MONOTONIC) - lastFrame;
      poll(&key, 1,
           redrawNow ? 0 : std::max(0, static_cast<int>((kIdleInterval - sinceFrame) * 1000) + 1));
    }

    for (int ch = getch(); ch != ERR; ch = getch()) {
      redrawNow = true;
      const bool devices = ui.focus == Panel::Bluetooth;
      int& scroll = devices ? ui.deviceScroll : ui.networkScroll;
      const int page = std::max(1, devices ? lastDeviceRows : lastNetworkRows);
      switch (ch) {
        case 'q':
        case 'Q':
          quitSignal = 1;
          break;
        case '\t':
        case KEY_BTAB:
          ui.focus = devices ? Panel::Wifi : Panel::Bluetooth;
          break;
        case 's':
        case 'S':
          if (devices)
            ui.deviceSort =
                static_cast<DeviceSort>((static_cast<int>(ui.deviceSort) + 1) % kDeviceSorts);
          else
            ui.networkSort =
                static_cast<NetworkSort>((static_cast<int>(ui.networkSort) + 1) % kNetworkSorts);
          scroll = 0;
          break;
        case 'p':
        case 'P':
          ui.paused = !ui.paused;
          if (ui.paused) {
            frozen = model;
            frozenAt = clockSeconds(CLOCK_REALTIME);
          } else {
            frozen.reset();
          }
          break;
        case KEY_UP:
          scroll = std::max(0, scroll - 1);
          break;
        case KEY_DOWN:
          ++scroll;
          break;
        case KEY_PPAGE:
          scroll = std::max(0, scroll - page);
          break;
        case KEY_NPAGE:
          scroll += page;
          break;
        case KEY_HOME:
          scroll = 0;
          break;
        default:
          break;  // KEY_RESIZE and anything else: just draw again
      }
    }
    if (quitSignal) break;

    const double mono = clockSeconds(CLOCK_MONOTONIC);
    const double since = mono - lastFrame;
    if (redrawNow || (dataSinceFrame && since >= kFrameInterval) || since >= kIdleInterval) {
      const double now = clockSeconds(CLOCK_REALTIME);
      model.expire(now);
      const Model& shown = frozen ? *frozen : model;
      const Frame frame = layout(shown, ui, frozen ? frozenAt : now, COLS, LINES);
      lastDeviceRows = frame.deviceRows;
      lastNetworkRows = frame.networkRows;
      // Keep the scroll positions within what there is to see.
      ui.deviceScroll = std::min(
          ui.deviceScroll, std::max(0, static_cast<int>(shown.deviceCount()) - frame.deviceRows));
      ui.networkScroll =
          std::min(ui.networkScroll,
                   std::max(0, static_cast<int>(shown.networkRows(NetworkSort::Signal).size()) -
                                   frame.networkRows));
      draw(frame, colors);
      lastFrame = mono;
      redrawNow = dataSinceFrame = false;
    }
  }

  endwin();
  delscreen(screen);
  std::fclose(keyboard);
  return 0;
}

}  // namespace korvale::view
