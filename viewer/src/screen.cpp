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

// The dashboard's state between frames. Only the main thread exists here.
class Dashboard {
 public:
  Dashboard(Input& input, FILE* keyboard, const std::string& source, bool colors)
      : input_(input), keyboard_(keyboard), feed_(model_, input.fleet()), colors_(colors) {
    ui_.source = source;
  }

  void run() {
    while (!quitSignal) {
      waitAndRead();
      for (int ch = getch(); ch != ERR; ch = getch()) key(ch);
      if (quitSignal) break;
      drawIfDue();
    }
  }

 private:
  // Waits for a key, for input on a pipe, or for the next frame; then reads what came. Input
  // comes first: a writer piping into us must never wait on the screen.
  void waitAndRead() {
    const double due = lastFrame_ + (wanted_ ? kFrameInterval : kIdleInterval);
    int timeout = resized_ ? 0 : std::max(0, static_cast<int>((due - monotonic()) * 1000) + 1);
    const bool follow = inputOpen_ && input_.followable();
    if (follow) timeout = backlog_ ? 0 : std::min(timeout, kFollowPollMs);
    pollfd fds[2] = {{fileno(keyboard_), POLLIN, 0}, {input_.fd(), POLLIN, 0}};
    const bool watchInput = inputOpen_ && !follow;
    const int ready = poll(fds, watchInput ? 2 : 1, timeout);
    if (!follow && !(watchInput && ready > 0 && fds[1].revents)) return;

    std::size_t bytes = 0;
    const Input::Result result = input_.read(reader_, feed_, kReadBudget, true, &bytes);
    backlog_ = follow && result == Input::Result::More;
    if ((bytes > 0 || input_.restarts() != restartsSeen_) && !ui_.paused) wanted_ = true;
    restartsSeen_ = input_.restarts();
    if (result == Input::Result::Ended) {
      inputOpen_ = false;
      ui_.inputEnded = wanted_ = true;
    }
  }

  void key(int ch) {
    wanted_ = true;
    const bool devices = ui_.focus == Panel::Bluetooth;
    int& scroll = devices ? ui_.deviceScroll : ui_.networkScroll;
    const int page = std::max(1, devices ? lastDeviceRows_ : lastNetworkRows_);
    switch (ch) {
      case 'q':
      case 'Q':
        quitSignal = 1;
        break;
      case '\t':
      case KEY_BTAB:
        ui_.focus = devices ? Panel::Wifi : Panel::Bluetooth;
        break;
      case 's':
      case 'S':
        if (devices)
          ui_.deviceSort =
              static_cast<DeviceSort>((static_cast<int>(ui_.deviceSort) + 1) % kDeviceSorts);
        else
          ui_.networkSort =
              static_cast<NetworkSort>((static_cast<int>(ui_.networkSort) + 1) % kNetworkSorts);
        scroll = 0;
        break;
      case 'p':
      case 'P':
        ui_.paused = !ui_.paused;
        if (ui_.paused) {
          frozen_ = model_;
          frozenAt_ = clockSeconds(CLOCK_REALTIME);
        } else {
          frozen_.reset();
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
      case KEY_RESIZE:
        resized_ = true;
        break;
      default:
        break;
    }
  }

  // At most kFrameInterval apart, except right after a resize; every kIdleInterval regardless,
  // so that ages move on.
  void drawIfDue() {
    const double mono = monotonic();
    const double since = mono - lastFrame_;
    if (!resized_ && since < (wanted_ ? kFrameInterval : kIdleInterval)) return;
    const double now = clockSeconds(CLOCK_REALTIME);
    model_.expire(now);
    const Model& shown = frozen_ ? *frozen_ : model_;
    const Frame frame = layout(shown, ui_, frozen_ ? frozenAt_ : now, COLS, LINES);
    lastDeviceRows_ = frame.deviceRows;
    lastNetworkRows_ = frame.networkRows;
    // Keep the scroll positions within what there is to see.
    const auto networks = static_cast<int>(shown.networkCount());
    ui_.deviceScroll = std::min(
        ui_.deviceScroll, std::max(0, static_cast<int>(shown.deviceCount()) - frame.deviceRows));
    ui_.networkScroll = std::min(ui_.networkScroll, std::max(0, networks - frame.networkRows));
    draw(frame, colors_);
    lastFrame_ = mono;
    wanted_ = resized_ = false;
  }

  static double monotonic() { return clockSeconds(CLOCK_MONOTONIC); }

  Input& input_;
  FILE* keyboard_;
  Model model_;
  Feed feed_;
  LineReader reader_;
  bool colors_;
  UiState ui_;
  std::optional<Model> frozen_;  // what the screen shows while paused
  double frozenAt_ = 0;
  int lastDeviceRows_ = 0, lastNetworkRows_ = 0;
  bool inputOpen_ = true;
  bool backlog_ = false;  // the last read stopped at its budget, not at the end of the file
  unsigned restartsSeen_ = 0;
  bool wanted_ = true;  // something changed since the last frame
  bool resized_ = true;
  double lastFrame_ = -1e9;
};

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
    std::fprintf(stderr, "korvale-view: this terminal cannot be used (is TERM set?)\n");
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

  int status = 0;
  std::string failure;
  try {
    Dashboard(input, keyboard, source, colors).run();
  } catch (const std::exception& e) {
    failure = e.what();
    status = 1;
  }
  // The terminal is given back in every case before anything is said.
  endwin();
  delscreen(screen);
  std::fclose(keyboard);
  if (status) std::fprintf(stderr, "korvale-view: %s\n", failure.c_str());
  return status;
}

}  // namespace korvale::view
