// tovimar-tray-host-stub: a stand-in for a desktop's tray host, for tests of the tray menu.
//
//   tovimar-tray-host-stub watch FILE     own org.kde.StatusNotifierWatcher on the session bus and
//                                         write "BUS-NAME OBJECT-PATH" to FILE for every item that
//                                         registers (until SIGTERM)
//   tovimar-tray-host-stub layout FILE    print the registered item's menu as JSON:
//                                         {"id", "label", "enabled", "visible", "children": [...]}
//   tovimar-tray-host-stub click FILE ID  send a "clicked" event for the menu entry ID
//
// The last two read the item from FILE and speak dbusmenu (com.canonical.dbusmenu) to it, as a tray
// host does when the user opens the menu and clicks an entry.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Introspection data for the watcher's interface, enough for an item to register and for a host's
// usual property reads; of its three signals only StatusNotifierItemRegistered is ever emitted
// here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The file given to watch; each registration overwrites it.
std::string registry_file;
// Empty until the first registration; a later item replaces the earlier one, so at most one is
// ever listed.
std::string registered;  // "NAME PATH" of the last item

// Answers every method of the interface with an empty reply; only RegisterStatusNotifierItem
// records anything, so RegisterStatusNotifierHost is accepted and ignored.
void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the caller's connection) or a bus name.
        std::string name = sender;
        std::string path = "/StatusNotifierItem";
        // For a service of "/Menu" from sender ":1.42" this records ":1.42 /Menu"; for a service
        // of "org.example.Item" it records "org.example.Item /StatusNotifierItem".
        if (service[0] == '/') {
            path = service;
        } else {
            name = service;
        }
        registered = name + " " + path;
        // The temporary stream is opened, truncated, written and closed in this one statement, so
        // the file holds a single line for the layout and click commands to read.
        std::ofstream(registry_file) << registered << "\n";
        // A null destination broadcasts the signal to every listener on the bus.
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", registered.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Serves the three properties; anything other than the two named gets the int32 0, which is what
// ProtocolVersion reads.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError**, gpointer) {
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (!registered.empty()) {
            g_variant_builder_add(&items, "s", registered.c_str());
        }
        return g_variant_builder_end(&items);
    }
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) {
        return g_variant_new_boolean(TRUE);
    }
    return g_variant_new_int32(0);
}

// The object is registered before the name is requested, so a call that arrives the moment the
// name is owned finds it. "watching" on standard output tells a waiting test that the name is
// owned, and losing the name ends the process with status 1. The loop runs until SIGTERM, after
// which the stub returns 0.
int watch(const char* file) {
    registry_file = file;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "tovimar-tray-host-stub: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Method calls and property reads are handled; there is no property setter.
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("watching\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char*, gpointer) {
            std::fprintf(stderr, "tovimar-tray-host-stub: name taken\n");
            std::exit(1);
        },
        nullptr, nullptr);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    return 0;
}

// A registered item as the dbusmenu calls need it: its bus name, the object path of its menu and
// the session connection.
struct Item {
    std::string name;
    std::string menu_path;
    GDBusConnection* bus = nullptr;
};

// Takes the first two whitespace-separated words of the file written by watch, then asks the item
// for its Menu property, giving up after five seconds.
bool find_item(const char* file, Item& item) {
    std::ifstream in(file);
    std::string name, path;
    if (!(in >> name >> path)) {
        std::fprintf(stderr, "tovimar-tray-host-stub: no item has registered\n");
        return false;
    }
    item.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        item.bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "tovimar-tray-host-stub: %s\n", error->message);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    item.name = name;
    // The Menu property holds an object path, which g_variant_get_string reads like a string.
    item.menu_path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return true;
}

// Turns one dbusmenu entry, and recursively its children, into JSON. A missing label gets empty
// text and a missing enabled or visible property gets true; "type" appears only when the entry
// sends it.
nlohmann::json entry_json(GVariant* entry) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(entry, "(i@a{sv}@av)", &id, &properties, &children);
    nlohmann::json out = {{"id", id}, {"label", ""}, {"enabled", true}, {"visible", true}};
    const char* label = nullptr;
    // The "&s" form points into the properties dictionary instead of copying, so the label is
    // stored before that dictionary is released.
    if (g_variant_lookup(properties, "label", "&s", &label)) {
        out["label"] = label;
    }
    gboolean flag = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &flag)) {
        out["enabled"] = static_cast<bool>(flag);
    }
    if (g_variant_lookup(properties, "visible", "b", &flag)) {
        out["visible"] = static_cast<bool>(flag);
    }
    const char* type = nullptr;
    if (g_variant_lookup(properties, "type", "&s", &type)) {
        out["type"] = type;
    }
    out["children"] = nlohmann::json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each child is a variant wrapping an entry of the same (ia{sv}av) shape.
    while (g_variant_iter_next(&iter, "v", &child)) {
        out["children"].push_back(entry_json(child));
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return out;
}

// Neither the AboutToShow reply nor its error is looked at. GetLayout asks for entry 0, the root,
// with depth -1 for every level and an empty property list for all properties.
int layout(const char* file) {
    Item item;
    if (!find_item(file, item)) {
        return 1;
    }
    // A host announces that the menu is about to open before reading it.
    g_dbus_connection_call_sync(item.bus, item.name.c_str(), item.menu_path.c_str(),
                                "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        item.bus, item.name.c_str(), item.menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "tovimar-tray-host-stub: %s\n", error->message);
        return 1;
    }
    guint32 revision = 0;
    GVariant* root = nullptr;
    // The revision is read but not used.
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    std::printf("%s\n", entry_json(root).dump().c_str());
    g_variant_unref(root);
    g_variant_unref(reply);
    return 0;
}

// Sends Event with the entry id, "clicked", an int32 0 as data and a timestamp of 0; std::atoi
// turns an id that is not a number into 0, the root.
int click(const char* file, const char* id_text) {
    Item item;
    if (!find_item(file, item)) {
        return 1;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        item.bus, item.name.c_str(), item.menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", std::atoi(id_text), "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "tovimar-tray-host-stub: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each command needs exactly its own argument count; anything else prints the usage and exits
    // with status 2.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "watch" && argc == 3) {
        return watch(argv[2]);
    }
    if (command == "layout" && argc == 3) {
        return layout(argv[2]);
    }
    if (command == "click" && argc == 4) {
        return click(argv[2], argv[3]);
    }
    std::fprintf(stderr,
                 "usage: tovimar-tray-host-stub watch FILE | layout FILE | click FILE ID\n");
    return 2;
}
