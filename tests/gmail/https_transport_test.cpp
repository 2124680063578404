#include "src/gmail/https_transport.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/base/encoding.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/random_token.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/gmail/memory_keyring.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_server.hpp"

namespace tolva::gmail {
namespace {

using base::Json;
using tolva::testing::FakeMail;
using Route = FakeMail::Route;

const std::string kAccess = "ya29.test-access";
const std::string kApi = "/gmail/v1/users/me";
const std::string kMetadataQuery = "?format=metadata&metadataHeaders=From&metadataHeaders=Subject&metadataHeaders=Date";

struct Provider {
  explicit Provider(ProviderLimits limits = kProviderLimits)
      : transport{std::make_shared<CredentialStore>(gmail.path(), keyring),
                  [this](std::string_view url) {
                    opened.emplace_back(url);
                    return Status();
                  },
                  LoopbackProvider{mail.port(), mail.authority_pem(), limits}} {
    mail.set_client(testing::kClientId, testing::kClientSecret);
    mail.add_access_token(kAccess);
    mail.seed_fixtures();
  }

  FakeMail mail;
  testing::GmailFolder gmail;
  std::shared_ptr<testing::MemoryKeyring> keyring = std::make_shared<testing::MemoryKeyring>();
  std::vector<std::string> opened;
  HttpsGmailTransport transport;

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : mail.requests()) out.push_back(request.target);
    return out;
  }
};

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> names;
  for (const auto& [name, value] : pairs) names.push_back(name);
  return names;
}

// A check that fails at its `fail_at`-th run (1-based) and counts its runs.
struct CountingCheck {
  int fail_at = 0;
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  Check check() const {
    return [runs = runs, fail_at = fail_at]() -> Status {
      if (++*runs == fail_at) return fail("SOURCE_MOVED_FOR_TEST");
      return {};
    };
  }
};

TEST(ProviderTokens, ExchangeSendsItsFormInOrderAndPassesTheProvidersPkceCheck) {
  Provider p;
  const std::string verifier = "v3rifier-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFG";
  const std::string redirect = "http://127.0.0.1:49152/";
  p.mail.issue_code("4/0Aa-code", FakeMail::challenge_of(verifier), redirect);

  auto tokens = p.transport.exchange_code(testing::test_registration(), "4/0Aa-code", verifier, redirect);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_FALSE(tokens->access_token.value().empty());
  ASSERT_TRUE(tokens->refresh_token);
  EXPECT_TRUE(tokens->scope_returned);

  auto requests = p.mail.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/token");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(names_of(requests[0].form),
            (std::vector<std::string>{"grant_type", "client_id", "code", "code_verifier", "redirect_uri",
                                      "client_secret"}));
  EXPECT_EQ(requests[0].form[0].second, "authorization_code");
  EXPECT_EQ(requests[0].form[2].second, "4/0Aa-code");
  EXPECT_EQ(requests[0].form[4].second, redirect);

  // The code is spent: the same exchange again is refused by the provider, and that is a failed call.
  auto again = p.transport.exchange_code(testing::test_registration(), "4/0Aa-code", verifier, redirect);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kProviderUnreachable);
}

TEST(ProviderTokens, WrongVerifierAndRegistrationWithoutSecret) {
  Provider p;
  p.mail.issue_code("c1", FakeMail::challenge_of("right-verifier"), "http://127.0.0.1:1/");
  auto refused = p.transport.exchange_code(testing::test_registration(), "c1", "wrong-verifier", "http://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kProviderUnreachable);

  // A registration without a secret sends no client_secret field at all.
  p.mail.set_client(testing::kClientId, std::nullopt);
  p.mail.issue_code("c2", FakeMail::challenge_of("v"), "http://127.0.0.1:1/");
  AppRegistration public_client{testing::kClientId, std::nullopt};
  auto tokens = p.transport.exchange_code(public_client, "c2", "v", "http://127.0.0.1:1/");
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(names_of(p.mail.requests().back().form),
            (std::vector<std::string>{"grant_type", "client_id", "code", "code_verifier", "redirect_uri"}));
}

TEST(ProviderTokens, RefreshSendsItsFormInOrderAndCarriesARotatedToken) {
  Provider p;
  p.mail.add_refresh_token("1//refresh-zero");
  auto plain = p.transport.refresh_access_token(testing::test_registration(), "1//refresh-zero");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->refresh_token);
  EXPECT_EQ(names_of(p.mail.requests().back().form),
            (std::vector<std::string>{"grant_type", "client_id", "refresh_token", "client_secret"}));
  EXPECT_EQ(p.mail.requests().back().form[2].second, "1//refresh-zero");

  p.mail.set_rotate_refresh(true);
  auto rotated = p.transport.refresh_access_token(testing::test_registration(), "1//refresh-zero");
  ASSERT_TRUE(rotated) << rotated.error();
  ASSERT_TRUE(rotated->refresh_token);
  EXPECT_NE(rotated->refresh_token->value(), "1//refresh-zero");
  // The new access token opens the REST routes; the old refresh token no longer works.
  EXPECT_TRUE(p.transport.read_profile(rotated->access_token.value()));
  EXPECT_FALSE(p.transport.refresh_access_token(testing::test_registration(), "1//refresh-zero"));
  EXPECT_TRUE(p.transport.refresh_access_token(testing::test_registration(), rotated->refresh_token->value()));
}

