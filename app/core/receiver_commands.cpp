/*
 * Turns link-layer results into the JSON the page reads. discover browses through the engine's
 * browse function and passes the receivers it finds to receiver_infos, which filters, sorts and
 * flattens them. list_paired and forget_receiver each load the known-receiver store from the
 * app-data folder, and both fail with that folder's own error text when the folder is unavailable.
 * Link failures reach the page as command_error with link_error_message's text.
 */
#include "app/core/receiver_commands.hpp"

#include <algorithm>
#include <optional>

#include "core/link/known_receivers.hpp"
#include "core/link/link_error.hpp"
#include "core/link/receiver_address.hpp"

namespace tovimar::app {

namespace {

// The address to list a receiver under, in its usual text form (compressed for IPv6, with the
// interface of a link-local one); text that is no address stays as is.
std::string listed_address(const std::vector<std::string>& addresses) {
    // When no address is preferred, the empty string still goes to the parser; if that gives no
    // address, the listed "ip" is the empty text.
    const std::string text = preferred_receiver_address(addresses).value_or(std::string());
    const auto address = parse_receiver_address(text);
    return address ? address->to_string() : text;
}

std::string pair_word(PairMode mode) {
    switch (mode) {
        case PairMode::Ask:
            return "ask";
        case PairMode::Pin:
            return "pin";
        case PairMode::Open:
        // Any value other than the three named modes is listed as "open", the same word as Open
        // itself.
        default:
            return "open";
    }
}

// An absent model or app version becomes JSON null, so every entry carries both keys.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json receiver_infos(const std::vector<DiscoveredReceiver>& receivers) {
    // Pointers are sorted instead of the entries, so the caller's vector stays as it is and no
    // receiver is copied.
    std::vector<const DiscoveredReceiver*> listed;
    for (const DiscoveredReceiver& receiver : receivers) {
        if (!receiver.addresses.empty()) {
            listed.push_back(&receiver);
        }
    }
    // Stable, so two receivers that share a name keep the order browse reported. std::string's
    // operator< compares bytes, so "Zeta" sorts before "alpha".
    std::stable_sort(listed.begin(), listed.end(),
                     [](const DiscoveredReceiver* a, const DiscoveredReceiver* b) {
                         return a->name < b->name;  // byte order
                     });
    Json list = Json::array();
    for (const DiscoveredReceiver* receiver : listed) {
        Json info = Json::object();
        info["id"] = receiver->id;
        info["name"] = receiver->name;
        info["ip"] = listed_address(receiver->addresses);
        info["port"] = receiver->port;
        info["pair"] = pair_word(receiver->pair);
        info["password"] = receiver->password_required;
        info["model"] = optional_text(receiver->model);
        info["app_version"] = optional_text(receiver->app);
        list.push_back(std::move(info));
    }
    return list;
}

CommandAnswer discover(AppContext& app) {
    // An engine without a browse function answers with an empty list, not an error.
    if (!app.engine.browse) {
        return Json::array();
    }
    LinkResult<std::vector<DiscoveredReceiver>> found = app.engine.browse(app.engine.browse_time);
    if (!found) {
        return command_error(link_error_message(found.error()));
    }
    return receiver_infos(*found);
}

CommandAnswer list_paired(AppContext& app) {
    if (!app.folders.app_data) {
        return command_error(app.folders.app_data.error());
    }
    Json list = Json::array();
    for (const PairedReceiver& paired :
         list_known_receivers(load_known_receivers(*app.folders.app_data))) {
        Json item = Json::object();
        item["id"] = paired.id;
        item["name"] = paired.name;
        item["seen"] = paired.seen;
        list.push_back(std::move(item));
    }
    return list;
}

CommandAnswer forget_receiver(AppContext& app, const std::string& id) {
    if (!app.folders.app_data) {
        return command_error(app.folders.app_data.error());
    }
    KnownReceivers store = load_known_receivers(*app.folders.app_data);
    LinkResult<void> saved = forget_known_receiver(store, id);
    // On failure, the page gets the link error's text and no log line is written.
    if (!saved) {
        return command_error(link_error_message(saved.error()));
    }
    log_line(app, "forgot receiver " + id);
    // Success answers JSON null rather than an object.
    return Json(nullptr);
}

}  // namespace tovimar::app
