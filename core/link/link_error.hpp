// LinkError: the one failure value of the whole link to a receiver.
//
// The frame reader, the connection and handshake, the identity and TLS client, the paired-receiver
// store and discovery all report their failures as a LinkError. The cast engine turns it into a
// cast error (the receiver's own word of a refusal becomes the cast error's kind) and the receiver
// commands show its text to the user, so the display texts below are part of the product and must
// not change.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/common/result.hpp"

namespace tovimar {

class LinkError {
  public:
    // The receiver turned us away ("reject"); the reason is its own word, possibly empty.
    struct Refused {
        std::string reason;
        bool operator==(const Refused&) const = default;
    };
    // The receiver did not accept the pairing code ("pair_result" without "ok" true).
    struct PairingFailed {
        std::string reason;
        bool operator==(const PairingFailed&) const = default;
    };
    // The receiver asked for a pairing code and the user gave none.
    struct CodeRequired {
        bool operator==(const CodeRequired&) const = default;
    };
    // The receiver presented a key other than the one pinned when it was paired.
    struct ReceiverChanged {
        bool operator==(const ReceiverChanged&) const = default;
    };
    // The receiver broke the protocol, or our own TLS setup could not be made.
    struct Protocol {
        std::string text;
        bool operator==(const Protocol&) const = default;
    };
    // Anything the network or the file system said, in the operating system's own words.
    struct Network {
        std::string text;
        bool operator==(const Network&) const = default;
    };

    // The variants in their fixed order (0 Refused ... 5 Network).
    using Variant =
        std::variant<Refused, PairingFailed, CodeRequired, ReceiverChanged, Protocol, Network>;

    LinkError() = default;
    template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
    LinkError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }
    // Which of the six variants this is, 0 to 5 in the order above.
    std::size_t index() const { return variant_.index(); }

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(variant_);
    }
    // The variant's payload, or nullptr when this error is another variant.
    template <class V>
    const V* as() const {
        return std::get_if<V>(&variant_);
    }

    bool operator==(const LinkError&) const = default;

  private:
    Variant variant_;
};

// Every fallible link operation returns this.
template <class T>
using LinkResult = Result<T, LinkError>;

// The display text of an error, as the user and the log see it, for example
// "the receiver refused: busy" or "network error: Connection refused".
std::string link_error_message(const LinkError& error);

// An I/O failure as a LinkError::Network carrying the operating system's own text for it.
// (asio::error_code is std::error_code, so socket, TLS and file errors all come through here.)
LinkError network_error_from_io(const std::error_code& error);

}  // namespace tovimar