TEST(ProviderTokens, UnusableTokenAnswerOfTheEndpointIsRefused) {
  Provider p;
  p.mail.add_refresh_token("r");
  p.mail.set_fault(Route::Token, {.body = R"({"access_token":"a","token_type":"Bearer","expires_in":3600.0})"});
  auto refused = p.transport.refresh_access_token(testing::test_registration(), "r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTokensUnusable);
}

TEST(ProviderProfile, AddressIsNormalisedAndAMissingOneRefused) {
  Provider p;
  p.mail.set_address("  Owner.Name@GMAIL.com ");
  auto address = p.transport.read_profile(kAccess);
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(*address, "owner.name@gmail.com");
  const auto request = p.mail.requests().back();
  EXPECT_EQ(request.target, kApi + "/profile");
  EXPECT_EQ(request.authorization, "Bearer " + kAccess);

  p.mail.set_fault(Route::Profile, {.body = R"({"emailAddress":null})"});
  auto missing = p.transport.read_profile(kAccess);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kProfileUnidentified);
}

TEST(ProviderAnswers, StatusesAndBrokenBodiesGiveTheirTexts) {
  struct Case {
    const char* name;
    FakeMail::Fault fault;
    std::string token = kAccess;
    std::string want;
  };
  const Case kCases[] = {
      {"401 for a token the provider does not know", {}, "ya29.unknown", std::string(kProviderUnreachable)},
      {"401", {.status = 401}, kAccess, std::string(kProviderUnreachable)},
      {"403", {.status = 403}, kAccess, std::string(kProviderUnreachable)},
      {"503", {.status = 503}, kAccess, std::string(kProviderUnreachable)},
      {"302 to a route that would answer", {.status = 302, .location = "/gmail/v1/users/me/profile"}, kAccess,
       std::string(kProviderReconnect)},
      {"301", {.status = 301, .location = "https://127.0.0.1:1/"}, kAccess, std::string(kProviderReconnect)},
      {"202", {.status = 202}, kAccess, std::string(kProviderReconnect)},
      {"body cut off", {.cut_after = 5}, kAccess, std::string(kProviderUnreadable)},
      {"not JSON", {.body = "<html></html>"}, kAccess, std::string(kProviderUnsupported)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.mail.set_fault(Route::Profile, c.fault);
    auto address = p.transport.read_profile(c.token);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error(), c.want);
    // One request: a redirect is never followed and nothing is tried again.
    EXPECT_EQ(p.mail.requests().size(), 1u);
  }
}

TEST(ProviderAnswers, EachCallReadsUpToItsLimitAndRefusesOneByteMore) {
  struct Case {
    const char* name;
    Route route;
    std::size_t limit;
    std::function<Status(Provider&)> call;
    std::string at_limit;  // the answer for a body of exactly the limit ("" success)
  };
  auto status_of = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case kCases[] = {
      {"token", Route::Token, 32'768,
       [&](Provider& p) {
         p.mail.add_refresh_token("r");
         return status_of(p.transport.refresh_access_token(testing::test_registration(), "r"));
       },
       std::string(kTokensUnusable)},
      {"profile", Route::Profile, 16'384, [&](Provider& p) { return status_of(p.transport.read_profile(kAccess)); },
       std::string(kProfileUnidentified)},
      {"list", Route::List, 65'536,
       [&](Provider& p) { return status_of(p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {})); },
       std::string(kPreviewHeld)},
      {"metadata", Route::Message, 65'536,
       [&](Provider& p) { return status_of(p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {})); },
       std::string(kPreviewHeld)},
      {"labels", Route::Labels, 1'048'576, [&](Provider& p) { return status_of(p.transport.list_labels(kAccess, {})); },
       ""},
      {"full message", Route::Message, 1'048'576,
       [&](Provider& p) { return status_of(p.transport.get_message(kAccess, "msg-plain-0001")); }, ""},
      {"attachment", Route::Attachment, 7'056'042,
       [&](Provider& p) {
         return status_of(p.transport.get_attachment(kAccess, "msg-multi-0003", "att-invoice-1", {}));
       },
       ""},
      {"send", Route::Send, 32'768,
       [&](Provider& p) { return status_of(p.transport.send_message(kAccess, "Subject: x\r\n\r\nhi", std::nullopt)); },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      Provider p;
      p.mail.set_fault(c.route, {.oversize = c.limit});
      auto at = c.call(p);
      EXPECT_EQ(at ? std::string() : at.error(), c.at_limit);
    }
    {
      Provider p;
      p.mail.set_fault(c.route, {.oversize = c.limit + 1});
      auto over = c.call(p);
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error(), kProviderTooMuch);
    }
  }
}

