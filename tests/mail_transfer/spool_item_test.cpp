/*
 * Checks how one mail item is wrapped, judged and written as a document. Item data comes from a
 * hand-written house row, a converted journal record or a native draft; build_passive_item wraps
 * it under a variant, and check_passive_mail_item either accepts the result or returns an error
 * code. The rule tests are tables: each row damages a newly built valid item in one way and names
 * the expected code, so a row depends on its starting data being valid. Other tests fix the exact
 * bytes of the written document and the text of the origin keys.
 */
#include <gtest/gtest.h>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/mail_transfer/spool_item.hpp"
#include "tests/mail_transfer/free_channel.hpp"

namespace tolva::migration::testing {
namespace {

// Goes through the journal's own serializer and the real conversion instead of hand-written JSON,
// so these tests notice when the two stop fitting together.
Json outgoing_data(outgoing::DeliveryState state = outgoing::DeliveryState::SENT) {
  const outgoing::Record record = outgoing_record('3', state);
  // The file name repeats the digit given to outgoing_record 32 times, and the origin key test
  // expects that same 32-digit text as the operation id.
  auto data = convert_outgoing_record(outgoing::serialize_record(record), std::string(64, 'c'),
                                      std::string(32, '3') + ".json");
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void. After a failed conversion the caller gets a null Json and its own checks go on
  // to fail too.
  EXPECT_TRUE(data) << data.error();
  return data ? *data : Json();
}

// A valid row with no received_at and an empty sender, both of which the check accepts. Each
// 64-digit field repeats a different letter, so two fields swapped in a key or in the written
// document show up in the comparison.
Json minimal_house_row() {
  return Json{{"id", "mail-" + std::string(64, 'a')},
              {"account_id", "a"},
              {"sender", ""},
              {"recipient", "r@example.org"},
              {"subject", "S"},
              {"text", "T"},
              {"source_ref", "x"},
              {"body_sha256", std::string(64, 'b')},
              {"projection_sha256", std::string(64, 'c')},
              {"source_revision", std::string(64, 'd')},
              {"generation", std::string(64, 'e')},
              {"state", "UNSENT"},
              {"delivery_available", false},
              {"send_default", "OWNER_REVIEW_REQUIRED"}};
}

// Pins the format byte by byte. A change to member names, order or spacing fails here, and would
// also change the bytes of items already written.
TEST(PassiveItem, TheItemFileListsEveryMemberSortedAndRewritesIdentically) {
  const Json item = build_passive_item("HOUSE_REPLY", minimal_house_row());
  ASSERT_TRUE(check_passive_mail_item(item));
  auto bytes = write_item_document(item);
  ASSERT_TRUE(bytes);
  // Members are sorted at both levels, with no spaces and one line break at the end. The row above
  // lists id first, while the written data starts with account_id. The literal is split only to
  // insert the repeated digits.
  const std::string expected =
      R"({"data":{"account_id":"a","body_sha256":")" + std::string(64, 'b') +
      R"(","delivery_available":false,"generation":")" + std::string(64, 'e') + R"(","id":"mail-)" +
      std::string(64, 'a') + R"(","projection_sha256":")" + std::string(64, 'c') +
      R"(","recipient":"r@example.org","send_default":"OWNER_REVIEW_REQUIRED","sender":"","source_ref":"x",)"
      R"("source_revision":")" + std::string(64, 'd') +
      R"(","state":"UNSENT","subject":"S","text":"T"},"delivery_available":false,"requires_fresh_review":true,)"
      R"("retry_available":false,"schema":"TOLVA_RECOVERED_MAIL_DATA_V1","source_current_verified":false,)"
      R"("variant":"HOUSE_REPLY"})" "\n";
  EXPECT_EQ(*bytes, expected);
  // Parsing the document and writing it again must give the same bytes, so nothing is lost or
  // reordered on a round trip.
  auto back = base::parse_strict_json(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_item_document(*back).value(), expected);
}

