/*
 * Turns a LinkError into the text the user and the log see, and wraps an I/O error_code as a
 * Network error. The text comes from visiting the variant with one lambda per alternative.
 */
#include "core/link/link_error.hpp"

namespace tovimar {
namespace {

// Overloaded inherits the call operator of each lambda, so std::visit calls the one whose
// parameter matches the alternative held.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
// Lets Overloaded{...} deduce its Handlers from the lambdas it is given.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

std::string link_error_message(const LinkError& error) {
    return std::visit(
        Overloaded{
            [](const LinkError::Refused& e) { return "the receiver refused: " + e.reason; },
            [](const LinkError::PairingFailed& e) { return "pairing failed: " + e.reason; },
            [](const LinkError::CodeRequired&) {
                // The variants without a payload wrap their literal in std::string, so every
                // lambda returns the same type, as std::visit requires.
                return std::string("the receiver needs a pairing code");
            },
            [](const LinkError::ReceiverChanged&) {
                return std::string("this is not the receiver paired before (its key changed)");
            },
            [](const LinkError::Protocol& e) { return "protocol error: " + e.text; },
            [](const LinkError::Network& e) { return "network error: " + e.text; },
        },
        error.variant());
}

LinkError network_error_from_io(const std::error_code& error) {
    return LinkError::Network{error.message()};
}

}  // namespace tovimar