TEST(ProviderFolders, InboxPageOfTheFixturesReadsTheListThenEachMessagesHeaders) {
  Provider p;
  auto page = p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->rows.size(), 4u);
  EXPECT_FALSE(page->next_page_token);
  // The non-ASCII fixture, newest, comes first with its headers whole.
  EXPECT_EQ(page->rows[0],
            (InboxSummary{"msg-intl-0004",
                          "Gr\u00fc\u00dfe \u2014 \u6771\u4eac\u304b\u3089\u306e\u304a\u77e5\u3089\u305b \u2713",
                          "J\u00fcrgen M\u00fcller <juergen@example.de>", "Thu, 1 Jan 2026 13:00:00 +0100",
                          "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 bis bald!"}));
  EXPECT_EQ(page->rows[1].subject, "Invoice 2026-01");
  EXPECT_EQ(page->rows[2].from, "Shop <orders@shop.example>");
  EXPECT_EQ(page->rows[3].id, "msg-plain-0001");

  EXPECT_EQ(p.targets(), (std::vector<std::string>{
                             kApi + "/messages?maxResults=20&labelIds=INBOX",
                             kApi + "/messages/msg-intl-0004" + kMetadataQuery,
                             kApi + "/messages/msg-multi-0003" + kMetadataQuery,
                             kApi + "/messages/msg-html-0002" + kMetadataQuery,
                             kApi + "/messages/msg-plain-0001" + kMetadataQuery,
                         }));
  for (const auto& request : p.mail.requests()) EXPECT_EQ(request.authorization, "Bearer " + kAccess);
}

TEST(ProviderFolders, ListQueryParametersAreSentInOrderAndPercentEncoded) {
  struct Case {
    const char* folder;
    std::string search;
    std::optional<std::string> cursor;
    std::string want;
  };
  const Case kCases[] = {
      {"INBOX", "", std::nullopt, "?maxResults=20&labelIds=INBOX"},
      {"INBOX", "from:ada k\u00f6ln", std::nullopt, "?maxResults=20&labelIds=INBOX&q=from%3Aada%20k%C3%B6ln"},
      {"SENT", "", std::nullopt, "?maxResults=20&labelIds=SENT"},
      {"STARRED", "", std::nullopt, "?maxResults=20&labelIds=STARRED"},
      {"IMPORTANT", "a&b=c", std::nullopt, "?maxResults=20&labelIds=IMPORTANT&q=a%26b%3Dc"},
      {"SPAM", "", std::string("page-20"), "?maxResults=20&labelIds=SPAM&includeSpamTrash=true&pageToken=page-20"},
      {"TRASH", "x", std::nullopt, "?maxResults=20&labelIds=TRASH&q=x&includeSpamTrash=true"},
      {"PROVIDER_DRAFTS", "", std::nullopt, "?maxResults=20&labelIds=DRAFT"},
      {"ALL", "", std::nullopt, "?maxResults=20"},
      {"ALL", "", std::string("page-20"), "?maxResults=20&pageToken=page-20"},
      {"ARCHIVE", "", std::nullopt, "?maxResults=20&q=-in%3Ainbox%20-in%3Aspam%20-in%3Atrash"},
      {"ARCHIVE", "invoice", std::nullopt, "?maxResults=20&q=%28invoice%29%20-in%3Ainbox%20-in%3Aspam%20-in%3Atrash"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " / " + c.search);
    Provider p;
    p.mail.set_fault(Route::List, {.body = "{}"});
    auto page = p.transport.list_folder_page(kAccess, c.search, c.folder, c.cursor, {});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(p.targets(), std::vector<std::string>{kApi + "/messages" + c.want});
  }

  Provider p;
  auto unknown = p.transport.list_folder_page(kAccess, "", "DRAFTS", std::nullopt, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kFoldersHeld);
  EXPECT_TRUE(p.mail.requests().empty());
}

TEST(ProviderFolders, ArchiveLeavesOutAMessageThatStillCarriesInbox) {
  Provider p;
  FakeMail::Message archived;
  archived.resource = {{"id", "msg-arch-0005"},
                       {"threadId", "t5"},
                       {"labelIds", {"Label_7"}},
                       {"snippet", "kept"},
                       {"internalDate", "1"},
                       {"payload",
                        {{"mimeType", "text/plain"}, {"headers", {{{"name", "Subject"}, {"value", "Kept"}}}}}}};
  p.mail.add_message(archived);
  // The provider's list names an inbox message as well (its index lags behind a label change).
  p.mail.set_fault(Route::List,
                   {.body = R"({"messages":[{"id":"msg-plain-0001"},{"id":"msg-arch-0005"}],"nextPageToken":"n2"})"});
  auto page = p.transport.list_folder_page(kAccess, "", "ARCHIVE", std::nullopt, {});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].subject, "Kept");
  EXPECT_EQ(page->next_page_token, "n2");
  EXPECT_EQ(p.mail.requests().size(), 3u);
}

TEST(ProviderFolders, UnusableListsStopAfterTheListRequest) {
  std::string twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one += std::string(i ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"("})";
  struct Case {
    const char* name;
    std::string list;
    std::optional<std::string> cursor;
    std::string want;
  };
  const Case kCases[] = {
      {"21 messages", R"({"messages":[)" + twenty_one + "]}", std::nullopt, std::string(kPreviewHeld)},
      {"second id repeats the first", R"({"messages":[{"id":"msg-plain-0001"},{"id":"msg-plain-0001"}]})",
       std::nullopt, std::string(kPreviewHeld)},
      {"next token equal to the cursor", R"({"messages":[{"id":"msg-plain-0001"}],"nextPageToken":"c7"})",
       std::string("c7"), std::string(kCursorHeld)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.mail.set_fault(Route::List, {.body = c.list});
    auto page = p.transport.list_folder_page(kAccess, "", "INBOX", c.cursor, {});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.want);
    EXPECT_EQ(p.mail.requests().size(), 1u);
  }
}

