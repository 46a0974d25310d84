// Small helpers over OpenSSL's connection and context objects: contexts, server names, trust.
#pragma once

#include <string>
#include <string_view>

#include "quillon/error_code.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

namespace quillon::aux::ssl {

using connection = ::ssl_st;
using context = ::ssl_ctx_st;
// OpenSSL's server-name callback: (connection, alert out, argument) -> 0 to go on, 2 for a fatal alert.
using server_name_callback_t = int (*)(connection*, int*, void*);

// Whether c currently uses ctx.
bool has_context(connection* c, context* ctx);
// Moves c to ctx, taking over its verify mode and callback (used while a server handshake reads
// the client's server name).
void set_context(connection* c, context* ctx);
// The server name indication the client sends.
void set_host_name(connection* c, std::string const& name, error_code& ec);
// Both null clears them.
void set_server_name_callback(context* ctx, server_name_callback_t cb, void* arg, error_code& ec);
// Makes ctx trust exactly the one PEM certificate; ctx is left as it was when none can be read.
void set_trust_certificate(context* ctx, std::string_view pem, error_code& ec);
// Whether the certificate is issued to exactly `name` or to "*": any of its DNS alternative names,
// or its last common name. Every name read is appended to `seen`, joined by " | n: ".
bool names_match(::x509_st const* cert, std::string_view name, std::string& seen);

} // namespace quillon::aux::ssl
