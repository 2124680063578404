#pragma once

// The setup thread: a small, strict HTTP/1.1 server on the setup's loopback listener that accepts exactly
// one well-formed GET of "/" carrying the setup's state token, answers the browser with a short page, and
// then records the owner's refusal or completes the connection. Everything else that reaches the port is
// refused with a 400 page and the wait goes on, within the setup's deadline and 64 connections.
//
// One connection is served at a time. The wait polls every 20 ms, reads in pieces of 1,024 bytes, gives a
// request head at most 1 s and a reply a 250 ms write time-out; the owner's Cancel ends it within about
// 20 ms, also in the middle of a read.

#include <cstdint>
#include <memory>
#include <string_view>

#include "src/gmail/connection.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kReturnRefusedBody =
    "This account return could not be accepted. Use the Google sign-in opened by Tolva.";
inline constexpr std::string_view kReturnDeclinedBody = "Google account setup canceled. Return to Tolva.";
inline constexpr std::string_view kReturnReceivedBody = "Google account setup received. Return to Tolva.";

inline constexpr std::string_view kSetupExpired = "Account setup expired. Connect again when you are ready.";
inline constexpr std::string_view kSetupExpiredAtCode = "Account setup expired. Connect again when ready.";
inline constexpr std::string_view kSetupAuthorityChanged = "Gmail setup authority changed. Start again when ready.";
inline constexpr std::string_view kReturnPathClosed = "The private account return path closed. Try connecting again.";
inline constexpr std::string_view kReturnNotAccepted = "Account setup could not be accepted. Try connecting again.";
inline constexpr std::string_view kAccessDeclined =
    "Google account access was declined. You can connect again when you choose.";
inline constexpr std::string_view kSetupChecking = "Checking your Google account and saving the connection\u2026";
inline constexpr std::string_view kSetupClosed = "Gmail setup closed before completion. Start again when ready.";

inline constexpr std::size_t kMaxReturnConnections = 64;

// How one request to the listener reads.
struct ReturnVerdict {
  enum class Kind { Refused, Declined, Code };
  Kind kind = Kind::Refused;
  SecretText code;
};

// The rules of an accepted return, for the request bytes up to and including the blank line.
ReturnVerdict judge_return_request(std::string_view request, std::uint16_t port, std::string_view state_token);

// `write_return_reply`: the plain-text page with its fixed headers; write errors are ignored.
void write_return_reply(int connection, int status, std::string_view body);

// `receive_oauth_return`: the wait. Closes the listener when it returns.
void receive_oauth_return(SetupContext& context);

// `run_gmail_setup_thread`: the wait, then the final settle of a setup that is still active.
void run_gmail_setup_thread(std::shared_ptr<SetupContext> context);

}  // namespace tolva::gmail