TEST(PassiveItem, OriginKeysAndSourceStates) {
  const Json row = minimal_house_row();
  // The key is the text of a compact JSON array, and its order matters: id (a), then generation
  // (e), then source_revision (d). Reordering the parts would give the same row another key.
  EXPECT_EQ(passive_origin_key("HOUSE_REPLY", row).value(),
            "[\"mail-" + std::string(64, 'a') + "\",\"" + std::string(64, 'e') + "\",\"" + std::string(64, 'd') +
                "\"]");
  // An outgoing mail is identified by its operation id alone, still written as an array of one.
  EXPECT_EQ(passive_origin_key("OUTGOING_AUTHORED", outgoing_data()).value(), "[\"" + std::string(32, '3') + "\"]");
  EXPECT_EQ(passive_origin_key("NATIVE_GMAIL_REPLY", native_draft(1)).value(),
            "[\"" + native_draft(1)["id"].get<std::string>() + "\",\"" + std::string(64, 'b') + "\"]");
  // An unknown variant is an error here, not an empty key.
  EXPECT_EQ(passive_origin_key("HOUSE", row).error(), "MAIL_TRANSFER_VARIANT");
  EXPECT_EQ(passive_source_state("HOUSE_REPLY", row), "UNSENT");
  EXPECT_EQ(passive_source_state("OUTGOING_AUTHORED", outgoing_data(outgoing::DeliveryState::SENDING)), "SENDING");
  // Data without a delivery state gives an empty text, so a caller has to treat an empty state as
  // unknown.
  EXPECT_EQ(passive_source_state("OUTGOING_AUTHORED", Json::object()), "");
}

TEST(PassiveItem, EveryOutgoingDeliveryStateOfTheJournalIsAValidItem) {
  using outgoing::DeliveryState;
  // The states are listed by hand, so a state added to the journal is tested only once it is added
  // here as well.
  for (auto state : {DeliveryState::PREPARED, DeliveryState::SENDING, DeliveryState::SENT, DeliveryState::UNKNOWN,
                     DeliveryState::ABANDONED}) {
    SCOPED_TRACE(outgoing::state_name(state));
    auto ok = check_passive_mail_item(build_passive_item("OUTGOING_AUTHORED", outgoing_data(state)));
    EXPECT_TRUE(ok) << ok.error();
  }
  auto native = check_passive_mail_item(build_passive_item("NATIVE_GMAIL_REPLY", native_draft(3)));
  EXPECT_TRUE(native) << native.error();
}

// One row of a rule table. The change receives the whole item, so it can reach the outer members
// as well as those under data.
struct Case {
  const char* name;
  std::string variant;
  std::function<void(Json& item)> change;
  std::string want;  // "" = accepted
};

void run(const std::vector<Case>& cases, const Json& data) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every row, so one row's change cannot leak into the next.
    Json item = build_passive_item(c.variant, data);
    c.change(item);
    auto checked = check_passive_mail_item(item);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // Fatal, because error() may only be read from a failed result. A wrongly accepted item
      // therefore ends this table, and its later rows do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.want);
    }
  }
}