TEST(ProviderFolders, MetadataOfAnotherMessageRefusesTheWholePage) {
  Provider p;
  p.mail.set_fault(Route::Message, {.body = R"({"id":"msg-other","labelIds":["INBOX"],"payload":{"headers":[]}})",
                                    .times = 1});
  auto page = p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), kPreviewHeld);
  EXPECT_EQ(p.mail.requests().size(), 2u);
}

TEST(ProviderFolders, ChecksRunAroundEveryRequestAndTheirFailureEndsThePage) {
  // Four fixtures in the inbox: runs 1 and 2 surround the list, then two per message (3..10).
  struct Case {
    const char* name;
    int fail_at;
    std::size_t requests;
  };
  const Case kCases[] = {
      {"before the list", 1, 0},
      {"after the list, before any message", 2, 1},
      {"before the second message", 5, 2},
      {"after the last message", 10, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    CountingCheck check{c.fail_at};
    auto page = p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, check.check());
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "SOURCE_MOVED_FOR_TEST");
    EXPECT_EQ(p.mail.requests().size(), c.requests);
    EXPECT_EQ(*check.runs, c.fail_at);
  }
  Provider p;
  CountingCheck passing;
  ASSERT_TRUE(p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, passing.check()));
  EXPECT_EQ(*passing.runs, 10);
}

TEST(ProviderMessages, FullMessageLabelsAndAttachmentsOfTheFixtures) {
  Provider p;
  auto message = p.transport.get_message(kAccess, "msg-multi-0003");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ((*message)["payload"]["parts"].size(), 3u);
  EXPECT_EQ(p.targets().back(), kApi + "/messages/msg-multi-0003?format=full");

  auto labels = p.transport.list_labels(kAccess, {});
  ASSERT_TRUE(labels) << labels.error();
  EXPECT_TRUE((*labels)["labels"].is_array());

  auto attachment = p.transport.get_attachment(kAccess, "msg-multi-0003", "att-photo-2", {});
  ASSERT_TRUE(attachment) << attachment.error();
  auto bytes = base::base64_decode((*attachment)["data"].get<std::string>(), base::Base64Alphabet::url_safe,
                                   base::Base64Padding::unpadded);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 256u);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[255]), 255);
  EXPECT_EQ(p.targets().back(), kApi + "/messages/msg-multi-0003/attachments/att-photo-2");

  auto missing = p.transport.get_message(kAccess, "msg-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kProviderUnreachable);
}

TEST(ProviderMessages, UnusableIdsAreRefusedBeforeAnyRequest) {
  Provider p;
  auto message = p.transport.get_message(kAccess, "../labels");
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), kMessageHeld);
  for (const auto& [message_id, attachment_id] : std::vector<std::pair<std::string, std::string>>{
           {"", "a"},
           {"m", ""},
           {"m?x", "a"},
           {"m", "a/b"},
           {"m", std::string(1025, 'a')},
           {std::string(129, 'm'), "a"}}) {
    SCOPED_TRACE(message_id + " / " + attachment_id);
    auto attachment = p.transport.get_attachment(kAccess, message_id, attachment_id, {});
    ASSERT_FALSE(attachment);
    EXPECT_EQ(attachment.error(), kAttachmentHeld);
  }
  EXPECT_TRUE(p.mail.requests().empty());
  // The longest attachment id is sent (and is unknown to the provider).
  auto longest = p.transport.get_attachment(kAccess, "msg-multi-0003", std::string(1024, 'a'), {});
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error(), kProviderUnreachable);
  EXPECT_EQ(p.mail.requests().size(), 1u);
}

TEST(ProviderMessages, LabelAndAttachmentChecksRunBeforeAndAfterTheirRequest) {
  for (int fail_at : {1, 2}) {
    SCOPED_TRACE(fail_at);
    Provider p;
    CountingCheck labels_check{fail_at};
    EXPECT_EQ(p.transport.list_labels(kAccess, labels_check.check()).error(), "SOURCE_MOVED_FOR_TEST");
    CountingCheck attachment_check{fail_at};
    EXPECT_EQ(p.transport.get_attachment(kAccess, "msg-multi-0003", "att-invoice-1", attachment_check.check()).error(),
              "SOURCE_MOVED_FOR_TEST");
    EXPECT_EQ(p.mail.requests().size(), fail_at == 1 ? 0u : 2u);
  }
  // A failed request answers its own text without the second check.
  Provider p;
  p.mail.set_fault(Route::Labels, {.status = 500});
  CountingCheck check;
  EXPECT_EQ(p.transport.list_labels(kAccess, check.check()).error(), kProviderUnreachable);
  EXPECT_EQ(*check.runs, 1);
}

TEST(ProviderSend, MessageSizeBoundaryAndTheBodySent) {
  // The largest message is 35 MiB of base64 over TLS, encoded and checked by sanitized code on both ends:
  // on a loaded machine the fake may take longer than the shipped 8 s to answer its first byte.
  Provider p({.stall = std::chrono::seconds(60), .total = std::chrono::seconds(120)});
  const std::string largest(kMaxRawMessage, 'x');
  auto sent = p.transport.send_message(kAccess, largest, std::string("thr-plain-0001"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["threadId"], "thr-plain-0001");
  ASSERT_EQ(p.mail.sent().size(), 1u);
  EXPECT_TRUE(p.mail.sent()[0] == largest);
  const auto request = p.mail.requests().back();
  EXPECT_EQ(request.target, kApi + "/messages/send");
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.authorization, "Bearer " + kAccess);
  EXPECT_EQ(request.body.substr(0, 8), R"({"raw":")");
  EXPECT_TRUE(request.body.ends_with(R"(","threadId":"thr-plain-0001"})"));

  p.mail.clear_requests();
  for (const std::string& refused : {std::string(kMaxRawMessage + 1, 'x'), std::string()}) {
    SCOPED_TRACE(refused.size());
    auto held = p.transport.send_message(kAccess, refused, std::nullopt);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), kSendPayloadHeld);
  }
  EXPECT_TRUE(p.mail.requests().empty());
}

