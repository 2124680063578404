#pragma once

// Small valid values of the native mail types for the outgoing tests.

#include <gtest/gtest.h>

#include <string>

#include "src/base/digest.hpp"
#include "src/outgoing/journal_record.hpp"
#include "src/outgoing/mail_types.hpp"

namespace tolva::outgoing::testing::sample {

inline const std::string kZeros(64, '0');
// The file name of the sample operation's record.
inline const std::string kName = std::string(32, '1') + ".json";

inline AccountData account() {
  auto a = AccountData::create("acct-1", "owner@example.org", 1700000000, kZeros);
  EXPECT_TRUE(a) << a.error();
  return *a;
}

inline ContextData context() {
  auto c = ContextData::create(account(), "msg-1", "thread-1", std::string(64, 'a'), "Ann <ann@example.org>",
                               std::nullopt, std::nullopt, {}, "Hello", "Body");
  EXPECT_TRUE(c) << c.error();
  return *c;
}

inline BlobData blob(std::string filename = "report.pdf", std::string media_type = "application/pdf",
                     std::string bytes = "PDF") {
  std::string digest = base::sha256_hex(bytes);
  return BlobData{account_fingerprint(account()), "blob-1", std::move(filename), std::move(media_type),
                  std::move(bytes), std::move(digest)};
}

inline FrozenData frozen() {
  FrozenData f;
  f.account = account();
  f.context = context();
  f.draft = DraftInput{Kind::REPLY, {"ann@example.org"}, {}, {}, "Re: Hello", "Thanks\n", {"blob-1"}};
  f.blobs = {blob()};
  f.operation_id = std::string(32, '1');
  f.created_at = 1700000100;
  f.preview = Preview{Kind::REPLY, "owner@example.org", {"ann@example.org"}, {}, {}, "Re: Hello", "Thanks\n",
                      {AttachmentPreview{"blob-1", "report.pdf", "application/pdf", 3, base::sha256_hex("PDF")}}};
  f.mime = "MIME-Version: 1.0\r\n";
  f.preview_sha256 = std::string(64, 'e');
  return f;
}

inline const std::string kOwner(64, 'c');

// A PREPARED reply record of this journal's owner, confirmable for the whole window.
inline Record record(std::string operation_id = std::string(32, '1')) {
  Record r;
  r.owner = kOwner;
  r.frozen = frozen();
  r.frozen.operation_id = std::move(operation_id);
  r.session = std::string(32, 'd');
  r.nonce = std::string(32, 'e');
  r.window = "main-window";
  r.expires_at = r.frozen.created_at + kConfirmationWindow;
  return r;
}

// The composition's re-derivation is not part of these tests: every frozen operation is taken as it is.
inline Status accept_frozen(const FrozenData&) { return {}; }

inline RecordBinding binding() { return RecordBinding{kOwner, accept_frozen}; }

}  // namespace tolva::outgoing::testing::sample
