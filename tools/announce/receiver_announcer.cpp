/*
 * Publishes one receiver as a DNS-SD service through Avahi and blocks until the daemon reports the
 * service established or reports a failure. ReceiverAnnouncer::start builds an
 * AvahiReceiverAnnouncer and calls its start, which creates the threaded poll and client, starts
 * the poll thread and then waits on a condition variable. Once the client is running, its callback
 * publishes the service. The group callback and fail record the outcome under the mutex and wake
 * the waiting thread. announcement_txt supplies the TXT strings that publish hands to Avahi.
 */
#include "tools/announce/receiver_announcer.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tovimar {
namespace {

// Avahi's spelling of the receivers' service type "_tovimar._tcp.local." (the domain is the
// default).
constexpr const char* kAvahiServiceType = "_tovimar._tcp";

class AvahiReceiverAnnouncer final : public ReceiverAnnouncer {
  public:
    explicit AvahiReceiverAnnouncer(ReceiverAnnouncement receiver)
        : receiver_(std::move(receiver)) {}
    AvahiReceiverAnnouncer(const AvahiReceiverAnnouncer&) = delete;
    AvahiReceiverAnnouncer& operator=(const AvahiReceiverAnnouncer&) = delete;

    // The poll thread is stopped first so that no callback can run against this object while the
    // client and the poll are being freed. The client is freed before the poll it was created on.
    ~AvahiReceiverAnnouncer() override {
        if (poll_ != nullptr) {
            avahi_threaded_poll_stop(poll_);
        }
        if (client_ != nullptr) {
            avahi_client_free(client_);  // withdraws the entry group with it
        }
        if (poll_ != nullptr) {
            avahi_threaded_poll_free(poll_);
        }
    }

    // Any failure returns early with whatever was already created still held; the destructor frees
    // it.
    Result<void, std::string> start(std::chrono::milliseconds timeout) {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) {
            return unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
        }
        int error = 0;
        // The client callback may run inside avahi_client_new already, and then on the poll thread.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client,
                                   this, &error);
        if (client_ == nullptr) {
            return unexpected(std::string(avahi_strerror(error)));
        }
        if (avahi_threaded_poll_start(poll_) < 0) {
            return unexpected(std::string("the mDNS event thread could not start"));
        }
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before the wait begins, so an outcome recorded
        // inside avahi_client_new, or before this thread locked, is not missed. The result is
        // false only when neither flag is set by the timeout.
        if (!cv_.wait_for(lock, timeout, [this] { return established_ || failure_; })) {
            return unexpected(std::string("the daemon did not confirm the announcement in time"));
        }
        // When both flags are set, the failure is what gets reported.
        if (failure_) {
            return unexpected(*failure_);
        }
        return {};
    }

  private:
    // Everything below runs on Avahi's poll thread (or inside avahi_client_new, before it starts).

    static void on_client(AvahiClient* client, AvahiClientState state, void* self_pointer) {
        auto* self = static_cast<AvahiReceiverAnnouncer*>(self_pointer);
        // Checking group_ means the service is published only once, even if the client reports the
        // running state again.
        if (state == AVAHI_CLIENT_S_RUNNING && self->group_ == nullptr) {
            // Nothing may unwind into Avahi's C code.
            try {
                self->publish(client);
            } catch (...) {
                self->fail("the announcement could not be prepared");
            }
        } else if (state == AVAHI_CLIENT_FAILURE) {
            self->fail(avahi_strerror(avahi_client_errno(client)));
        }
    }

    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* self_pointer) {
        auto* self = static_cast<AvahiReceiverAnnouncer*>(self_pointer);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            std::lock_guard lock(self->mutex_);
            self->established_ = true;
            self->cv_.notify_all();
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            self->fail("the service name \"" + self->receiver_.instance_label +
                       "\" is already taken on the network");
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            self->fail("the announcement failed");
        }
    }

    void publish(AvahiClient* client) {
        group_ = avahi_entry_group_new(client, on_group, this);
        if (group_ == nullptr) {
            fail(avahi_strerror(avahi_client_errno(client)));
            return;
        }
        // Added in record order; Avahi puts them on the wire in the order they were added.
        AvahiStringList* txt = nullptr;
        for (const std::string& entry : announcement_txt(receiver_)) {
            // The byte-and-length form passes values containing blanks or control characters
            // through unchanged.
            txt = avahi_string_list_add_arbitrary(
                txt, reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
        }
        int result = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            receiver_.instance_label.c_str(), kAvahiServiceType, nullptr, nullptr, receiver_.port,
            txt);
        // The list is freed whether or not the add succeeded.
        avahi_string_list_free(txt);
        if (result == AVAHI_OK) {
            result = avahi_entry_group_commit(group_);
        }
        // A name collision from either the add or the commit gets the same text as the group's
        // collision state.
        if (result == AVAHI_ERR_COLLISION) {
            fail("the service name \"" + receiver_.instance_label +
                 "\" is already taken on the network");
        } else if (result != AVAHI_OK) {
            fail(avahi_strerror(result));
        }
    }

    // Only the first failure text is kept, though every call still wakes the waiter. For example,
    // if a commit error is followed by the group's failure state, start reports the commit error.
    void fail(std::string text) {
        std::lock_guard lock(mutex_);
        if (!failure_) {
            failure_ = std::move(text);
        }
        cv_.notify_all();
    }

    // Read on the poll thread for the instance label, the port and the TXT strings.
    const ReceiverAnnouncement receiver_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;  // poll thread only

    std::mutex mutex_;  // guards established_ and failure_
    std::condition_variable cv_;
    bool established_ = false;
    std::optional<std::string> failure_;
};

}  // namespace

// A key that holds an empty string is still emitted; for example, pw = "" gives "pw=". Only keys
// that are nullopt are skipped, so setting just id "tv-1" and app "2.4.1" yields {"id=tv-1",
// "app=2.4.1"}.
std::vector<std::string> announcement_txt(const ReceiverAnnouncement& receiver) {
    std::vector<std::string> strings;
    const std::pair<const char*, const std::optional<std::string>*> keys[] = {
        {"id", &receiver.id}, {"name", &receiver.name},   {"pair", &receiver.pair},
        {"pw", &receiver.pw}, {"model", &receiver.model}, {"app", &receiver.app},
    };
    for (const auto& [key, value] : keys) {
        if (value->has_value()) {
            strings.push_back(std::string(key) + '=' + **value);
        }
    }
    return strings;
}

Result<std::unique_ptr<ReceiverAnnouncer>, std::string> ReceiverAnnouncer::start(
    const ReceiverAnnouncement& receiver, const AnnounceOptions& options) {
    auto announcer = std::make_unique<AvahiReceiverAnnouncer>(receiver);
    // On failure the announcer goes out of scope here, and its destructor tears down whatever
    // Avahi objects were already made.
    if (auto started = announcer->start(options.establish_timeout); !started) {
        return unexpected(started.error());
    }
    return std::unique_ptr<ReceiverAnnouncer>(std::move(announcer));
}

}  // namespace tovimar
