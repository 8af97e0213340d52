/*
 * Reads the windows an X desktop offers into WindowEntry values and finds the process behind a
 * window. enumerate_windows interns its atoms in one request and takes the manager's client list,
 * or else the root's children. For each window it then reads attributes, minimised state,
 * transient hint, type, title and owner, all under a per-window error trap. Every property read
 * goes through read_property into a Property, which frees Xlib's buffer when it leaves scope.
 * window_process_id asks the X-Resource extension first and only then the window's _NET_WM_PID.
 */
#include "core/capture/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/capture/x11/x11_display.hpp"

namespace tovimar {
namespace {

// The atoms this file reads, fetched in one round trip.
enum AtomIndex {
    kClientList,
    kWmName,
    kUtf8String,
    kWindowType,
    kTypeNormal,
    kTypeDialog,
    kWmPid,
    kWmState,
    kAtomCount
};

// Must stay in the order of AtomIndex, which indexes both this table and the Atoms array filled
// from it.
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_PID",
    "WM_STATE",
};

// WM_STATE's value for a window that its manager has minimised (ICCCM 4.1.3.1).
constexpr long kIconicState = 3;

// Largest property read, in 32-bit units: plenty for any title or client list.
constexpr long kMaxPropertyLength = 1 << 20;

using Atoms = std::array<Atom, kAtomCount>;

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    ~Property() {
        if (data != nullptr) {
            XFree(data);
        }
    }
};

// Reads from offset 0 up to kMaxPropertyLength 32-bit units and leaves the property in place.
// Anything longer is cut short, and the rest counted in `remaining` is dropped. A missing property
// comes back with type None, so it counts as not read. Callers still check type and format before
// using the data.
bool read_property(Display* display, Window window, Atom name, Atom wanted, Property& out) {
    unsigned long remaining = 0;
    const int status =
        XGetWindowProperty(display, window, name, 0, kMaxPropertyLength, False, wanted, &out.type,
                           &out.format, &out.count, &remaining, &out.data);
    return status == Success && out.data != nullptr && out.type != None;
}

Result<std::vector<Window>, CaptureError> managed_or_top_level_windows(Display* display,
                                                                       const Atoms& atoms) {
    const Window root = DefaultRootWindow(display);
    Property clients;
    // Xlib returns format-32 items as unsigned long rather than 32-bit values, which is why the
    // ids are read at that width. The manager's order is kept.
    if (read_property(display, root, atoms[kClientList], XA_WINDOW, clients) &&
        clients.type == XA_WINDOW && clients.format == 32) {
        const auto* ids = reinterpret_cast<const unsigned long*>(clients.data);
        return std::vector<Window>(ids, ids + clients.count);
    }
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // Without a manager's list the root's children stand in. If this query fails, the whole
    // listing fails, with no X error code attached.
    if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) {
        return unexpected(CaptureError::failed(x_call_failed_text(display, "QueryTree", 0)));
    }
    std::vector<Window> windows(children, children + count);
    std::reverse(windows.begin(), windows.end());  // the tree lists the bottom window first
    if (children != nullptr) {
        XFree(children);
    }
    return windows;
}

// The title in UTF-8; `valid` false when the window's UTF-8 title is not well-formed.
std::string read_title(Display* display, Window window, const Atoms& atoms, bool& valid) {
    valid = true;
    Property net_name;
    // _NET_WM_NAME is used only when it really is UTF8_STRING in 8-bit items. The title stops at
    // its first NUL, so "Notes\0x" gives "Notes".
    if (read_property(display, window, atoms[kWmName], atoms[kUtf8String], net_name) &&
        net_name.type == atoms[kUtf8String] && net_name.format == 8) {
        std::string title(reinterpret_cast<const char*>(net_name.data), net_name.count);
        title = title.substr(0, title.find('\0'));
        valid = is_valid_utf8(title);
        return title;
    }
    // Otherwise WM_NAME is converted to UTF-8 by Xlib, and only the first string of the list is
    // kept. A positive status (some characters could not be converted) is still accepted. With
    // neither property set, the title is empty and `valid` stays true.
    XTextProperty text{};
    if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) {
        return {};
    }
    std::string title;
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && count > 0 &&
        list != nullptr) {
        title = list[0];
    }
    if (list != nullptr) {
        XFreeStringList(list);
    }
    XFree(text.value);
    valid = is_valid_utf8(title);
    return title;
}

