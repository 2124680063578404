/*
 * Drives a Gmail account setup from start to end state: building and checking the authorization
 * URL, starting the setup, answering the browser's return on a loopback port, and saving the
 * account with its credential. Most tests call start(), which pulls state, challenge and port out
 * of the URL that was opened, and then play the browser with raw bytes sent to that port. The
 * outcome is read from the pending setup in GmailWorld, which a background thread updates, so
 * tests wait with ends_as before looking at accounts or the keyring. Clocks are replaced where
 * deadlines matter, and the last test runs a scripted browser instead.
 */
#include "src/gmail/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "src/gmail/completion.hpp"
#include "src/gmail/dispatch.hpp"
#include "src/gmail/random_token.hpp"
#include "src/gmail/return_listener.hpp"
#include "tests/gmail/gmail_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using base::Json;
using testing::exchange_bytes;
using testing::GmailWorld;
using testing::url_parameters;
using tolva::testing::eventually;

// Replies are compared byte for byte, so header order and spacing count too. Content-Length is the
// size of the last string, 82 bytes; a new wording needs a new length.
const std::string kRefused =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 82\r\n"
    "Connection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n\r\n"
    "This account return could not be accepted. Use the Google sign-in opened by Tolva.";
// A declined consent is a well-formed return, so it is answered with 200 and not with the 400
// above. The body is 47 bytes.
const std::string kDeclinedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 47\r\n"
    "Connection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n\r\n"
    "Google account setup canceled. Return to Tolva.";
// Body alone, because the tests match it against the end of a reply or of the browser log.
const std::string kReceivedBody = "Google account setup received. Return to Tolva.";