TEST(ProviderSend, AFailedSendIsNeverRepeated) {
  struct Case {
    const char* name;
    FakeMail::Fault fault;
    std::string want;
  };
  const Case kCases[] = {
      {"server error", {.status = 500}, std::string(kProviderUnreachable)},
      {"answer cut off", {.cut_after = 3}, std::string(kProviderUnreadable)},
      {"gateway timeout", {.status = 504}, std::string(kProviderUnreachable)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.mail.set_fault(Route::Send, c.fault);
    auto sent = p.transport.send_message(kAccess, "Subject: once\r\n\r\nonce", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.want);
    EXPECT_EQ(p.mail.requests().size(), 1u);
  }
}

// What an operation answered, without its value.
template <class T>
Status status_of(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// Adds plain inbox messages until the inbox holds `count` (the fixtures hold four).
void fill_inbox(FakeMail& mail, int count) {
  for (int i = 4; i < count; ++i) {
    const std::string n = std::to_string(i + 1);
    FakeMail::Message message;
    message.resource = {{"id", "msg-more-" + n},
                        {"threadId", "thr-more-" + n},
                        {"labelIds", {"INBOX"}},
                        {"snippet", "Note " + n},
                        {"internalDate", std::to_string(1'600'000'000'000LL + i)},
                        {"payload",
                         {{"mimeType", "text/plain"},
                          {"headers",
                           {{{"name", "From"}, {"value", "Grace <grace@example.net>"}},
                            {{"name", "Subject"}, {"value", "Note " + n}},
                            {{"name", "Date"}, {"value", "Fri, 2 Jan 2026 10:00:00 +0000"}}}}}}};
    mail.add_message(std::move(message));
  }
}

// No request reached the provider twice.
void expect_each_request_once(const std::vector<FakeMail::Request>& requests) {
  std::map<std::string, int> arrivals;
  for (const auto& request : requests) ++arrivals[request.method + " " + request.target];
  for (const auto& [request, count] : arrivals) EXPECT_EQ(count, 1) << request;
}

// The connections the requests came on, as the provider saw them.
std::set<int> connections_of(const std::vector<FakeMail::Request>& requests) {
  std::set<int> ports;
  for (const auto& request : requests) ports.insert(request.client_port);
  return ports;
}

// A folder page's 21 requests ride one connection, and it ends with the page: the next page opens its
// own, and nothing is left open between them.
TEST(ProviderConnection, AFolderPagesRequestsComeOnOneConnectionThatEndsWithThePage) {
  Provider p;
  fill_inbox(p.mail, 20);
  auto page = p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->rows.size(), 20u);
  const auto first = p.mail.requests();
  EXPECT_EQ(first.size(), 21u);
  EXPECT_EQ(connections_of(first).size(), 1u);
  EXPECT_TRUE(tolva::testing::eventually([&] { return p.mail.open_connections() == 0; }));

  p.mail.clear_requests();
  ASSERT_TRUE(p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {}));
  const auto second = connections_of(p.mail.requests());
  EXPECT_EQ(second.size(), 1u);
  EXPECT_FALSE(connections_of(first).contains(*second.begin()));
}

