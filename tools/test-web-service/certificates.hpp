// A certificate authority and a server certificate for 127.0.0.1, made fresh for each run of the
// web service double, so that curl trusts the double through CURL_CA_BUNDLE and nothing else.
#pragma once

#include <string>

namespace tovimar::test_web_service {

struct ServerCertificates {
    std::string ca_pem;           // the authority's certificate
    std::string certificate_pem;  // the server's certificate, signed by the authority
    std::string key_pem;          // the server's private key
};

// Makes both certificates with new P-256 keys; valid from an hour ago for two days.
ServerCertificates make_server_certificates();

}  // namespace tovimar::test_web_service