// A started setup as the browser sees it.
struct Started {
  std::string flow_id;
  std::uint16_t port = 0;
  std::string state;
  std::string challenge;
  std::string redirect;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Failures are noted with EXPECT because ASSERT cannot be used in a function that returns a value.
// When the start was refused or no URL was opened, the result is an empty Started with port 0.
Started start(GmailWorld& w, const std::string& address = "owner@gmail.com") {
  auto answer = start_gmail_connection(w.gmail, address, "Home", "PERSONAL", w.gate);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  Started s;
  if (!answer || w.opened_urls().empty()) return s;
  s.flow_id = (*answer)["flow"]["id"].get<std::string>();
  auto params = url_parameters(w.opened_urls().back());
  s.state = params["state"];
  s.challenge = params["code_challenge"];
  s.redirect = params["redirect_uri"];
  s.port = static_cast<std::uint16_t>(std::stoi(s.redirect.substr(std::string("http://127.0.0.1:").size())));
  return s;
}

// `headers` must bring its own line ends; the final "\r\n" here is the blank line that closes the
// head. An empty string gives a request with no headers at all.
std::string get(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

std::string setup_state(GmailWorld& w) {
  auto pending = w.pending();
  return pending ? pending->state : "";
}

// The state alone is not enough: the thread may still be running, with its port open, when the
// state is set. Waiting for the thread count to reach zero lets a test check the port and the
// stored data without a race.
bool ends_as(GmailWorld& w, const std::string& state) {
  return eventually([&] { return setup_state(w) == state && w.gmail->setup_threads.load() == 0; });
}

TEST(AuthorizationUrl, CarriesTheTenParametersInOrderAndPassesItsOwnCheck) {
  const std::string verifier = random_token();
  auto url = authorization_url(testing::kClientId, 49152, "state-1", verifier, "owner@gmail.com");
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id="));
  auto pairs = form_pairs(url->substr(url->find('?') + 1));
  ASSERT_TRUE(pairs);
  // Compared after decoding, hence the plain space in the scope and the slashes in the redirect. A
  // vector of pairs makes the order part of the check, and no extra parameter can slip in.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"client_id", testing::kClientId},
      {"redirect_uri", "http://127.0.0.1:49152/"},
      {"response_type", "code"},
      {"scope", "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/gmail.send"},
      {"code_challenge", tolva::testing::FakeMail::challenge_of(verifier)},
      {"code_challenge_method", "S256"},
      {"state", "state-1"},
      {"access_type", "offline"},
      {"prompt", "consent select_account"},
      {"login_hint", "owner@gmail.com"}};
  EXPECT_EQ(*pairs, want);
  EXPECT_TRUE(check_authorization_url(*url));

  struct Refused {
    const char* name;
    std::uint16_t port;
    std::string state;
    std::string verifier;
  };
  // Each row spoils one argument. The verifier with a slash is 42 + 1 = 43 characters, the
  // shortest length PKCE allows, so the slash is the reason for the refusal and not the length.
  const Refused kRefusedCases[] = {
      {"port 0", 0, "s", verifier},
      {"verifier of 42", 1, "s", verifier.substr(0, 42)},
      {"verifier with a slash", 1, "s", verifier.substr(0, 42) + "/"},
      {"empty state", 1, "", verifier},
      {"state of 129", 1, std::string(129, 's'), verifier},
  };
  for (const auto& c : kRefusedCases) {
    SCOPED_TRACE(c.name);
    auto refused = authorization_url(testing::kClientId, c.port, c.state, c.verifier, "owner@gmail.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSetupNotPrepared);
  }
}

TEST(AuthorizationUrl, TheCheckRefusesEveryOtherShape) {
  auto good = authorization_url(testing::kClientId, 49152, "state-1", random_token(), "owner@gmail.com");
  ASSERT_TRUE(good);
  // Swaps the first match only. The EXPECT catches a pattern that no longer occurs, which would
  // otherwise hand back the good URL unchanged.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string url = *good;
    const auto at = url.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? url : url.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string url;
  };
  const Case kCases[] = {
      {"an eleventh parameter", *good + "&hd=example.com"},
      {"state twice", *good + "&state=state-1"},
      {"a port on the endpoint", replaced("accounts.google.com/", "accounts.google.com:443/")},
      {"plain http", replaced("https://", "http://")},
      {"another host", replaced("accounts.google.com", "accounts.example.com")},
      {"the older path", replaced("/o/oauth2/v2/auth", "/o/oauth2/auth")},
      {"a fragment", *good + "#x"},
      {"prompt of only consent", replaced("prompt=consent%20select_account", "prompt=consent")},
      {"redirect path not /", replaced("49152%2F", "49152%2Fx")},
      {"redirect port 0", replaced("127.0.0.1%3A49152", "127.0.0.1%3A0")},
      {"redirect by name", replaced("127.0.0.1%3A49152", "localhost%3A49152")},
      {"client id of another domain", replaced(".apps.googleusercontent.com", ".apps.example.com")},
      {"scope of reading only", replaced("gmail.readonly%20https", "gmail.readonly%20")},
      {"login hint not an address", replaced("login_hint=owner%40gmail.com", "login_hint=owner")},
      {"response type token", replaced("response_type=code", "response_type=token")},
      {"a control character", *good + "\x01"},
      {"too long", *good + std::string(8192, 'a')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_authorization_url(c.url);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kSetupNotOpened);
  }
}

TEST(StartConnection, ChecksNameAndCategoryBeforeAnythingElse) {
  GmailWorld w;
  struct Case {
    const char* name;
    std::string account_name;
    std::string category;
    bool accepted;
  };
  // The first row is 2 + 100 + 1 bytes long and is trimmed to 100. It must stay first: its setup
  // is still active when the other rows run, and they get the name and category error instead of
  // the one about an unfinished setup, which proves the order of the checks. "\xc2\x85" is U+0085
  // in UTF-8, a control character that a check of single ASCII bytes would miss.
  const Case kCases[] = {
      {"100 bytes after trimming", "  " + std::string(100, 'n') + "\t", "WORK", true},
      {"101 bytes", std::string(101, 'n'), "WORK", false},
      {"empty", "", "WORK", false},
      {"only spaces", "   ", "WORK", false},
      {"a tab inside", "Ho\tme", "WORK", false},
      {"U+0085 inside", "Ho\xc2\x85me", "WORK", false},
      {"category in lower case", "Home", "work", false},
      {"category with a space", "Home", "WORK ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = start_gmail_connection(w.gmail, "owner@gmail.com", c.account_name, c.category, w.gate);
    if (c.accepted) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["flow"]["state"], "WAITING");
      EXPECT_EQ((*answer)["flow"]["expires_in_seconds"], 300u);
      EXPECT_EQ((*answer)["flow"]["message"], std::string(kSetupWaitingMessage));
      EXPECT_EQ((*answer)["flow"]["id"].get<std::string>().size(), 43u);
      ASSERT_EQ(w.opened_urls().size(), 1u);
      EXPECT_TRUE(check_authorization_url(w.opened_urls()[0]));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "Choose an account name and category.");
    }
  }
  // Still the one URL from the accepted row: a refused start opens no browser.
  EXPECT_EQ(w.opened_urls().size(), 1u);
}

