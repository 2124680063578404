// The receipts' canonical form against vectors written by a second implementation (jcs_vectors.py, on
// Python's standard library), and the receipt digest check.

#include <gtest/gtest.h>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/house_client/routing_receipts.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {
namespace {

using base::Json;

// Each vector gives an input as JSON text, an optional member to leave out, and either the
// expected error or the expected canonical text with its SHA-256. The input runs through the same
// strict parser as real answers before write_jcs sees it.
TEST(CanonicalForm, MatchesIndependentlyComputedVectors) {
  auto vectors = base::parse_strict_value(tolva::testing::read_file(TOLVA_SOURCE_DIR "/tests/routing_wire/jcs_vectors.json"));
  ASSERT_TRUE(vectors);
  ASSERT_TRUE(vectors->is_array());
  // An empty vector file would otherwise pass without checking anything.
  ASSERT_GE(vectors->size(), 1u);
  for (const Json& v : *vectors) {
    SCOPED_TRACE(v["name"].get<std::string>());
    // The input is a string inside the vector file, so it is parsed a second time, apart from the
    // file around it.
    auto input = base::parse_strict_value(v["input"].get<std::string>());
    ASSERT_TRUE(input);
    const std::string omit = v["omit"].is_string() ? v["omit"].get<std::string>() : std::string();
    auto written = base::write_jcs(*input, omit);
    if (v["error"].is_string()) {
      ASSERT_FALSE(written) << *written;
      EXPECT_EQ(written.error(), v["error"].get<std::string>());
    } else {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(*written, v["canonical"].get<std::string>());
      // The digest is taken over the canonical bytes as written, so any difference in spacing,
      // order or escaping would show here too.
      EXPECT_EQ(base::digest(*written), v["sha256"].get<std::string>());
    }
  }
}

TEST(ReceiptDigest, SealedOverTheCanonicalFormWithoutItsOwnDigest) {
  // b = 1 and a = "é" after the digest member: the digest covers {"a":"é","b":1}.
  Json receipt = Json::object();
  receipt["receipt_sha256"] = base::digest("{\"a\":\"\xc3\xa9\",\"b\":1}");
  receipt["b"] = 1;
  receipt["a"] = "\xc3\xa9";
  EXPECT_TRUE(check_receipt_digest(receipt));
  EXPECT_EQ(receipt_digest(receipt).value(), receipt["receipt_sha256"].get<std::string>());

  struct Case {
    const char* name;
    const char* receipt;  // JSON text; @d is replaced by the digest of its canonical form
    std::string want;
  };
  const Case kCases[] = {
      {"not an object", R"(["x"])", "RC_RECEIPT_OBJECT_REQUIRED"},
      {"no digest member", R"({"a":1})", "RC_RECEIPT_HASH_MISMATCH"},
      {"digest not a string", R"({"a":1,"receipt_sha256":7})", "RC_RECEIPT_HASH_MISMATCH"},
      {"digest of other content", R"({"a":2,"receipt_sha256":"@d1"})", "RC_RECEIPT_HASH_MISMATCH"},
      {"upper-case digest", R"({"a":1,"receipt_sha256":"@D"})", "RC_RECEIPT_HASH_MISMATCH"},
      {"a fraction inside", R"({"a":1.5,"receipt_sha256":"@d"})", "RC_JCS_UNSUPPORTED_NUMBER"},
      {"journal_seq of 2^53", R"({"journal_seq":9007199254740992,"receipt_sha256":"@d"})", "RC_JCS_UNSUPPORTED_NUMBER"},
      {"nested digest member stays covered", R"({"n":{"receipt_sha256":"x"},"receipt_sha256":"@d_without_n"})",
       "RC_RECEIPT_HASH_MISMATCH"},
      {"sealed", R"({"a":1,"n":{"receipt_sha256":"x"},"receipt_sha256":"@d"})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = base::parse_strict_value(c.receipt);
    ASSERT_TRUE(value);
    // Only an object with a text digest can hold one of the @ tokens; other rows go to the check
    // without a substitution.
    if (value->is_object() && (*value)["receipt_sha256"].is_string()) {
      Json& member = (*value)["receipt_sha256"];
      const std::string token = member.get<std::string>();
      // Fails for the fraction and for 2^53. The token then stays in place, and the check must
      // report the number and not a wrong digest.
      auto own = base::write_jcs(*value, "receipt_sha256");
      if (token == "@d" && own) member = base::digest(*own);
      if (token == "@D" && own) {
        std::string upper = base::digest(*own);
        // std::toupper is undefined for negative values, hence the cast to unsigned char first.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        member = upper;
      }
      // The receipt holds a = 2 but gets the digest of a = 1, which is well formed and belongs to
      // other content.
      if (token == "@d1") member = base::digest(R"({"a":1})");
      // This is the digest that would result if the nested receipt_sha256 were left out as well.
      // It must not match, since only the outermost member is left out.
      if (token == "@d_without_n") member = base::digest(R"({"n":{}})");
    }
    auto outcome = check_receipt_digest(*value);
    if (c.want.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.want);
    }
  }
}

// The two receipts sit on either side of the depth limit: 64 is written, 65 is refused.
TEST(ReceiptDigest, TooDeepReceiptIsRefused) {
  // The receipt is at depth 0, so 64 arrays inside a member put the scalar at depth 65.
  auto deep = base::parse_strict_value(R"({"a":)" + std::string(64, '[') + "1" + std::string(64, ']') + "}");
  ASSERT_TRUE(deep);
  EXPECT_EQ(check_receipt_digest(*deep).error(), "RC_JCS_DEPTH");
  // With 63 arrays the scalar is at depth 64, which still fits.
  auto fits = base::parse_strict_value(R"({"a":)" + std::string(63, '[') + "1" + std::string(63, ']') + "}");
  ASSERT_TRUE(fits);
  // This error comes from the missing digest, which shows that the depth check let the receipt
  // through.
  EXPECT_EQ(check_receipt_digest(*fits).error(), "RC_RECEIPT_HASH_MISMATCH");
}

}  // namespace
}  // namespace tolva::house
