/*
 * Finds a window of the program under test on the X display, then inspects it or sends it input as
 * another X client would. A test gets a window id from find, which matches both title and owning
 * process, and passes that id to the other methods. The id can go stale at any moment, so the
 * constructor installs an error handler that lets failed requests return, and the queries turn
 * such failures into empty or zero results. The pixel methods each fetch an image from the server
 * and examine it locally.
 */
#include "desktop/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace node_test {

namespace {

// The connection is held as an untyped pointer, and this is the one place that gives it back its
// Xlib type.
Display* as_display(void* d) { return static_cast<Display*>(d); }

std::optional<pid_t> window_pid(Display* d, Window w) {
  // True asks for the atom only if it already exists; if no client has ever named it, no window
  // can carry the property.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<pid_t> pid;
  // Xlib delivers 32-bit items as longs, so the value is read through an unsigned long even where
  // that is 8 bytes wide. A missing property or one of another type has a count of 0 and gives no
  // pid.
  if (count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

// Whether `pid` is `root` or runs below it (the window belongs to the program's window process).
bool belongs_to(pid_t pid, pid_t root) {
  // Climbs from parent to parent: for root 100 and a window process 120 started by it, the first
  // pass reads parent 100 and the second matches. The climb stops at pid 1, and the depth bound
  // ends it even if processes change meanwhile.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == root) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last bracket ends the command name, which may contain brackets itself. A process that
    // has gone gives empty text and counts as not belonging.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return false;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    pid = parent;
  }
  return false;
}

std::optional<std::string> window_title(Display* d, Window w) {
  char* name = nullptr;
  // A window without a name gives nothing, which differs from an empty title when find compares.
  if (XFetchName(d, w, &name) == 0 || name == nullptr) return std::nullopt;
  std::string title(name);
  XFree(name);
  return title;
}

}  // namespace

// Windows come and go while the test looks at them; Xlib's default handler would end the test
// program on the first BadWindow.
int ignore_errors(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// A null name makes Xlib use the DISPLAY variable. The handler is set for the whole test process,
// not just for this connection.
X11Display::X11Display() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_errors); }

X11Display::~X11Display() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