TEST(StartConnection, OneActiveSetupAtATimeAndTwentyAccountsAtMost) {
  GmailWorld w;
  const auto first = start(w, "owner@gmail.com");
  auto second = start_gmail_connection(w.gmail, "other@gmail.com", "Home", "WORK", w.gate);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Finish or cancel the current Gmail setup first.");
  // The refused start must leave the running setup in place.
  EXPECT_EQ(w.pending()->flow_id, first.flow_id);

  // Once it ended, a new start replaces it.
  ASSERT_TRUE(dispatch_gmail_request(w.gmail, "main", Json{{"action", "cancel"}, {"flow_id", first.flow_id}}, true,
                                     w.gate));
  // A setup that has ended still sits in pending, but it no longer blocks a new one. From here on,
  // a refusal is about the number of accounts.
  ASSERT_TRUE(ends_as(w, "CANCELLED"));
  for (int i = 0; i < 20; ++i) w.save_account("saved" + std::to_string(i) + "@gmail.com", "1//r" + std::to_string(i));
  auto twenty_first = start_gmail_connection(w.gmail, "new@gmail.com", "Home", "WORK", w.gate);
  ASSERT_FALSE(twenty_first);
  EXPECT_EQ(twenty_first.error(), "You can connect up to twenty Gmail accounts on this computer.");
  // saved7 is already among the twenty, so connecting it again adds no account and the limit does
  // not apply.
  auto again = start_gmail_connection(w.gmail, "saved7@gmail.com", "Home", "WORK", w.gate);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(w.pending()->address, "saved7@gmail.com");
  EXPECT_EQ(w.pending()->state, "WAITING");
}

TEST(StartConnection, ASetupWhoseThreadCannotStartEndsFailedAndClosesItsPort) {
  // Returning false without running the function stands for a thread that could not be created.
  // The start itself still answers, and the failure shows in the state of the flow it returns.
  GmailWorld w({.start_thread = [](std::function<void()>) { return false; }});
  auto answer = start_gmail_connection(w.gmail, "owner@gmail.com", "Home", "PERSONAL", w.gate);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["flow"]["state"], "FAILED");
  EXPECT_EQ((*answer)["flow"]["message"], "Gmail setup closed before completion. Start again when ready.");
  auto params = url_parameters(w.opened_urls().at(0));
  const auto port = std::stoi(params["redirect_uri"].substr(17));
  EXPECT_EQ(exchange_bytes(static_cast<std::uint16_t>(port), "GET / HTTP/1.1\r\n\r\n"), "<connect failed>");
}

