#include "screen.hpp"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "base/exit_status.hpp"
#include "feed.hpp"
#include "view.hpp"

namespace korvale::view {
namespace {

// Frames are at most this far apart in time while data arrives, and at least once a second so
// that ages move on.
constexpr double kFrameInterval = 0.1;
constexpr double kIdleInterval = 1.0;
// Without a screen to draw on (TERM=dumb), a frame of plain text at most this often.
constexpr double kPlainInterval = 2.0;
// A followed file is looked at this often once its end is reached.
constexpr int kFollowPollMs = 100;
// Bytes read between two looks at the keyboard and the clock, so that a long backlog cannot
// freeze the screen.
constexpr std::size_t kReadBudget = std::size_t{8} << 20;
// The filter is a word or two, not a paste of the stream.
constexpr std::size_t kFilterBytes = 64;

volatile sig_atomic_t quitSignal = 0;
void onQuitSignal(int) {
  quitSignal = 1;
}

// Milliseconds for poll() until `due` on the monotonic clock: 0 when it has passed.
int msUntil(double due) {
  return static_cast<int>(std::clamp((due - monotonicClock()) * 1000, 0.0, 60'000.0)) + 1;
}

// The input read into a model, with the stream's clock kept beside it.
class Stream {
 public:
  explicit Stream(Input& input)
      : input_(input), feed_(model_, input.fleet(), true), clock_(input.fleet()) {}

  // Waits up to `timeoutMs` for the input or for `keyboard` (-1: none), then reads what came.
  // True when the model changed.
  bool pump(int keyboard, int timeoutMs) {
    const bool follow = open_ && input_.followable();
    if (follow) timeoutMs = backlog_ ? 0 : std::min(timeoutMs, kFollowPollMs);
    pollfd fds[2] = {{keyboard, POLLIN, 0}, {input_.fd(), POLLIN, 0}};
    const bool watchInput = open_ && !follow;
    const int ready = poll(fds, watchInput ? 2 : 1, timeoutMs);
    if (!follow && !(watchInput && ready > 0 && fds[1].revents)) return false;

    std::size_t bytes = 0;
    const Input::Result result = input_.read(reader_, feed_, kReadBudget, true, &bytes);
    backlog_ = follow && result == Input::Result::kMore;
    bool changed = bytes > 0 || input_.restarts() != restartsSeen_;
    restartsSeen_ = input_.restarts();
    if (result == Input::Result::kEnded) open_ = false, changed = true;
    if (changed) clock_.update(model_.streamTime(), wallClock());
    return changed;
  }

  Model& model() { return model_; }
  const StreamClock& clock() const { return clock_; }
  bool ended() const { return !open_; }
  bool waiting() const { return input_.waiting(); }
  const std::string& waitingWhy() const { return input_.notice(); }

 private:
  Input& input_;
  Model model_;
  Feed feed_;
  LineReader reader_;
  StreamClock clock_;
  bool open_ = true;
  bool backlog_ = false;  // the last read stopped at its budget, not at the end of the file
  unsigned restartsSeen_ = 0;
};

enum ColorPair : short { kGood = 1, kFair, kPoor };

attr_t attributes(const Style& style, bool colors) {
  attr_t a = A_NORMAL;
  if (style.bold) a |= A_BOLD;
  if (style.dim) a |= A_DIM;
  if (style.reverse) a |= A_REVERSE;
  if (colors) {
    switch (style.tone) {
      case Tone::kGood:
        a |= COLOR_PAIR(kGood);
        break;
      case Tone::kFair:
        a |= COLOR_PAIR(kFair);
        break;
      case Tone::kPoor:
        a |= COLOR_PAIR(kPoor);
        break;
      case Tone::kPlain:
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

void appendUtf8(std::string& out, wint_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x110000) {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

void popUtf8(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

// The dashboard's state between frames. Only the main thread exists here.
class Dashboard {
 public:
  Dashboard(Input& input, FILE* keyboard, const std::string& source, bool colors)
      : stream_(input), keyboard_(keyboard), colors_(colors) {
    ui_.source = source;
    ui_.fleet = input.fleet();
  }

  void run() {
    while (!quitSignal) {
      const double due = lastFrame_ + (wanted_ ? kFrameInterval : kIdleInterval);
      const int timeout = resized_ ? 0 : msUntil(due);
      // Input comes first: a writer piping into us must never wait on the screen.
      if (stream_.pump(fileno(keyboard_), timeout) && !ui_.paused) wanted_ = true;
      if (stream_.ended() && !ui_.inputEnded) ui_.inputEnded = wanted_ = true;
      wint_t ch = 0;
      for (int kind = get_wch(&ch); kind != ERR; kind = get_wch(&ch)) key(ch, kind == KEY_CODE_YES);
      if (quitSignal) break;
      drawIfDue();
    }
  }

 private:
  Cursor& focused() { return ui_.focus == Panel::kBluetooth ? ui_.devices : ui_.networks; }
  int focusedCount() const {
    return ui_.focus == Panel::kBluetooth ? last_.deviceCount : last_.networkCount;
  }
  int page() const {
    return std::max(1, ui_.focus == Panel::kBluetooth ? last_.deviceRows : last_.networkRows);
  }

  // Moves the selection by `delta` rows, within the list.
  void moveBy(int delta) {
    Cursor& c = focused();
    const long long to = static_cast<long long>(c.index) + delta;
    c.index = static_cast<int>(std::clamp<long long>(to, 0, std::max(0, focusedCount() - 1)));
    c.moved = true;
  }

  // Keys that move the selection, in the lists and in the detail view alike.
  bool navigate(wint_t ch, bool function) {
    if (!function) return false;
    switch (ch) {
      case KEY_UP:
        moveBy(-1);
        return true;
      case KEY_DOWN:
        moveBy(1);
        return true;
      case KEY_PPAGE:
        moveBy(-page());
        return true;
      case KEY_NPAGE:
        moveBy(page());
        return true;
      case KEY_HOME:
        moveBy(-focusedCount());
        return true;
      case KEY_END:
        moveBy(focusedCount());
        return true;
      default:
        return false;
    }
  }

  void key(wint_t ch, bool function) {
    wanted_ = true;
    if (function && ch == KEY_RESIZE) {
      resized_ = true;
      return;
    }
    const bool enter = ch == '\n' || ch == '\r' || (function && ch == KEY_ENTER);
    const bool escape = !function && ch == 27;
    const bool backspace =
        (function && ch == KEY_BACKSPACE) || (!function && (ch == 127 || ch == 8));
    if (ui_.editingFilter) {
      if (enter) {
        ui_.editingFilter = false;
      } else if (escape) {
        ui_.editingFilter = false;
        ui_.filter.clear();
      } else if (backspace) {
        popUtf8(ui_.filter);
      } else if (!function && ch >= 0x20 && ch != 0x7F && ui_.filter.size() < kFilterBytes) {
        appendUtf8(ui_.filter, ch);
      }
      return;
    }
    if (ui_.page == Page::kHelp) {
      ui_.page = Page::kMain;  // any key goes back
      return;
    }
    if (navigate(ch, function)) return;
    if ((!function && ch == '?') || (function && ch == KEY_F(1))) {
      ui_.page = Page::kHelp;
      return;
    }
    if (ui_.page == Page::kDetail) {
      if (escape || enter || backspace || (!function && (ch == 'q' || ch == 'Q')) ||
          (function && ch == KEY_LEFT))
        ui_.page = Page::kMain;
      return;
    }
    if (enter) {
      ui_.page = Page::kDetail;
      return;
    }
    if (escape) {
      ui_.filter.clear();
      return;
    }
    if (function) {
      if (ch == KEY_BTAB)
        ui_.focus = ui_.focus == Panel::kBluetooth ? Panel::kWifi : Panel::kBluetooth;
      return;
    }
    const bool devices = ui_.focus == Panel::kBluetooth;
    switch (ch) {
      case 'q':
      case 'Q':
        quitSignal = 1;
        break;
      case '\t':
        ui_.focus = devices ? Panel::kWifi : Panel::kBluetooth;
        break;
      case '/':
        ui_.editingFilter = true;
        break;
      case 's':
      case 'S':
        if (devices)
          ui_.deviceSort =
              static_cast<DeviceSort>((static_cast<int>(ui_.deviceSort) + 1) % kDeviceSorts);
        else
          ui_.networkSort =
              static_cast<NetworkSort>((static_cast<int>(ui_.networkSort) + 1) % kNetworkSorts);
        focused() = Cursor{};
        break;
      case 'r':
      case 'R':
        (devices ? ui_.deviceReversed : ui_.networkReversed) ^= true;
        focused() = Cursor{};
        break;
      case 'p':
      case 'P':
        ui_.paused = !ui_.paused;
        if (ui_.paused) {
          frozen_ = stream_.model();
          frozenAt_ = stream_.clock().now(wallClock());
        } else {
          frozen_.reset();
        }
        break;
      default:
        break;
    }
  }

  // At most kFrameInterval apart, except right after a resize; every kIdleInterval regardless,
  // so that ages move on.
  void drawIfDue() {
    const double mono = monotonicClock();
    const double since = mono - lastFrame_;
    if (!resized_ && since < (wanted_ ? kFrameInterval : kIdleInterval)) return;
    const double wall = wallClock();
    const double now = stream_.clock().now(wall);
    stream_.model().expire(now);
    ui_.wall = wall;
    ui_.waiting = stream_.waiting();
    ui_.waitingWhy = stream_.waitingWhy();
    ui_.quietFor = stream_.ended() ? 0 : stream_.clock().quietFor(wall);
    const Model& shown = frozen_ ? *frozen_ : stream_.model();
    last_ = layout(shown, ui_, frozen_ ? frozenAt_ : now, COLS, LINES);
    if (!last_.tooSmall) {
      ui_.devices = last_.devices;
      ui_.networks = last_.networks;
    }
    draw(last_, colors_);
    lastFrame_ = mono;
    wanted_ = resized_ = false;
  }

  Stream stream_;
  FILE* keyboard_;
  bool colors_;
  UiState ui_;
  Frame last_;
  std::optional<Model> frozen_;  // what the screen shows while paused
  double frozenAt_ = 0;
  bool wanted_ = true;  // something changed since the last frame
  bool resized_ = true;
  double lastFrame_ = -1e9;
};

// Whether the terminal curses set up can place the cursor: TERM=dumb cannot.
bool canAddress() {
  const char* cup = tigetstr("cup");
  return cup != nullptr && cup != reinterpret_cast<char*>(-1);
}

// The terminal's size as the kernel has it, else $COLUMNS and $LINES, else 80x24.
std::pair<int, int> plainSize() {
  winsize ws{};
  if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {std::min<int>(ws.ws_col, 1000), std::min<int>(ws.ws_row, 1000)};
  auto from = [](const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int n = value ? std::atoi(value) : 0;
    return n > 0 && n <= 1000 ? n : fallback;
  };
  return {from("COLUMNS", 80), from("LINES", 24)};
}

// A terminal that cannot place the cursor (TERM=dumb, or one curses does not know) still gets
// the screen, as plain text frames one after another, when something changed; q Enter quits.
int runPlain(Input& input, FILE* keyboard, const std::string& source) {
  Stream stream(input);
  UiState ui;
  ui.source = source;
  ui.fleet = input.fleet();
  ui.plain = true;
  bool changed = true;
  double lastFrame = -1e9;
  const int keys = keyboard ? fileno(keyboard) : -1;
  while (!quitSignal) {
    const int timeout = msUntil(lastFrame + kPlainInterval);
    changed = stream.pump(keys, timeout) || changed;
    pollfd k{keys, POLLIN, 0};
    if (keys >= 0 && poll(&k, 1, 0) > 0) {
      char line[64];
      if (!std::fgets(line, sizeof line, keyboard) || line[0] == 'q' || line[0] == 'Q') break;
    }
    if (stream.ended() && !ui.inputEnded) ui.inputEnded = changed = true;
    if (!changed || monotonicClock() - lastFrame < kPlainInterval) continue;
    const double wall = wallClock();
    const double now = stream.clock().now(wall);
    stream.model().expire(now);
    ui.wall = wall;
    ui.waiting = stream.waiting();
    ui.waitingWhy = stream.waitingWhy();
    const auto [width, height] = plainSize();
    std::string text = "\n";
    for (const Line& line : layout(stream.model(), ui, now, width, height).lines) {
      std::string row;
      for (const Span& span : line) row += span.text;
      while (!row.empty() && row.back() == ' ') row.pop_back();
      text += row + "\n";
    }
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
      return exit_status::kFailed;
    lastFrame = monotonicClock();
    changed = false;
  }
  return exit_status::kOk;
}

}  // namespace

int runScreen(Input& input, const std::string& source) {
  FILE* keyboard = openKeyboard();
  struct sigaction quit {};
  quit.sa_handler = onQuitSignal;
  sigemptyset(&quit.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &quit, nullptr);

  if (!keyboard) {
    std::fprintf(stderr, "korvale-view: no terminal to read keys from; use --summary\n");
    return exit_status::kFailed;
  }
  const char* term = std::getenv("TERM");
  SCREEN* screen = term && *term ? newterm(nullptr, stdout, keyboard) : nullptr;
  if (screen) set_term(screen);
  if (!screen || !canAddress()) {
    if (screen) {
      endwin();
      delscreen(screen);
    }
    const int status = runPlain(input, keyboard, source);
    std::fclose(keyboard);
    return status;
  }
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  const bool colors = !noColorRequested() && has_colors();
  if (colors) {
    start_color();
    use_default_colors();
    init_pair(kGood, COLOR_GREEN, -1);
    init_pair(kFair, COLOR_YELLOW, -1);
    init_pair(kPoor, COLOR_RED, -1);
  }

  int status = exit_status::kOk;
  std::string failure;
  try {
    Dashboard(input, keyboard, source, colors).run();
  } catch (const std::exception& e) {
    failure = e.what();
    status = exit_status::kFailed;
  }
  // The terminal is given back in every case before anything is said.
  endwin();
  delscreen(screen);
  std::fclose(keyboard);
  if (status) std::fprintf(stderr, "korvale-view: %s\n", failure.c_str());
  return status;
}

}  // namespace korvale::view
