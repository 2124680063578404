/*
 * Builds inputs whose defaults fit together, so a test names just the field it cares about: the
 * source's reply-to equals the draft's default recipient, and sources and blobs are tied to the
 * account passed in. These pieces go through compose_ok into one composed message, whose text
 * python_reading can hand to a separate mail parser. A refused composition is recorded inside
 * compose_ok as a non-fatal expectation.
 */
#pragma once

// Drafts, sources and blobs that the composition accepts, for the message, engine and view tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/outgoing/composition.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::outgoing::testing::compose {

inline const std::string kOperationId = "0123456789abcdef0123456789abcdef";
// The composition test's hand-written digest input spells this out as 1700000100; change both
// together.
inline constexpr std::uint64_t kCreatedAt = 1'700'000'100;

inline AccountData account(std::string id = "acct-1", std::string address = "owner@example.org",
                           std::uint64_t connected_at = 1'600'000'000, std::string generation = std::string(64, 'a')) {
  return AccountData{std::move(id), std::move(address), connected_at, std::move(generation)};
}

inline ContextData source(const AccountData& for_account = account(), std::string reply_to = "ann@example.org",
                          std::vector<std::string> references = {}) {
  auto c = ContextData::create(for_account, "msg-1", "thread-1", std::string(64, 'b'), "Ann Example <ann@example.org>",
                               std::move(reply_to), std::string("<m3@mail.example.org>"), std::move(references),
                               "Hello", "Original text\n");
  EXPECT_TRUE(c) << c.error();
  return *c;
}

inline DraftInput draft(Kind kind = Kind::COMPOSE, std::vector<std::string> to = {"ann@example.org"},
                        std::string subject = "Hello", std::string body = "Hi Ann\n") {
  return DraftInput{kind, std::move(to), {}, {}, std::move(subject), std::move(body), {}};
}

inline BlobData blob(std::string id, std::string filename, std::string media_type, std::string bytes,
                     const AccountData& for_account = account()) {
  // Hashed first, because the braces below move the bytes away.
  std::string digest = base::sha256_hex(bytes);
  return BlobData{account_fingerprint(for_account), std::move(id),    std::move(filename),
                  std::move(media_type),            std::move(bytes), std::move(digest)};
}

inline FrozenData compose_ok(const AccountData& a, const std::optional<ContextData>& c, const DraftInput& d,
                             const std::vector<BlobData>& pool = {}, std::uint64_t created_at = kCreatedAt,
                             const std::string& operation_id = kOperationId) {
  auto frozen = compose_outgoing_message(a, c, d, pool, kStoredAttachmentPolicy, operation_id, created_at);
  EXPECT_TRUE(frozen) << frozen.error();
  // The failed expectation does not stop the test, so an empty value stands in for the result that
  // is not there.
  return frozen ? *frozen : FrozenData{};
}

inline std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps CR LF as stored; a file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Python's email package reads the message; answers what it found (mime_check.py), or a JSON null.
inline base::Json python_reading(const std::string& message) {
  tolva::testing::TempDir tmp;
  const auto file = tmp / "message.eml";
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // command reads it.
  std::ofstream(file, std::ios::binary) << message;
  const std::string command =
      "python3 " TOLVA_SOURCE_DIR "/tests/outgoing/mime_check.py < " + file.string() + " 2>&1";
  auto [status, out] = tolva::testing::run_command(command);
  // This status answers null without a recorded failure; any other non-zero status fails the test,
  // though its output is still parsed.
  if (status == -1) return nullptr;
  EXPECT_EQ(status, 0) << out;
  auto parsed = base::parse_strict_value(out);
  EXPECT_TRUE(parsed) << out;
  return parsed ? *parsed : base::Json(nullptr);
}

}  // namespace tolva::outgoing::testing::compose
