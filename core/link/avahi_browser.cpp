#include "core/link/avahi_browser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace tovimar {
namespace {

// Avahi names a service type without its domain ("_tovimar._tcp") and the domain apart ("local").
struct AvahiServiceType {
    std::string type;
    std::string domain;
};

// Splits a full DNS-SD type "_service._proto.domain." into Avahi's two parts.
std::optional<AvahiServiceType> split_service_type(std::string text) {
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    const auto first_dot = text.find('.');
    if (first_dot == std::string::npos) {
        return std::nullopt;
    }
    const auto second_dot = text.find('.', first_dot + 1);
    if (second_dot == std::string::npos || second_dot + 1 >= text.size()) {
        return std::nullopt;
    }
    return AvahiServiceType{text.substr(0, second_dot), text.substr(second_dot + 1)};
}

bool is_ipv6_link_local(const AvahiAddress& address) {
    return address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe &&
           (address.data.ipv6.address[1] & 0xc0) == 0x80;
}

// The address as text; a link-local IPv6 address only means something on its own link, so it keeps
// the interface it was seen on as its scope ("fe80::1%eth0").
std::string address_text(const AvahiAddress& address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string result = text;
    char name[IF_NAMESIZE] = {};
    if (is_ipv6_link_local(address) && interface >= 0 &&
        if_indextoname(static_cast<unsigned>(interface), name) != nullptr) {
        result += '%';
        result += name;
    }
    return result;
}

class AvahiBrowser final : public ServiceBrowser {
  public:
    AvahiBrowser() = default;
    AvahiBrowser(const AvahiBrowser&) = delete;
    AvahiBrowser& operator=(const AvahiBrowser&) = delete;

    ~AvahiBrowser() override {
        if (poll_ != nullptr) {
            // Stopping first means no callback runs while the client and its lookups are freed.
            avahi_threaded_poll_stop(poll_);
        }
        if (client_ != nullptr) {
            // Also frees the service browser and any resolver still waiting for its answer.
            avahi_client_free(client_);
        }
        if (poll_ != nullptr) {
            avahi_threaded_poll_free(poll_);
        }
    }

    Result<void, std::string> start(const std::string& full_type) {
        const auto type = split_service_type(full_type);
        if (!type) {
            return unexpected("not a DNS-SD service type: " + full_type);
        }
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) {
            return unexpected(avahi_error_text(AVAHI_ERR_NO_MEMORY));
        }
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client,
                                   this, &error);
        if (client_ == nullptr) {
            return unexpected(avahi_error_text(error));
        }
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             type->type.c_str(), type->domain.c_str(),
                                             AvahiLookupFlags(0), on_browse, this);
        if (browser_ == nullptr) {
            return unexpected(avahi_error_text(avahi_client_errno(client_)));
        }
        if (avahi_threaded_poll_start(poll_) < 0) {
            return unexpected(std::string("the mDNS event thread could not start"));
        }
        return {};
    }

    std::optional<ServiceAnswer> next_answer(
        std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [this] { return !answers_.empty() || closed_; });
        if (answers_.empty()) {
            return std::nullopt;
        }
        ServiceAnswer answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

  private:
    // Everything below runs on Avahi's poll thread.

    static void on_client(AvahiClient*, AvahiClientState state, void* self) {
        if (state == AVAHI_CLIENT_FAILURE) {
            static_cast<AvahiBrowser*>(self)->close();
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* self_pointer) {
        auto* self = static_cast<AvahiBrowser*>(self_pointer);
        if (event == AVAHI_BROWSER_FAILURE) {
            self->close();
            return;
        }
        if (event != AVAHI_BROWSER_NEW) {
            return;  // a removal does not take a receiver off the list; the rest is bookkeeping
        }
        // One resolver per address family, so that a receiver reachable over both is found with
        // both.
        for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
            avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain,
                                       family, AvahiLookupFlags(0), on_resolve, self);
        }
    }

    // A resolver answers once (found or failed) and is freed right there, so a long browse on a
    // busy network does not keep one lookup per announcement alive until the browse ends.
    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                           AvahiResolverEvent event, const char* name, const char* type,
                           const char* domain, const char*, const AvahiAddress* address,
                           uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* self_pointer) {
        if (event == AVAHI_RESOLVER_FOUND && name != nullptr && type != nullptr &&
            domain != nullptr) {
            auto* self = static_cast<AvahiBrowser*>(self_pointer);
            // Nothing may unwind into Avahi's C code: an answer that cannot be stored ends the
            // browse.
            try {
                self->record(interface, name, type, domain, address, port, txt);
            } catch (...) {
                self->close();
            }
        }
        avahi_service_resolver_free(resolver);
    }

    void record(AvahiIfIndex interface, const char* name, const char* type, const char* domain,
                const AvahiAddress* address, uint16_t port, AvahiStringList* txt) {
        std::string full_name = std::string(name) + '.' + type + '.' + domain + '.';
        ServiceAnswer& service = services_[full_name];
        service.instance_label = name;
        service.full_name = std::move(full_name);
        if (address != nullptr) {
            std::string text = address_text(*address, interface);
            if (std::find(service.addresses.begin(), service.addresses.end(), text) ==
                service.addresses.end()) {
                service.addresses.push_back(std::move(text));
            }
        }
        service.port = port;
        service.txt.clear();
        for (AvahiStringList* entry = txt; entry != nullptr;
             entry = avahi_string_list_get_next(entry)) {
            service.txt.emplace_back(
                reinterpret_cast<const char*>(avahi_string_list_get_text(entry)),
                avahi_string_list_get_size(entry));
        }
        push(service);
    }

    void push(ServiceAnswer answer) {
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
        }
        cv_.notify_all();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;

    // What each service has told so far, by full name (poll thread only): answers for the two
    // address families arrive apart and each hand-over carries both.
    std::map<std::string, ServiceAnswer> services_;

    std::mutex mutex_;  // guards answers_ and closed_, shared by the poll thread and the reader
    std::condition_variable cv_;
    std::deque<ServiceAnswer> answers_;
    bool closed_ = false;
};

}  // namespace

// Avahi's own "Daemon not running" names no daemon. A client finds none both when the system bus is
// not there and when the bus has no avahi-daemon on it.
std::string avahi_error_text(int avahi_error) {
    if (avahi_error == AVAHI_ERR_NO_DAEMON) {
        return "the mDNS service (avahi-daemon) is not running";
    }
    return avahi_strerror(avahi_error);
}

Result<std::unique_ptr<ServiceBrowser>, std::string> start_avahi_browser(const std::string& type) {
    auto browser = std::make_unique<AvahiBrowser>();
    if (auto started = browser->start(type); !started) {
        return unexpected(started.error());
    }
    return std::unique_ptr<ServiceBrowser>(std::move(browser));
}

}  // namespace tovimar