// Every call ends its connection with it, a send among them: a provider sees no idle connection of ours.
TEST(ProviderConnection, NoCallLeavesAConnectionOpen) {
  using Operation = std::function<Status(Provider&)>;
  struct Case {
    const char* name;
    Operation run;
  };
  const Case kCases[] = {
      {"send",
       [](Provider& p) {
         return status_of(p.transport.send_message(kAccess, "Subject: once\r\n\r\nonce", std::nullopt));
       }},
      {"token refresh",
       [](Provider& p) {
         p.mail.add_refresh_token("1//refresh-idle");
         return status_of(p.transport.refresh_access_token(testing::test_registration(), "1//refresh-idle"));
       }},
      {"one message", [](Provider& p) { return status_of(p.transport.get_message(kAccess, "msg-multi-0003")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    auto answer = c.run(p);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(tolva::testing::eventually([&] { return p.mail.open_connections() == 0; }));
  }
}

// A provider's front end that closes a connection after reading a request (trimming idle connections, a
// restart): the request was read once and must not arrive again, and the operation answers its transport
// failure at once, with no request after the dropped one.
TEST(ProviderConnection, ARequestTheProviderDropsUnansweredIsATransportFailureAndNeverSentAgain) {
  using Operation = std::function<Status(Provider&)>;
  const auto folder_page = [](Provider& p) {
    return status_of(p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {}));
  };
  struct Case {
    const char* name;
    Route route;
    int skip;             // the route's requests that pass before the dropped one
    std::size_t before;   // requests of the operation before the dropped one
    Operation run;
  };
  const Case kCases[] = {
      {"folder page: the list", Route::List, 0, 0, folder_page},
      {"folder page: the first metadata read", Route::Message, 0, 1, folder_page},
      {"folder page: the last metadata read", Route::Message, 3, 4, folder_page},
      {"one message", Route::Message, 0, 0,
       [](Provider& p) { return status_of(p.transport.get_message(kAccess, "msg-multi-0003")); }},
      {"token refresh", Route::Token, 0, 0,
       [](Provider& p) {
         p.mail.add_refresh_token("1//refresh-once");
         return status_of(p.transport.refresh_access_token(testing::test_registration(), "1//refresh-once"));
       }},
      {"code exchange", Route::Token, 0, 0,
       [](Provider& p) {
         p.mail.issue_code("4/once", FakeMail::challenge_of("verifier-once"), "http://127.0.0.1:1/");
         return status_of(
             p.transport.exchange_code(testing::test_registration(), "4/once", "verifier-once", "http://127.0.0.1:1/"));
       }},
      {"profile", Route::Profile, 0, 0, [](Provider& p) { return status_of(p.transport.read_profile(kAccess)); }},
      {"labels", Route::Labels, 0, 0, [](Provider& p) { return status_of(p.transport.list_labels(kAccess, {})); }},
      {"attachment", Route::Attachment, 0, 0,
       [](Provider& p) {
         return status_of(p.transport.get_attachment(kAccess, "msg-multi-0003", "att-photo-2", {}));
       }},
      {"send", Route::Send, 0, 0,
       [](Provider& p) {
         return status_of(p.transport.send_message(kAccess, "Subject: once\r\n\r\nonce", std::nullopt));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.mail.set_fault(c.route, {.drop = true, .skip = c.skip, .times = 1});

    auto answer = c.run(p);
    EXPECT_EQ(answer ? std::string("answered") : answer.error(), kProviderUnreachable);
    const auto requests = p.mail.requests();
    EXPECT_EQ(requests.size(), c.before + 1);
    expect_each_request_once(requests);
    if (c.route == Route::Send) {
      EXPECT_EQ(p.mail.sent().size(), 1u);
    }
  }
}

// A provider's front end that closes the connection it kept, silently, after answering a read of a page:
// the next read finds it closed either before it leaves (it goes on a new connection and the page is whole)
// or under it (the page fails at once). No request ever reaches the provider twice.
TEST(ProviderConnection, AConnectionClosedBetweenTwoReadsOfAPageGivesAWholePageOrAFailureNeverARequestTwice) {
  struct Case {
    const char* name;
    Route route;
    int skip;  // the route's requests answered before the one whose connection is closed after it
  };
  const Case kCases[] = {
      {"after the list", Route::List, 0},
      {"after the first metadata read", Route::Message, 0},
      {"after a middle metadata read", Route::Message, 1},
      {"after the last but one metadata read", Route::Message, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.mail.set_fault(c.route, {.close_after = true, .skip = c.skip, .times = 1});

    auto page = p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {});
    const auto requests = p.mail.requests();
    if (page) {
      EXPECT_EQ(page->rows.size(), 4u);
      EXPECT_EQ(requests.size(), 5u);
      EXPECT_EQ(connections_of(requests).size(), 2u);
    } else {
      EXPECT_EQ(page.error(), kProviderUnreachable);
    }
    expect_each_request_once(requests);
  }
}

// Whether anything waits to be read at this process's end of the provider's connection whose client port
// is `client_port`.
bool waiting_at_client_end(const FakeMail& mail, int client_port) {
  for (int socket : tolva::testing::loopback_sockets(static_cast<std::uint16_t>(client_port), mail.port())) {
    pollfd look{socket, POLLIN, 0};
    if (::poll(&look, 1, 0) > 0) return true;
  }
  return false;
}

// A provider that leaves something to read on the connection it keeps after an answer (TLS's close notice
// right after it or while the client is idle, a lone CRLF, the same answer once more) and no
// "Connection: close": the next read goes out on a new connection before any byte of it leaves, the reads
// after it too, and the old connection is closed. The page is whole, and the provider sees each request
// once. What the provider left is at the client before its next read: in the answer's last TLS record, or,
// when it comes apart, before the check that runs between the reads lets the next one go.
TEST(ProviderConnection, AKeptConnectionWithAnythingToReadIsLeftForANewOneAndThePageIsWhole) {
  using Unasked = FakeMail::Fault::Unasked;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    Route route;
    int skip;  // the route's requests answered before the one the provider leaves something after
    FakeMail::Fault fault;
  };
  const Case kCases[] = {
      {"a close notice right after the list's answer", Route::List, 0, {.close_notice = milliseconds(0)}},
      {"a close notice right after a metadata answer", Route::Message, 1, {.close_notice = milliseconds(0)}},
      {"a close notice while idle after the list", Route::List, 0, {.close_notice = milliseconds(100)}},
      {"a close notice while idle after a metadata read", Route::Message, 2, {.close_notice = milliseconds(100)}},
      {"a lone CRLF in the list answer's last record", Route::List, 0, {.unasked = Unasked::LoneCrlf}},
      {"a lone CRLF in a record of its own after a metadata answer", Route::Message, 1,
       {.unasked = Unasked::LoneCrlf, .unasked_apart = true}},
      {"the list's answer once more", Route::List, 0, {.unasked = Unasked::AnswerAgain, .unasked_apart = true}},
      {"a metadata answer once more, in the answer's last record", Route::Message, 0,
       {.unasked = Unasked::AnswerAgain}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    FakeMail::Fault fault = c.fault;
    fault.skip = c.skip;
    fault.times = 1;
    p.mail.set_fault(c.route, fault);
    // Where the request the provider leaves something after stands in the page's order.
    const std::size_t left_after = c.route == Route::List ? 0 : 1 + c.skip;
    const bool comes_apart = c.fault.close_notice || c.fault.unasked_apart;
    const Check check = [&]() -> Status {
      const auto requests = p.mail.requests();
      if (comes_apart && requests.size() == left_after + 1) {
        const int client_port = requests.back().client_port;
        EXPECT_TRUE(tolva::testing::eventually([&] { return waiting_at_client_end(p.mail, client_port); }));
      }
      if (!requests.empty() && requests.back().client_port != requests.front().client_port) {
        EXPECT_TRUE(tolva::testing::loopback_sockets(static_cast<std::uint16_t>(requests.front().client_port),
                                                     p.mail.port())
                        .empty())
            << "the old connection is still open";
      }
      return {};
    };

    auto page = p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, check);
    EXPECT_EQ(page ? page->rows.size() : 0u, 4u) << (page ? "" : page.error());
    const auto requests = p.mail.requests();
    EXPECT_EQ(requests.size(), 5u);
    expect_each_request_once(requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].target);
      EXPECT_EQ(requests[i].client_port == requests[0].client_port, i <= left_after);
    }
  }
}

// A provider that reads a request on the connection kept for it and ends the connection with TLS's close
// notice instead of an answer: the request may well have been read, so the page fails at once and nothing
// is sent again, on a new connection or any other.
TEST(ProviderConnection, AReadWhoseKeptConnectionEndsWithACloseNoticeFailsThePageAndIsNeverSentAgain) {
  struct Case {
    const char* name;
    Route route;
    int skip;
    std::size_t before;  // requests of the page before the one whose connection ends
  };
  const Case kCases[] = {
      {"the list, on a new connection", Route::List, 0, 0},
      {"the first metadata read", Route::Message, 0, 1},
      {"the last metadata read", Route::Message, 3, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.mail.set_fault(c.route, {.drop = true, .close_notice = std::chrono::milliseconds(0), .skip = c.skip, .times = 1});
    auto page = p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {});
    EXPECT_EQ(page ? std::string("answered") : page.error(), kProviderUnreachable);
    const auto requests = p.mail.requests();
    EXPECT_EQ(requests.size(), c.before + 1);
    expect_each_request_once(requests);
  }
}

// The limits of every provider call are the ones the provider's clients are owed: 5 s to connect, 8 s
// without a byte read or written, 15 s for the whole exchange; and they are what the calls' clients get.
TEST(ProviderTimeLimits, EveryCallsClientGetsFiveSecondsToConnectEightOfSilenceAndFifteenInAll) {
  Provider p;
  HttpsGmailTransport shipped(std::make_shared<CredentialStore>(p.gmail.path(), p.keyring),
                              [](std::string_view) { return Status(); });
  EXPECT_EQ(shipped.limits().connect, std::chrono::seconds(5));
  EXPECT_EQ(shipped.limits().stall, std::chrono::seconds(8));
  EXPECT_EQ(shipped.limits().total, std::chrono::seconds(15));

  const auto options = provider_client_options(shipped.limits(), 65'536, p.mail.authority_pem());
  EXPECT_EQ(options.protocols, "https");
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.stall_timeout, std::chrono::seconds(8));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(15));
  EXPECT_EQ(options.body_limit, 65'536u);
  EXPECT_EQ(options.authority_pem, p.mail.authority_pem());
  EXPECT_FALSE(provider_client_options(shipped.limits(), 1, std::nullopt).authority_pem);
}

// A call's client with the shipped limits, against the provider over TLS. A GET or a POST the provider
// reads and leaves unanswered is ended by the stall rule, and not before its 8 s. An answer that comes a
// byte every 5 s keeps moving, its head's unfinished lines as much as its body, and only the whole
// exchange's 15 s ends it. The request is seen once.
TEST(ProviderTimeLimits, TheShippedClientEndsASilentExchangeByItsStallAndATrickledAnswerByItsWhole) {
  using std::chrono::seconds;
  const std::string form = "grant_type=refresh_token&client_id=x&refresh_token=1%2F%2Fheld";
  struct Case {
    const char* name;
    Route route;
    std::string_view method;
    std::string path;
    FakeMail::Fault fault;  // a hold is added for the silent ones
    bool silent;
    base::HttpCutoff cutoff;
    std::chrono::milliseconds not_before;
  };
  const Case kCases[] = {
      {"a GET read and left unanswered", Route::Profile, "GET", kApi + "/profile", {}, true, base::HttpCutoff::Stall,
       seconds(8)},
      {"a POST read and left unanswered", Route::Token, "POST", "/token", {}, true, base::HttpCutoff::Stall,
       seconds(8)},
      {"an answer head a byte every 5 s", Route::Profile, "GET", kApi + "/profile", {.trickle = seconds(5)}, false,
       base::HttpCutoff::Total, seconds(15)},
      {"an answer body a byte every 5 s", Route::Profile, "GET", kApi + "/profile",
       {.trickle = seconds(5), .trickle_body = true}, false, base::HttpCutoff::Total, seconds(15)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    auto released = std::make_shared<std::atomic<bool>>(false);
    FakeMail::Fault fault = c.fault;
    if (c.silent) {
      fault.on_request = [released] { (void)tolva::testing::eventually([&] { return released->load(); }); };
    }
    p.mail.set_fault(c.route, fault);
    base::HttpClient client(provider_client_options(kProviderLimits, 65'536, p.mail.authority_pem()));
    base::HttpRequest request{.method = c.method,
                              .url = "https://127.0.0.1:" + std::to_string(p.mail.port()) + c.path,
                              .headers = {"Authorization: Bearer " + kAccess}};
    if (c.method == "POST") {
      request.headers = {"Content-Type: application/x-www-form-urlencoded"};
      request.body = &form;
    }

    const auto start = std::chrono::steady_clock::now();
    auto answer = client.send(request);
    const auto took = std::chrono::steady_clock::now() - start;
    released->store(true);
    EXPECT_TRUE(!answer || answer->body_failure) << "a whole answer came";
    EXPECT_EQ(client.last_cutoff(), c.cutoff);
    EXPECT_GE(took, c.not_before);
    EXPECT_EQ(p.mail.requests().size(), 1u);
  }
}

// A provider that reads a request, a POST with its body as well as a GET, and then answers nothing: the
// call ends by the stall rule, as a transport failure, with the request seen once. The whole exchange's
// time is far longer than the provider's hold, so only the stall rule can end the call before the
// provider answers; were it to fail, the held answer would come and the call would succeed.
TEST(ProviderTimeLimits, ARequestTheProviderReadsAndLeavesUnansweredEndsByTheStallRule) {
  using Operation = std::function<Status(Provider&)>;
  struct Case {
    const char* name;
    Route route;
    int skip;
    Operation run;
  };
  const Case kCases[] = {
      {"token refresh", Route::Token, 0,
       [](Provider& p) {
         p.mail.add_refresh_token("1//refresh-held");
         return status_of(p.transport.refresh_access_token(testing::test_registration(), "1//refresh-held"));
       }},
      {"send", Route::Send, 0,
       [](Provider& p) {
         return status_of(p.transport.send_message(kAccess, "Subject: held\r\n\r\nheld", std::nullopt));
       }},
      {"profile", Route::Profile, 0, [](Provider& p) { return status_of(p.transport.read_profile(kAccess)); }},
      {"folder page: a metadata read on the kept connection", Route::Message, 1,
       [](Provider& p) { return status_of(p.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {})); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p({.stall = std::chrono::seconds(1), .total = std::chrono::minutes(5)});
    auto released = std::make_shared<std::atomic<bool>>(false);
    p.mail.set_fault(c.route, {.on_request = [released] { (void)tolva::testing::eventually([&] { return released->load(); }); },
                               .skip = c.skip,
                               .times = 1});
    auto answer = c.run(p);
    released->store(true);
    EXPECT_EQ(answer ? std::string("answered") : answer.error(), kProviderUnreachable);
    expect_each_request_once(p.mail.requests());
  }
}

// Restores the variables it changed when the test ends.
struct EnvironmentPatch {
  std::map<std::string, std::optional<std::string>> saved;
  void set(const std::string& name, const std::string& value) {
    if (!saved.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvironmentPatch() {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

TEST(ProviderConnection, ABogusProxyInTheEnvironmentChangesNothing) {
  Provider p;
  EnvironmentPatch env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.set(name, "http://127.0.0.1:9");
  }
  env.set("NO_PROXY", "");
  env.set("no_proxy", "");
  auto address = p.transport.read_profile(kAccess);
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(p.mail.requests().size(), 1u);
}

TEST(ProviderConnection, ACertificateFromAnotherAuthorityIsRefused) {
  Provider p;
  tolva::testing::TestAuthority stranger("Another Test Authority");
  HttpsGmailTransport misled(std::make_shared<CredentialStore>(p.gmail.path(), p.keyring),
                             [](std::string_view) { return Status(); },
                             LoopbackProvider{p.mail.port(), stranger.certificate_pem()});
  auto address = misled.read_profile(kAccess);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error(), kProviderUnreachable);
  p.mail.add_refresh_token("r");
  EXPECT_EQ(misled.refresh_access_token(testing::test_registration(), "r").error(), kProviderUnreachable);
  // Nothing reached the provider: the handshake ended before any request was sent.
  EXPECT_TRUE(p.mail.requests().empty());
}

TEST(ProviderOthers, CredentialsAndTheBrowserGoToTheirOwners) {
  Provider p;
  const std::string key = "gmail-oauth-v1-" + account_id_for(testing::test_registration(), "owner@gmail.com");
  ASSERT_TRUE(p.transport.write_credential(key, "payload-1"));
  auto read = p.transport.read_credential(key);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->value() == "payload-1");
  ASSERT_TRUE(p.transport.delete_credential(key));
  EXPECT_FALSE(p.transport.read_credential(key));
  EXPECT_TRUE(p.keyring->items.empty());

  ASSERT_TRUE(p.transport.check_keyring_for_setup("gmail-oauth-probe-" + random_token(), {}));
  EXPECT_TRUE(p.keyring->items.empty());

  ASSERT_TRUE(p.transport.open_browser("https://accounts.google.com/o/oauth2/v2/auth?x=1"));
  EXPECT_EQ(p.opened, std::vector<std::string>{"https://accounts.google.com/o/oauth2/v2/auth?x=1"});
  EXPECT_TRUE(p.mail.requests().empty());
}

}  // namespace
}  // namespace tolva::gmail