TEST(ReturnListener, EveryMalformedReturnGetsTheExact400AndTheWaitGoesOn) {
  GmailWorld w;
  const auto s = start(w);
  const std::string host = "Host: " + s.host() + "\r\n";
  // A complete, acceptable request target. Most rows below take it and break one thing, so the
  // refusal can be traced to that one thing.
  const std::string q = "/?state=" + s.state + "&code=4%2Fcode";
  std::string wrong_state = s.state;
  // An 'A' becomes 'B' and anything else becomes 'A', so the state surely differs while its length
  // stays the same.
  wrong_state[0] = wrong_state[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Two rows depend on exact sizes. The NUL row passes the length 8 because a plain C string would
  // end at the NUL and send just "X: a". The oversized row fills up to 8,193 bytes: the good
  // request, plus 5 bytes for "X: " and its line end, plus as many 'a' as are missing.
  const Case kCases[] = {
      {"POST", "POST " + q + " HTTP/1.1\r\n" + host + "\r\n"},
      {"HTTP/1.0", "GET " + q + " HTTP/1.0\r\n" + host + "\r\n"},
      {"two spaces after GET", "GET  " + q + " HTTP/1.1\r\n" + host + "\r\n"},
      {"another path", get("/callback?state=" + s.state + "&code=c", host)},
      {"no query", get("/", host)},
      {"a # in the query", get(q + "#frag", host)},
      {"a body after the blank line", get(q, host) + "x"},
      {"loopback host by name", get(q, "Host: localhost:" + std::to_string(s.port) + "\r\n")},
      {"foreign host", get(q, "Host: accounts.google.com\r\n")},
      {"host without the port", get(q, "Host: 127.0.0.1\r\n")},
      {"no host", get(q, "Accept: */*\r\n")},
      {"a second host", get(q, host + host)},
      {"content length 5", get(q, host + "Content-Length: 5\r\n")},
      {"transfer encoding", get(q, host + "Transfer-Encoding: chunked\r\n")},
      {"a header line without a colon", get(q, host + "Broken\r\n")},
      {"a key outside the nine", get(q + "&foo=1", host)},
      {"an allowed key twice", get(q + "&scope=a&scope=b", host)},
      {"code and error", get(q + "&error=access_denied", host)},
      {"another error", get("/?state=" + s.state + "&error=server_error", host)},
      {"wrong state of the right length", get("/?state=" + wrong_state + "&code=c", host)},
      {"right state with one more character", get("/?state=" + s.state + "x&code=c", host)},
      {"no state", get("/?code=c", host)},
      {"a foreign issuer", get(q + "&iss=https%3A%2F%2Fevil.example", host)},
      {"a code with a space", get("/?state=" + s.state + "&code=a+b", host)},
      {"an empty code", get("/?state=" + s.state + "&code=", host)},
      {"a control character in a value", get(q + "&hd=%01", host)},
      {"a broken escape", get(q + "&hd=%zz", host)},
      {"a NUL byte", get(q, host + std::string("X: a\0b\r\n", 8))},
      {"a head of 8,193 bytes", get(q, host + "X: " + std::string(8193 - get(q, host).size() - 5, 'a') + "\r\n")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All rows go to the same setup. Checking the state after each one shows that a bad return
    // neither ends the wait nor uses up the state value.
    EXPECT_EQ(exchange_bytes(s.port, c.bytes), kRefused);
    EXPECT_EQ(setup_state(w), "WAITING");
  }
  // The right issuer passes, and the owner's refusal ends the setup DENIED.
  EXPECT_EQ(exchange_bytes(s.port, get("/?state=" + s.state + "&error=access_denied&iss=https%3A%2F%2Faccounts.google.com",
                                       host)),
            kDeclinedReply);
  ASSERT_TRUE(ends_as(w, "DENIED"));
  EXPECT_EQ(w.pending()->message, "Google account access was declined. You can connect again when you choose.");
  // This is the return that would have been accepted earlier, so the failure to connect is due to
  // the closed port alone.
  EXPECT_EQ(exchange_bytes(s.port, get(q, host)), "<connect failed>") << "the listener stays open after the end";
}

TEST(ReturnListener, AnInjectedClockPastTheDeadlineExpiresTheSetup) {
  auto clock = std::make_shared<base::FakeClock>();
  GmailWorld w({.clock = clock});
  const auto s = start(w);
  // One second short of the 300 the setup is given. The exchange that follows shows the port is
  // still served and that a refusal at this point does not end the setup.
  clock->advance(std::chrono::seconds(299));
  EXPECT_EQ(exchange_bytes(s.port, get("/?state=x", "")), kRefused);
  EXPECT_EQ(setup_state(w), "WAITING");
  // Reaches exactly 300 seconds, which already counts as expired. Nothing connects after this
  // step, so the listener has to notice the new time while it waits.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(ends_as(w, "EXPIRED"));
  EXPECT_EQ(w.pending()->message, "Account setup expired. Connect again when you are ready.");
}

// Connections waiting to be accepted on the loopback listener at `port`: the receive queue that
// /proc/net/tcp shows for a listening socket is its accept queue. Nothing when no such listener is found.
std::optional<unsigned long> accept_queue(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Drops the heading line of the table.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // "0A" is the kernel's code for a listening socket. The port is the last four hex digits of
    // the local address: 49152 reads as C000. Sockets of accepted connections share that port,
    // which is why the state is tested too.
    if (state != "0A" || local.size() < 5 || std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) continue;
    // The field is "send:receive" in hex, so "00000000:00000001" gives 1 connection waiting.
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  // Kept apart from 0, so that a caller waiting for an empty queue is not satisfied by a listener
  // that was not found.
  return std::nullopt;
}

TEST(ReturnListener, TheOwnersCancelEndsTheWaitEvenInTheMiddleOfARead) {
  // Time stands still, so the head's own time limit never ends the read: only the cancel can.
  GmailWorld w({.clock = std::make_shared<base::FakeClock>()});
  const auto s = start(w);
  // A client that sends half a head and then nothing, holding its connection open, keeps the thread in its
  // read.
  const int slow = testing::connect_and_send(s.port, "GET /?state=");
  ASSERT_GE(slow, 0);
  // Taken by the listener, which then waits in the read for the rest of the head.
  ASSERT_TRUE(eventually([&] { return accept_queue(s.port) == 0ul; }));
  // The status has to be answered while the setup thread is still stuck in its read.
  ASSERT_TRUE(gmail_configuration_status(*w.gmail));
  ASSERT_TRUE(dispatch_gmail_request(w.gmail, "main", Json{{"action", "cancel"}, {"flow_id", s.flow_id}}, true,
                                     w.gate));
  // The client's socket is still open here and is closed afterwards, so the thread cannot have
  // left its read because the connection ended.
  EXPECT_TRUE(eventually([&] { return w.gmail->setup_threads.load() == 0; }));
  ::close(slow);
  EXPECT_EQ(setup_state(w), "CANCELLED");
  EXPECT_EQ(w.pending()->message, "Account setup canceled.");
}

TEST(ReturnListener, SixtyFourIdleOrDribblingConnectionsEndTheSetupWithinItsDeadline) {
  // Monotonic time twenty times faster: a request head's second is 50 ms, the setup's 300 s are 15 s.
  GmailWorld w({.clock = std::make_shared<testing::FastClock>(20)});
  const auto s = start(w);
  const auto started = w.clock->monotonic_now();
  // Even connections send nothing, odd ones send a byte at a time, so both a silent and a slowly
  // growing head must run into the time limit. The loop stops early once the setup has ended.
  for (int i = 0; i < 64 && setup_state(w) == "WAITING"; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(exchange_bytes(s.port, ""), kRefused) << "connection " << i;
      continue;
    }
    // One byte every (fast) second, until the listener gives up on the head.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string reply;
    // Measured in real time, apart from the fast clock, so a listener that fails to give up makes
    // the test fail instead of hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
      (void)::send(fd, "G", 1, MSG_NOSIGNAL);
      // The wait of up to 50 ms also sets the pace: one byte per 50 ms is one byte per second of
      // the fast clock.
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the listener closed the connection and a negative value that it was reset;
      // either way no more of the reply will come.
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Just the start is compared, because a byte sent after the listener has closed can reset the
    // connection and cut the reply short.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << "connection " << i;
  }
  // FAILED, not EXPIRED, and less than 300 seconds on the fast clock: the run of refused
  // connections ended the setup, not its deadline.
  ASSERT_TRUE(ends_as(w, "FAILED"));
  EXPECT_EQ(w.pending()->message, "Account setup could not be accepted. Try connecting again.");
  EXPECT_LT(w.clock->monotonic_now() - started, std::chrono::seconds(300));
}

TEST(ConnectionCompletion, ADifferentSignedInAccountWritesNothing) {
  GmailWorld w;
  w.mail.set_address("someone.else@gmail.com");
  const auto s = start(w);
  // Ties the code to the challenge and redirect taken from the opened URL. The slash in it travels
  // as %2F in the request and has to be decoded before the exchange.
  w.mail.issue_code("4/code-1", s.challenge, s.redirect);
  const auto reply = exchange_bytes(s.port, get("/?state=" + s.state + "&code=4%2Fcode-1", "Host: " + s.host() + "\r\n"));
  // The browser is told that the return was received, not that the setup worked. The wrong account
  // shows up in the setup's state.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with(kReceivedBody));
  ASSERT_TRUE(ends_as(w, "FAILED"));
  EXPECT_EQ(w.pending()->message, std::string(kDifferentAccountSignedIn));
  EXPECT_TRUE(w.accounts().empty());
  EXPECT_TRUE(w.keyring->items.empty()) << "no credential and no probe item stays";
  // Nothing was saved, so the generation must not move; a change would make other work in progress
  // believe the configuration is a different one.
  EXPECT_EQ(w.gmail->locked.lock_ignoring_poison()->config_generation, 0u);
}

TEST(ConnectionCompletion, AKeyringWriteThatFailsIsUndoneAndNothingIsSaved) {
  GmailWorld w;
  const auto s = start(w);
  // The account's record is stored and then the keyring reports a failure: the restore finds exactly
  // the record just written and removes it again.
  w.keyring->inject(testing::MemoryKeyring::Op::Store,
                    {.fault = {KeyringFault::Kind::Status, 5}, .after_effect = true});
  w.mail.issue_code("4/code-1", s.challenge, s.redirect);
  const auto reply = exchange_bytes(s.port, get("/?state=" + s.state + "&code=4%2Fcode-1", "Host: " + s.host() + "\r\n"));
  EXPECT_TRUE(reply.ends_with(kReceivedBody)) << reply;
  ASSERT_TRUE(ends_as(w, "FAILED"));
  // The 5 is the status injected above, carried through to the message.
  EXPECT_EQ(w.pending()->message, keyring_held_message(5));
  EXPECT_TRUE(w.accounts().empty());
  // Since the faulty store did take effect, an empty keyring means the record was removed again
  // and not that it was never written.
  EXPECT_TRUE(w.keyring->items.empty());
  EXPECT_EQ(w.gmail->locked.lock_ignoring_poison()->config_generation, 0u);
}

}  // namespace
}  // namespace tolva::gmail

