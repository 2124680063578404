#pragma once

// Fixed values of the mail provider's installed-application OAuth registration, from its published
// documentation. They are compiled in; nothing at run time can change them.

#include <string_view>

namespace tolva::gmail {

// Every installed-application client identifier ends with this domain suffix (27 characters).
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";
// The authorization endpoint in its current form (44 characters) and its older form without "/v2" (41).
inline constexpr std::string_view kAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kAuthorizationEndpointV1 = "https://accounts.google.com/o/oauth2/auth";
// The token endpoint (35 characters) and the certificate endpoint (42 characters).
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kCertificateEndpoint = "https://www.googleapis.com/oauth2/v1/certs";
// The REST base of the mail API for the signed-in user.
inline constexpr std::string_view kGmailApiBase = "https://gmail.googleapis.com/gmail/v1/users/me";
// The read-only and the send scope, each alone.
inline constexpr std::string_view kGmailReadScope = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr std::string_view kGmailSendScope = "https://www.googleapis.com/auth/gmail.send";
// The two scopes every connection asks for, read-only then send, joined by one space (89 bytes).
inline constexpr std::string_view kGmailScopePair =
    "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/gmail.send";

static_assert(kClientIdSuffix.size() == 27);
static_assert(kAuthorizationEndpoint.size() == 44 && kAuthorizationEndpointV1.size() == 41);
static_assert(kTokenEndpoint.size() == 35 && kCertificateEndpoint.size() == 42);
static_assert(kGmailScopePair.size() == 89);
static_assert(kGmailScopePair.substr(0, kGmailReadScope.size()) == kGmailReadScope &&
              kGmailScopePair.substr(kGmailReadScope.size() + 1) == kGmailSendScope);

}  // namespace tolva::gmail