TEST(PassiveItem, DocumentAndHouseRowRules) {
  // Both helpers return a change that captures key and value by copy, since it runs after the
  // helper has returned. Assigning to an absent key adds it, which is how received_at gets into
  // the row and how note becomes the eighth outer member.
  const auto set = [](std::string key, Json value) { return [=](Json& i) { i["data"][key] = value; }; };
  const auto top = [](std::string key, Json value) { return [=](Json& i) { i[key] = value; }; };
  run({
          {"members in any order", "HOUSE_REPLY", [](Json&) {}, ""},
          {"requires_fresh_review false", "HOUSE_REPLY", top("requires_fresh_review", false),
           "MAIL_TRANSFER_PASSIVE_SHAPE"},
          {"retry_available true", "HOUSE_REPLY", top("retry_available", true), "MAIL_TRANSFER_PASSIVE_SHAPE"},
          {"an eighth member", "HOUSE_REPLY", top("note", "x"), "MAIL_TRANSFER_PASSIVE_SHAPE"},
          {"another schema version", "HOUSE_REPLY", top("schema", "TOLVA_RECOVERED_MAIL_DATA_V2"),
           "MAIL_TRANSFER_PASSIVE_SHAPE"},
          {"variant HOUSE", "HOUSE_REPLY", top("variant", "HOUSE"), "MAIL_TRANSFER_VARIANT"},
          {"variant a number", "HOUSE_REPLY", top("variant", 1), "MAIL_TRANSFER_VARIANT"},
          {"upper-case hex in the id", "HOUSE_REPLY", set("id", "mail-" + std::string(64, 'A')),
           "MAIL_TRANSFER_HOUSE_ROW"},
          {"upper-case id prefix", "HOUSE_REPLY", set("id", "MAIL-" + std::string(64, 'a')),
           "MAIL_TRANSFER_HOUSE_ROW"},
          {"a text of spaces and line breaks", "HOUSE_REPLY", set("text", " \n \r\n"), "MAIL_TRANSFER_HOUSE_ROW"},
          {"a text with a tab and line breaks", "HOUSE_REPLY", set("text", "a\tb\r\nc"), ""},
          {"a subject with a tab", "HOUSE_REPLY", set("subject", "a\tb"), "MAIL_TRANSFER_HOUSE_ROW"},
          {"an empty account id", "HOUSE_REPLY", set("account_id", ""), "MAIL_TRANSFER_HOUSE_ROW"},
          {"received_at null", "HOUSE_REPLY", set("received_at", nullptr), "MAIL_TRANSFER_HOUSE_ROW"},
          {"received_at a text", "HOUSE_REPLY", set("received_at", "yesterday"), ""},
          {"state SENT", "HOUSE_REPLY", set("state", "SENT"), "MAIL_TRANSFER_HOUSE_ROW"},
          {"a subject of 512 multi-byte characters", "HOUSE_REPLY", set("subject", [] {
             std::string s;
             // Each of these characters takes two bytes in UTF-8, so the subject is 1024 bytes
             // long and still accepted, while 513 one-byte characters are refused. The limit
             // counts characters, not bytes.
             for (int i = 0; i < 512; ++i) s += "\u00e9";
             return s;
           }()), ""},
          {"a subject of 513 characters", "HOUSE_REPLY", set("subject", std::string(513, 's')),
           "MAIL_TRANSFER_HOUSE_ROW"},
      },
      minimal_house_row());
}