namespace tolva::gmail {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv runs, because the pointer from getenv may become invalid
    // once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again instead of being left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the string literals used below
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GmailConnection, AFullConnectionThroughTheBrowserReachesConnected) {
  GmailWorld w({.real_browser = true});
  tolva::testing::TempDir bin;
  // Placed under the name xdg-open and made executable with 0755, so that a search along PATH
  // finds this script in place of the system's command.
  tolva::testing::write_file(bin / "xdg-open", tolva::testing::read_file(std::string(TOLVA_SOURCE_DIR) +
                                                                         "/tests/gmail/fake_browser.py"),
                             0755);
  tolva::testing::write_file(bin / "ca.pem", w.mail.authority_pem());
  const auto log = bin / "browser.log";
  // The new directory goes first so that its xdg-open wins; the old PATH stays behind it for
  // whatever else has to be found. All four variables are set before the connect request, since a
  // started process inherits the environment of that moment.
  ScopedEnv path("PATH", bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  ScopedEnv ca("FAKE_MAIL_CA", (bin / "ca.pem").string());
  ScopedEnv port("FAKE_MAIL_PORT", std::to_string(w.mail.port()));
  ScopedEnv browser_log("FAKE_BROWSER_LOG", log.string());

  const Json connect = {{"action", "connect"}, {"address", " Owner@Gmail.com "}, {"name", " Home "}, {"category", "WORK"}};
  auto answer = dispatch_gmail_request(w.gmail, "main", connect, true, w.gate);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["flow"]["address"], "owner@gmail.com");
  ASSERT_TRUE(ends_as(w, "CONNECTED")) << "ended " << setup_state(w) << ": " << w.pending()->message.value_or("");
  EXPECT_EQ(w.pending()->message, "Gmail connected on this computer. You can read its inbox when you choose.");
  // The script runs on its own and may write its log after the setup is already CONNECTED, hence
  // the wait.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); }));
  EXPECT_TRUE(tolva::testing::read_file(log).ends_with(kReceivedBody));

  const auto accounts = w.accounts();
  ASSERT_EQ(accounts.size(), 1u);
  const auto& account = accounts[0];
  // The id is derived from the cleaned address, so it equals the one computed from the lower-case
  // form.
  EXPECT_EQ(account.id, account_id_for(testing::test_registration(), "owner@gmail.com"));
  EXPECT_EQ(account.address, "owner@gmail.com");
  EXPECT_EQ(account.name, "Home");
  EXPECT_EQ(account.category, "WORK");
  EXPECT_EQ(account.connected_at, static_cast<std::uint64_t>(w.clock->unix_seconds()));
  auto record = w.credential(account.id);
  ASSERT_TRUE(record);
  // Decoding with the same client id and account shows that the record can be used later, beyond
  // merely being present.
  auto refresh = read_refresh_record(*record, testing::kClientId, account);
  ASSERT_TRUE(refresh) << refresh.error();
  EXPECT_TRUE(refresh->value().starts_with("1//fake-refresh-"));
  EXPECT_EQ(w.keyring->items.size(), 1u) << "the probe item is gone";

  auto state = gmail_configuration_status(*w.gmail);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["accounts"][0]["state"], "CONNECTED");
  // One saved account moves the generation by exactly one; the failed setups above leave it at 0.
  EXPECT_EQ(w.gmail->locked.lock_ignoring_poison()->config_generation, 1u);
}

}  // namespace
}  // namespace tolva::gmail
