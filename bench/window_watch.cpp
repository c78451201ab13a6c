// Start-up time to a window: starts a program and waits, as an X client, for
// a top-level window with the given title to be mapped (what "visible" means
// to the X server). Prints the milliseconds from just before the program's
// exec to the map, then ends the program.
//
//   vz_window_watch TITLE TIMEOUT_MS PROGRAM [ARGS...]
//
// Exit status: 0 when the window appeared, 1 on time-out, 2 on misuse.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string WindowTitle(Display* display, Window window)
{
    // The EWMH name first (UTF-8), the ICCCM one otherwise.
    static const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && type == utf8) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr)
        XFree(data);
    if (title.empty()) {
        XTextProperty text;
        if (XGetWMName(display, window, &text) != 0 && text.value != nullptr) {
            title.assign(reinterpret_cast<char*>(text.value), text.nitems);
            XFree(text.value);
        }
    }
    return title;
}

// Errors about windows that went away between an event and our query.
int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TITLE TIMEOUT_MS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string wanted = argv[1];
    const long timeoutMs = std::atol(argv[2]);

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 2;
    }
    XSetErrorHandler(IgnoreErrors);
    const Window root = DefaultRootWindow(display);
    // Creation and mapping of every top-level window.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = SteadyClock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        close(ConnectionNumber(display));
        execvp(argv[3], argv + 3);
        std::perror(argv[3]);
        _exit(127);
    }

    std::set<Window> mapped;
    bool found = false;
    double elapsedMs = 0;
    auto matches = [&](Window window) {
        if (mapped.count(window) == 0 || WindowTitle(display, window) != wanted)
            return false;
        elapsedMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
        return true;
    };
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    while (!found) {
        while (!found && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
            case CreateNotify:
                // A title set after the map arrives as a property change.
                XSelectInput(display, event.xcreatewindow.window, PropertyChangeMask);
                break;
            case MapNotify:
                mapped.insert(event.xmap.window);
                found = matches(event.xmap.window);
                break;
            case UnmapNotify:
                mapped.erase(event.xunmap.window);
                break;
            case PropertyNotify:
                found = matches(event.xproperty.window);
                break;
            default:
                break;
            }
        }
        if (found)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            break;
        pollfd fd = {ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }

    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    XCloseDisplay(display);
    if (!found) {
        std::fprintf(stderr, "%s: no window \"%s\" within %ld ms\n", argv[0], wanted.c_str(), timeoutMs);
        return 1;
    }
    std::printf("%.1f\n", elapsedMs);
    return 0;
}
