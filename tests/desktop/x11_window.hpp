// What a desktop test sees of a program's window on the X display: found by title and program,
// its map state, size and size hints, its icon, a close request as a window manager sends it, and
// a screenshot, and keys typed into it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace node_test {

struct WindowHints {
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

class X11Display {
 public:
  X11Display();  // $DISPLAY; fails the test when it cannot be opened
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  bool open() const { return display_ != nullptr; }

  // The top-level window titled `title` that belongs to `pid` or a process below it (the program's
  // window process), if there is one now.
  std::optional<unsigned long> find(const std::string& title, pid_t pid) const;
  bool viewable(unsigned long window) const;
  std::pair<int, int> size(unsigned long window) const;
  std::optional<WindowHints> hints(unsigned long window) const;
  // The window's icons as the window manager reads them (_NET_WM_ICON): for each, width, height and
  // then its pixels, one ARGB value each, row by row.
  std::vector<unsigned long> icons(unsigned long window) const;
  // WM_DELETE_WINDOW, as a window manager sends it for the close button.
  void request_close(unsigned long window) const;
  // Gives `window` the keyboard and types `keys` (key names such as "Control_L", "q") as a person
  // does, through the server's test extension: each pressed in order, then all released in reverse.
  // False when the server has no such extension or a key is unknown.
  bool press_keys(unsigned long window, const std::vector<std::string>& keys) const;
  // How many different pixel values the rectangle of the window at (x, y) holds: one until something
  // is drawn there on a plain background.
  std::size_t colours(unsigned long window, int x, int y, int width, int height) const;
  // How many of the window's pixels have each of `colours` (0xRRGGBB), in their order; nothing when
  // the window's image cannot be read now.
  std::optional<std::vector<std::size_t>> count_colours(unsigned long window,
                                                        const std::vector<unsigned long>& colours) const;
  // The window's pixels as a PNG file.
  bool screenshot(unsigned long window, const std::filesystem::path& png) const;

 private:
  void* display_ = nullptr;
};

}  // namespace node_test