TEST(PassiveItem, OutgoingRules) {
  const auto set = [](std::string key, Json value) { return [=](Json& i) { i["data"][key] = value; }; };
  // The addresses are all different, because a repeated address is refused with the same code and
  // would hide whether the count was the cause.
  const auto addresses = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back("p" + std::to_string(i) + "@example.org");
    return list;
  };
  // Encodes and digests the same bytes, so an attachment is consistent in itself and a row fails
  // only for what it alters.
  const auto attachment = [](const std::string& id, const std::string& bytes) {
    return Json{{"origin_blob_id", id}, {"filename", "f.bin"}, {"media_type", "application/octet-stream"},
                {"data_base64", base::base64_encode(bytes)}, {"sha256", base::sha256_hex(bytes)}};
  };
  // Sets both lists together because they must name the same blobs: an id given twice or left out
  // is refused.
  const auto attach = [](Json list, Json ids) {
    return [=](Json& i) {
      i["data"]["attachments"] = list;
      i["data"]["origin_blob_ids"] = ids;
    };
  };
  // Exactly 8 × 1,048,576 bytes. One more byte breaks the limit for a single attachment; two of
  // these plus a one-byte third come to 16,777,217 bytes, with no single file over 8 MiB.
  const std::string eight_mib(8'388'608, 'z');
  // Sets the four members at once because they are judged together. The rows show that SENT allows
  // no reason, UNKNOWN needs one, and the provider ids come both or neither.
  const auto history = [](Json state, Json reason, Json message, Json thread) {
    return [=](Json& i) {
      i["data"]["source_delivery_state"] = state;
      i["data"]["source_reason"] = reason;
      i["data"]["source_provider_message_id"] = message;
      i["data"]["source_provider_thread_id"] = thread;
    };
  };
  const std::string blob = "PDF";
  // 49 references of 82 bytes and a last one whose local part has `last_local` characters.
  const auto references = [](std::size_t last_local) {
    // The fixed characters around a local part take 18 bytes. 49 × (64 + 18) is 4018; a last local
    // part of 60 adds 78 for 4096, accepted, and 61 adds 79 for 4097, refused. Only the references
    // themselves count, with nothing added for separators.
    return [=](Json& i) {
      Json refs = Json::array();
      for (int n = 0; n < 49; ++n) refs.push_back("<" + std::string(64, 'r') + "@abcdefghij.orgx>");
      refs.push_back("<" + std::string(last_local, 'q') + "@abcdefghij.orgx>");
      i["data"]["source_history"]["references"] = refs;
    };
  };
  // The first row changes nothing and proves the starting item valid, so later refusals come from
  // their own change. Several limits are tested from both sides, such as 100 and 101 addresses.
  // The created_at value is the first second of the year 10000, and the eml is 33,554,432 bytes
  // plus one.
  run({
          {"a SENT reply as the journal keeps it", "OUTGOING_AUTHORED", [](Json&) {}, ""},
          {"101 addresses", "OUTGOING_AUTHORED", set("to", addresses(101)), "MAIL_TRANSFER_RECIPIENTS"},
          {"100 addresses", "OUTGOING_AUTHORED", set("to", addresses(100)), ""},
          {"no address at all", "OUTGOING_AUTHORED", set("to", Json::array()), "MAIL_TRANSFER_RECIPIENTS"},
          {"one address in to and bcc in other case", "OUTGOING_AUTHORED",
           [](Json& i) { i["data"]["bcc"] = Json::array({"ANN@example.org"}); }, "MAIL_TRANSFER_RECIPIENTS"},
          {"created_at past 9999", "OUTGOING_AUTHORED", set("created_at", 253'402'300'800ull),
           "MAIL_TRANSFER_OUTGOING_DATA"},
          {"created_at negative", "OUTGOING_AUTHORED", set("created_at", -1), "MAIL_TRANSFER_OUTGOING_DATA"},
          {"created_at with a fraction", "OUTGOING_AUTHORED", set("created_at", 1.5), "MAIL_TRANSFER_OUTGOING_DATA"},
          {"an eml of 32 MiB and one byte", "OUTGOING_AUTHORED", set("eml", std::string(33'554'433, 'e')),
           "MAIL_TRANSFER_OUTGOING_DATA"},
          {"an upper-case operation id", "OUTGOING_AUTHORED", set("origin_operation_id", std::string(32, 'A')),
           "MAIL_TRANSFER_OUTGOING_DATA"},
          {"an account address that is none", "OUTGOING_AUTHORED",
           [](Json& i) { i["data"]["account_history"]["address"] = "owner"; }, "MAIL_TRANSFER_OUTGOING_HISTORY"},
          {"source_history null", "OUTGOING_AUTHORED", set("source_history", nullptr), ""},
          {"source_history empty", "OUTGOING_AUTHORED", set("source_history", Json::object()),
           "MAIL_TRANSFER_OUTGOING_CONTEXT"},
          {"a reference without angle brackets", "OUTGOING_AUTHORED",
           [](Json& i) { i["data"]["source_history"]["references"] = Json::array({"a@example.org"}); },
           "MAIL_TRANSFER_OUTGOING_CONTEXT"},
          {"references of 4097 bytes together", "OUTGOING_AUTHORED", references(61), "MAIL_TRANSFER_OUTGOING_CONTEXT"},
          {"references of 4096 bytes together", "OUTGOING_AUTHORED", references(60), ""},
          {"17 attachments", "OUTGOING_AUTHORED",
           [&](Json& i) {
             Json list = Json::array();
             Json ids = Json::array();
             // Ids b0 to b16, each with one byte of content, keep the sizes, digests and id list
             // valid, so only the number of attachments is wrong.
             for (int n = 0; n < 17; ++n) {
               list.push_back(attachment("b" + std::to_string(n), "x"));
               ids.push_back("b" + std::to_string(n));
             }
             // The lists exist only inside this change, so the change that attach returns is
             // applied at once.
             attach(list, ids)(i);
           },
           "MAIL_TRANSFER_ATTACHMENTS"},
          {"base64 missing its padding", "OUTGOING_AUTHORED",
           [&](Json& i) {
             Json a = attachment("blob-1", "PD");
             // The encoding of PD with its closing equals sign left off. The digest still belongs
             // to PD, so the padding is the only fault.
             a["data_base64"] = "UEQ";
             attach(Json::array({a}), Json::array({"blob-1"}))(i);
           },
           "MAIL_TRANSFER_ATTACHMENTS"},
          {"an attachment of 8 MiB and one byte", "OUTGOING_AUTHORED",
           attach(Json::array({attachment("blob-1", eight_mib + "z")}), Json::array({"blob-1"})),
           "MAIL_TRANSFER_ATTACHMENTS"},
          {"two of 8 MiB and one more byte", "OUTGOING_AUTHORED",
           attach(Json::array({attachment("a", eight_mib), attachment("b", eight_mib), attachment("c", "z")}),
                  Json::array({"a", "b", "c"})),
           "MAIL_TRANSFER_ATTACHMENTS"},
          {"blob ids naming one twice", "OUTGOING_AUTHORED",
           attach(Json::array({attachment("blob-1", blob)}), Json::array({"blob-1", "blob-1"})),
           "MAIL_TRANSFER_ATTACHMENTS"},
          {"blob ids missing one", "OUTGOING_AUTHORED",
           attach(Json::array({attachment("blob-1", blob)}), Json::array()), "MAIL_TRANSFER_ATTACHMENTS"},
          {"a digest of another content", "OUTGOING_AUTHORED",
           [&](Json& i) { i["data"]["attachments"][0]["sha256"] = base::sha256_hex("other"); },
           "MAIL_TRANSFER_ATTACHMENTS"},
          {"a preview that is no preview", "OUTGOING_AUTHORED", set("saved_preview", "text"),
           "MAIL_TRANSFER_PREVIEW"},
          {"SENT with a reason", "OUTGOING_AUTHORED", history("SENT", "INTERRUPTED", "gm", "th"),
           "MAIL_TRANSFER_HISTORICAL_STATE"},
          {"UNKNOWN without a reason", "OUTGOING_AUTHORED", history("UNKNOWN", nullptr, nullptr, nullptr),
           "MAIL_TRANSFER_HISTORICAL_STATE"},
          {"SENDING with provider ids", "OUTGOING_AUTHORED", history("SENDING", nullptr, "gm", "th"),
           "MAIL_TRANSFER_HISTORICAL_STATE"},
          {"one provider id only", "OUTGOING_AUTHORED", history("UNKNOWN", "INTERRUPTED", "gm", nullptr),
           "MAIL_TRANSFER_HISTORICAL_STATE"},
          {"an empty provider id", "OUTGOING_AUTHORED", history("SENT", nullptr, "", "th"),
           "MAIL_TRANSFER_HISTORICAL_STATE"},
          {"UNKNOWN with a reason and ids", "OUTGOING_AUTHORED",
           history("UNKNOWN", "TRANSPORT_AMBIGUOUS", "gm", "th"), ""},
          {"UNKNOWN with a reason, no ids", "OUTGOING_AUTHORED",
           history("UNKNOWN", "PERSISTENCE_UNCERTAIN", nullptr, nullptr), ""},
          {"a state the journal never has", "OUTGOING_AUTHORED", history("QUEUED", nullptr, nullptr, nullptr),
           "MAIL_TRANSFER_HISTORICAL_STATE"},
      },
      outgoing_data());
}

// Refusals carry the drafts store's code instead of a MAIL_TRANSFER one, so a caller must expect
// both families. In the last row a member changes while the id stays, and the two no longer belong
// together.
TEST(PassiveItem, ANativeDraftIsJudgedByTheDraftsStoresOwnCheck) {
  run({
          {"the stored projection", "NATIVE_GMAIL_REPLY", [](Json&) {}, ""},
          {"a sent draft", "NATIVE_GMAIL_REPLY", [](Json& i) { i["data"]["state"] = "SENT"; },
           "TRANSMIT_STORED_DRAFT_HELD"},
          {"a projection id of other members", "NATIVE_GMAIL_REPLY",
           [](Json& i) { i["data"]["provider_message_id"] = "m9"; }, "TRANSMIT_STORED_DRAFT_HELD"},
      },
      native_draft(1));
}

}  // namespace
}  // namespace tolva::migration::testing