// A helper type (tool bar, menu, dock, tooltip ...) listed before any plain window type.
bool has_tool_type(Display* display, Window window, const Atoms& atoms) {
    Property types;
    // Only the first listed type decides. A window typed TOOLBAR then NORMAL is a tool, while
    // NORMAL then TOOLBAR is not, and a window with no type property is not a tool.
    if (!read_property(display, window, atoms[kWindowType], XA_ATOM, types) || types.format != 32) {
        return false;
    }
    const auto* list = reinterpret_cast<const unsigned long*>(types.data);
    return types.count > 0 && list[0] != atoms[kTypeNormal] && list[0] != atoms[kTypeDialog];
}

bool is_minimised(Display* display, Window window, const Atoms& atoms) {
    Property state;
    // WM_STATE has the type WM_STATE, and its first item is the state, read as long by the same
    // format-32 rule.
    if (!read_property(display, window, atoms[kWmState], atoms[kWmState], state) ||
        state.format != 32 || state.count < 1) {
        return false;
    }
    return reinterpret_cast<const long*>(state.data)[0] == kIconicState;
}

std::optional<std::uint32_t> pid_from_resource_ids(Display* display, Window window) {
    int event_base = 0;
    int error_base = 0;
    if (!XResQueryExtension(display, &event_base, &error_base)) {
        return std::nullopt;
    }
    // Asks the server which client created the window's id and for that client's PID. The first
    // returned id with a positive PID wins, and the reply is freed after the search.
    XResClientIdSpec pid_query{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display, 1, &pid_query, &count, &ids) != Success) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> pid;
    for (long i = 0; i < count && !pid; ++i) {
        const pid_t found = XResGetClientPid(&ids[i]);
        if (found > 0) {
            pid = static_cast<std::uint32_t>(found);
        }
    }
    XResClientIdsDestroy(count, ids);
    return pid;
}

std::optional<std::uint32_t> pid_from_window_property(Display* display, Window window,
                                                      const Atoms& atoms) {
    Property pid;
    if (!read_property(display, window, atoms[kWmPid], XA_CARDINAL, pid) || pid.format != 32 ||
        pid.count < 1) {
        return std::nullopt;
    }
    // 0 is not a process id, so it is reported as unknown.
    const unsigned long value = reinterpret_cast<const unsigned long*>(pid.data)[0];
    return value > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value))
                     : std::nullopt;
}

Atoms intern_atoms(Display* display) {
    Atoms atoms{};
    // All eight names are interned in one round trip. With only_if_exists False, the server
    // creates any name it lacks instead of answering None.
    XInternAtoms(display, const_cast<char**>(kAtomNames.data()), kAtomCount, False, atoms.data());
    return atoms;
}

}  // namespace

std::optional<std::uint32_t> window_process_id(Display* display, Window window) {
    XErrorTrap trap(display);
    // Errors from both lookups go to this trap. The resource id answer comes from the server, so
    // it is tried before the property the window's client sets itself.
    if (auto pid = pid_from_resource_ids(display, window)) {
        return pid;
    }
    return pid_from_window_property(display, window, intern_atoms(display));
}

Result<std::vector<WindowEntry>, CaptureError> enumerate_windows(Display* display) {
    const Atoms atoms = intern_atoms(display);
    // A window whose owner is unknown gets process id 0, which getpid never returns, so it is not
    // marked as this program's own.
    const auto own_pid = static_cast<std::uint32_t>(getpid());
    auto windows = managed_or_top_level_windows(display, atoms);
    if (!windows) {
        return unexpected(std::move(windows).error());
    }
    std::vector<WindowEntry> entries;
    for (Window window : *windows) {
        // One trap per window, so an error raised by one window is not charged to the next.
        XErrorTrap window_trap(display);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) == 0) {
            continue;  // gone while we looked
        }
        WindowEntry entry;
        entry.handle = window;
        // InputOnly windows draw nothing, and only InputOutput ones are marked as having a known
        // geometry.
        entry.geometry_known = attributes.c_class == InputOutput;
        // A window its manager minimised is unmapped but still counts as shown.
        entry.visible = attributes.map_state == IsViewable || is_minimised(display, window, atoms);
        Window owner = None;
        // A transient hint naming another window makes this one a child, such as a dialog. A hint
        // naming None does not count.
        entry.child = XGetTransientForHint(display, window, &owner) != 0 && owner != None;
        // Override-redirect windows (pop-ups, menus, tooltips) bypass the manager, so they count
        // as tools whatever type they declare.
        entry.tool = attributes.override_redirect || has_tool_type(display, window, atoms);
        entry.title = read_title(display, window, atoms, entry.title_valid);
        entry.process_id = window_process_id(display, window).value_or(0);
        entry.own_process = entry.process_id == own_pid;
        if (window_trap.first_error() == BadWindow) {
            continue;  // every read above waits for its reply, so a vanished window shows here
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tovimar