std::optional<unsigned long> X11Display::find(const std::string& title, pid_t pid) const {
  Display* d = as_display(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Lists only the direct children of the root window, from the bottom of the stacking order up;
  // the first match wins.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    const std::optional<pid_t> owner = window_pid(d, children[i]);
    // The title is fetched last, only for windows whose process already fits, so a like-named
    // window of another program is not taken.
    if (owner && belongs_to(*owner, pid) && window_title(d, children[i]) == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool X11Display::viewable(unsigned long window) const {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(as_display(display_), window, &attributes) == 0) return false;
  // Viewable means that the window and all its ancestors are mapped; a window that other windows
  // cover still counts.
  return attributes.map_state == IsViewable;
}

std::pair<int, int> X11Display::size(unsigned long window) const {
  XWindowAttributes attributes{};
  // A window that has gone reads as 0 by 0, which count_colours and screenshot check for before
  // they ask for an image.
  if (XGetWindowAttributes(as_display(display_), window, &attributes) == 0) return {0, 0};
  return {attributes.width, attributes.height};
}

std::optional<WindowHints> X11Display::hints(unsigned long window) const {
  XSizeHints size{};
  long supplied = 0;
  if (XGetWMNormalHints(as_display(display_), window, &size, &supplied) == 0) return std::nullopt;
  WindowHints out;
  // The flags tell which fields the window really set; limits it did not give keep the defaults of
  // WindowHints.
  if ((size.flags & PMinSize) != 0) {
    out.min_width = size.min_width;
    out.min_height = size.min_height;
  }
  if ((size.flags & PMaxSize) != 0) {
    out.max_width = size.max_width;
    out.max_height = size.max_height;
  }
  return out;
}

// Returns the property's items as one flat list, with nothing split up or checked; a window
// without icons gives an empty one. The request covers at most 1 << 20 items, that is 4 MiB of
// property data.
std::vector<unsigned long> X11Display::icons(unsigned long window) const {
  Display* d = as_display(display_);
  const Atom icon_atom = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Xlib hands 32-bit items over as longs.
  if (XGetWindowProperty(d, window, icon_atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return out;
  }
  if (format == 32) {
    // Xlib widens each 32-bit item with its sign: an opaque pixel would read as a negative value.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // With 64-bit longs, 0xffffffffff000000 becomes 0xff000000 again.
    for (unsigned long i = 0; i < count; ++i) out.push_back(items[i] & 0xffffffffUL);
  }
  XFree(data);
  return out;
}

// Asks the window to close the way a window manager does, and does not wait; whether and when it
// closes is up to the program.
void X11Display::request_close(unsigned long window) const {
  Display* d = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events it has selected.
  XSendEvent(d, window, False, NoEventMask, &event);
  // Without the flush the event could sit in Xlib's output buffer while the test waits for the
  // window to close.
  XFlush(d);
}

// A true result means the keys were sent, not that the window acted on them.
bool X11Display::press_keys(unsigned long window, const std::vector<std::string>& keys) const {
  Display* d = as_display(display_);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(d, &event_base, &error_base, &major, &minor) == False) return false;
  std::vector<KeyCode> codes;
  for (const std::string& key : keys) {
    const KeySym symbol = XStringToKeysym(key.c_str());
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(d, symbol);
    // All names are resolved before the first press, so an unknown key fails the call with nothing
    // typed or left held down. Only the key is looked up, not its modifiers: a symbol that needs
    // Shift needs Shift in the list too.
    if (code == 0) return false;
    codes.push_back(code);
  }
  // Faked keys name no window and go to whichever has the focus, so it is set first.
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  for (const KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
  // Released in reverse order, so modifiers stay down around the key: Control_L and q give Control
  // down, q down, q up, Control up.
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) XTestFakeKeyEvent(d, *code, False, CurrentTime);
  XSync(d, False);
  return true;
}

// Counts distinct raw pixel values, so an evenly filled area gives 1. The rectangle must lie
// inside the window; otherwise the server refuses the image and the result is 0, as for a window
// that has gone.
std::size_t X11Display::colours(unsigned long window, int x, int y, int width, int height) const {
  XImage* image = XGetImage(as_display(display_), window, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::vector<unsigned long> seen;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      // A linear search through the colours seen so far: quick for flat areas, slower the more
      // colours there are.
      if (std::find(seen.begin(), seen.end(), pixel) == seen.end()) seen.push_back(pixel);
    }
  }
  XDestroyImage(image);
  return seen.size();
}

// Entry i of the result is the number of pixels equal to colours[i] over the whole window; a
// colour listed twice gets its full count both times.
std::optional<std::vector<std::size_t>> X11Display::count_colours(unsigned long window,
                                                                  const std::vector<unsigned long>& colours) const {
  const auto [width, height] = size(window);
  if (width <= 0 || height <= 0) return std::nullopt;
  XImage* image = XGetImage(as_display(display_), window, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::vector<std::size_t> counts(colours.size(), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Drops the bits outside the three colour masks, such as an alpha byte: with 8-bit channels,
      // 0xff336699 matches 0x336699.
      const unsigned long rgb = (pixel & image->red_mask) | (pixel & image->green_mask) | (pixel & image->blue_mask);
      for (std::size_t i = 0; i < colours.size(); ++i) counts[i] += rgb == colours[i] ? 1 : 0;
    }
  }
  XDestroyImage(image);
  return counts;
}

bool X11Display::screenshot(unsigned long window, const std::filesystem::path& png) const {
  Display* d = as_display(display_);
  const auto [width, height] = size(window);
  if (width <= 0 || height <= 0) return false;
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                            ZPixmap);
  if (image == nullptr) return false;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Rows are packed without padding, three bytes a pixel: in a window 100 wide, x 2 and y 1
      // start at byte 306. The row stride of width * 3 given to the pixbuf below must agree with
      // this.
      unsigned char* out = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3];
      // The shifts expect 8-bit channels with red on top: 0x336699 gives 0x33, 0x66 and 0x99.
      out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
      out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
      out[2] = static_cast<unsigned char>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  // The pixbuf borrows the buffer without copying or freeing it, so `rgb` must outlive it; it is
  // released before the vector goes out of scope.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  const gboolean saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved == TRUE;
}

}  // namespace node_test
