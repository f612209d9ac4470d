/*
 * Plays the source side of an X11 drag and drop, so that a test can drop files on a window without
 * a pointer. XdndSource::drop opens its own X connection, announces the drag with enter and
 * position messages, then runs an event loop that sends the drop once the target accepts and
 * serves the file list when asked. One deadline covers the whole loop. The result is empty on
 * success and otherwise says what went wrong.
 */
#include "tests/support/gui/xdnd_source.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/gui/x_client.hpp"

namespace quarn::testing {

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

namespace {

// The next event for `source`, waiting at most until `until`; false when none came.
bool next_event(Display* dpy, XEvent& ev, std::chrono::steady_clock::time_point until) {
  while (true) {
    // Xlib may already have read events into its own queue, where poll() on the socket would not
    // see them, so the queue is asked first.
    if (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void send_client(Display* dpy, Window target, Atom type, const long (&data)[5]) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = dpy;
  ev.xclient.window = target;
  ev.xclient.message_type = type;
  // Format 32 means five longs in data.l, even where a long has 64 bits.
  ev.xclient.format = 32;
  for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = data[i];
  XSendEvent(dpy, target, False, NoEventMask, &ev);
  XFlush(dpy);
}

}  // namespace

std::string XdndSource::drop(unsigned long window, int x, int y, const std::vector<std::string>& paths,
                             std::chrono::milliseconds timeout) {
  Display* dpy = open_x_client(display_);
  if (!dpy) return "cannot open the display";
  // Closes the connection on every return below; the server then also drops the source window and
  // its selection.
  struct Closer {
    Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{dpy};
  const auto until = std::chrono::steady_clock::now() + timeout;
  const Window target = window;
  const Atom aware = XInternAtom(dpy, "XdndAware", False);
  const Atom selection = XInternAtom(dpy, "XdndSelection", False);
  const Atom enter = XInternAtom(dpy, "XdndEnter", False);
  const Atom position = XInternAtom(dpy, "XdndPosition", False);
  const Atom status = XInternAtom(dpy, "XdndStatus", False);
  const Atom drop = XInternAtom(dpy, "XdndDrop", False);
  const Atom finished = XInternAtom(dpy, "XdndFinished", False);
  const Atom copy = XInternAtom(dpy, "XdndActionCopy", False);
  const Atom uri_list = XInternAtom(dpy, "text/uri-list", False);

  // The window's XDND version; the source speaks 5 at most.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(dpy, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &value) !=
          Success ||
      count == 0 || value == nullptr)
    return "the window does not take drops (no XdndAware)";
  // Xlib returns format 32 data as an array of longs, hence the cast. A window announcing 4 is
  // spoken to in version 4, one announcing 6 in version 5.
  const long version = std::min<long>(5, static_cast<long>(*reinterpret_cast<unsigned long*>(value)));
  XFree(value);

  // The window is never mapped. It exists to own the selection and to be the address for the
  // target's replies.
  const Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  // Ownership comes before the first message, because the target may ask for the data as soon as
  // it hears of the drag.
  XSetSelectionOwner(dpy, selection, source, CurrentTime);
  Window child = 0;
  int root_x = 0, root_y = 0;
  // XdndPosition carries root coordinates, while x and y are relative to the target window.
  XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), x, y, &root_x, &root_y, &child);

  // The version sits in the top byte, so 5 becomes 0x05000000. The clear lowest bit says that the
  // types are listed in the message itself, here just one.
  send_client(dpy, target, enter, {static_cast<long>(source), version << 24, static_cast<long>(uri_list), 0, 0});
  // The root position is packed into one value, x in the upper half: 300, 200 gives 300 * 65536 +
  // 200 = 19661000.
  send_client(dpy, target, position,
              {static_cast<long>(source), 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
               static_cast<long>(copy)});
  std::string list;
  for (const std::string& p : paths) list += file_uri(p) + "\r\n";
  bool dropped = false;
  XEvent ev;
  while (next_event(dpy, ev, until)) {
    // A target may send several status messages; once the drop is sent, later ones are ignored.
    if (ev.type == ClientMessage && ev.xclient.message_type == status && !dropped) {
      if ((ev.xclient.data.l[1] & 1) == 0) return "the window refused the drop";
      send_client(dpy, target, drop, {static_cast<long>(source), 0, CurrentTime, 0, 0});
      dropped = true;
    } else if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = dpy;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.time = req.time;
      // None tells the requestor that the conversion was refused, and it stays so for any target
      // but text/uri-list.
      reply.xselection.property = None;
      if (req.target == uri_list) {
        // The data must be in the property before SelectionNotify is sent, since that event tells
        // the requestor to read it.
        XChangeProperty(dpy, req.requestor, req.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = req.property;
      }
      XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
      XFlush(dpy);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == finished) {
      XDestroyWindow(dpy, source);
      return {};
    }
  }
  // Time ran out: dropped tells a target that never accepted from one that accepted but sent no
  // XdndFinished.
  return dropped ? "the window never finished the drop" : "the window never answered the drag";
}

}  // namespace quarn::testing
