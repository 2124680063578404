// The family operations on a real store folder: request checks, generations, each record kind, the
// capability catalog, the removal cascade of interests and the job queue's local actions.

#include <gtest/gtest.h>

#include "src/base/digest.hpp"
#include "src/family/family_fields.hpp"
#include "tests/family/family_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::family {
namespace {

using testing::FamilyTest;
using testing::kBinding;

Json patched(Json base, const Json& patch) {
  base.merge_patch(patch);
  return base;
}

const Json kAccount = {{"name", "Ann"}, {"provider", "mail.example"}, {"address", "ann@example.org"}, {"category", "PERSONAL"}};

// A catalog with one entry, for the product and plugin paths the shipped (empty) catalog cannot reach.
constexpr std::string_view kTestCatalog =
    R"({"entries":[{"allowed_hosts":["shop.example",7],"id":"kettle"},{"id":"lamp"}],"schema":"TOLVA_CAPABILITY_CATALOG_V1"})";

TEST_F(FamilyTest, RequestChecksComeBeforeTheOperation) {
  op(change(Json{{"op", "account_put"}, {"account", kAccount}}));  // generation 1
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"a key outside the fourteen, also for get", {{"op", "get"}, {"filter", 1}}, "FAMILY_UNKNOWN_FIELD"},
      {"not an object", Json::array({"get"}), "FAMILY_OBJECT_REQUIRED"},
      {"op not text", {{"op", 3}}, "FAMILY_OP"},
      {"no op", {{"expected_generation", 1}}, "FAMILY_OP"},
      {"unknown op, current generation", {{"op", "account_rename"}, {"expected_generation", 1}}, "FAMILY_OP"},
      {"unknown op, stale generation", {{"op", "account_rename"}, {"expected_generation", 0}}, "FAMILY_STALE_GENERATION"},
      {"stale generation", {{"op", "account_remove"}, {"id", "x"}, {"expected_generation", 0}}, "FAMILY_STALE_GENERATION"},
      {"missing generation", {{"op", "account_remove"}, {"id", "x"}}, "FAMILY_STALE_GENERATION"},
      {"generation as a double", {{"op", "account_remove"}, {"id", "x"}, {"expected_generation", 1.0}},
       "FAMILY_STALE_GENERATION"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.request), c.want);
  }
  EXPECT_EQ(generation(), 1u) << "nothing was written";
  for (const char* read_op : {"get", "calendar_export", "mobile_export"}) {
    SCOPED_TRACE(read_op);
    EXPECT_EQ(op(Json{{"op", read_op}, {"expected_generation", 99}})["data"]["generation"], 1);
  }
  EXPECT_EQ(generation(), 1u) << "reads never write";
}

TEST_F(FamilyTest, AccountsAreCheckedMintedReplacedInPlaceAndKeptUnique) {
  Json first = op(change(Json{{"op", "account_put"}, {"account", kAccount}}));
  const Json stored_account = first["data"]["accounts"][0];
  const std::string id = stored_account["id"];
  EXPECT_TRUE(id.starts_with("account-") && id.size() == 56) << id;
  EXPECT_EQ(stored_account["status"], "CONFIGURATION_ONLY");
  EXPECT_EQ(first["data"]["generation"], 1);

  Json second = kAccount;
  second["address"] = "bob@example.org";
  op(change(Json{{"op", "account_put"}, {"account", second}}));
  Json renamed = kAccount;
  renamed["id"] = id;
  renamed["name"] = "Ann B";
  Json data = op(change(Json{{"op", "account_put"}, {"account", renamed}}))["data"];
  EXPECT_EQ(data["accounts"][0]["name"], "Ann B") << "replaced in place, keeping its position";
  EXPECT_EQ(data["accounts"].size(), 2u);

  struct Case {
    const char* name;
    Json account;
    std::string want;
  };
  auto with = [](const char* key, Json value) {
    Json a = kAccount;
    if (value.is_discarded()) a.erase(key); else a[key] = std::move(value);
    return a;
  };
  const Case kCases[] = {
      {"same address, other id", kAccount, "FAMILY_DUPLICATE_ACCOUNT"},
      {"unknown category", with("category", "FAMILY"), "FAMILY_CATEGORY"},
      {"category checked before address", patched(with("address", "broken"), {{"category", "x"}}), "FAMILY_CATEGORY"},
      {"bad address", with("address", "ann"), "FAMILY_INVALID_EMAIL"},
      {"name 101 bytes", patched(with("name", std::string(101, 'n')), {{"address", "c@d"}}), "FAMILY_INVALID_TEXT"},
      {"provider missing", patched(with("provider", Json(Json::value_t::discarded)), {{"address", "c@d"}}),
       "FAMILY_STRING_REQUIRED"},
      {"an extra field", with("phone", "1"), "FAMILY_UNKNOWN_FIELD"},
      {"not an object", "ann", "FAMILY_OBJECT_REQUIRED"},
      {"an API key as name", patched(with("name", "sk-ant-api03"), {{"address", "c@d"}}),
       "FAMILY_CREDENTIAL_NOT_ALLOWED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(change(Json{{"op", "account_put"}, {"account", c.account}})), c.want);
  }
}

TEST_F(FamilyTest, RemovingAnAbsentIdStillWritesAndRaisesTheGeneration) {
  for (const char* remove_op : {"account_remove", "project_remove", "interest_remove"}) {
    SCOPED_TRACE(remove_op);
    const std::uint64_t before = generation();
    EXPECT_EQ(op(change(Json{{"op", remove_op}, {"id", "nothing-here"}}))["data"]["generation"], before + 1);
  }
  EXPECT_EQ(refused(change(Json{{"op", "account_remove"}, {"id", ""}})), "FAMILY_ID_REQUIRED");
}

TEST_F(FamilyTest, RemovingAnInterestSuppressesItsTopicAndCascades) {
  Json data = default_family_document();
  data["interests"] = Json::array({Json{{"id", "i1"}, {"topic", "gardening"}, {"status", "USER"}, {"provenance", Json::array()}},
                                   Json{{"id", "i2"}, {"topic", "gardening"}, {"status", "USER"}, {"provenance", Json::array()}}});
  data["memories"] = Json::array({Json{{"id", "m1"}, {"interest_id", "i1"}}, Json{{"id", "m2"}, {"interest_id", "i2"}}});
  data["projects"] = Json::array({Json{{"id", "p1"}, {"origin", "MAIL_INTEREST"}, {"interest_ids", {"i1"}}},
                                  Json{{"id", "p2"}, {"interest_ids", {"i1", "i2", "i1"}}},
                                  Json{{"id", "p3"}, {"origin", "MAIL_INTEREST"}, {"interest_ids", {"i2"}}}});
  put_document(data);

  Json after = op(Json{{"op", "interest_remove"}, {"id", "i1"}, {"expected_generation", 0}})["data"];
  EXPECT_EQ(after["suppressed_topics"], Json::array({"gardening"}));
  EXPECT_EQ(after["interests"].size(), 1u);
  EXPECT_EQ(after["memories"], Json::array({Json{{"id", "m2"}, {"interest_id", "i2"}}}));
  EXPECT_EQ(after["projects"], Json::array({Json{{"id", "p2"}, {"interest_ids", {"i2"}}},
                                            Json{{"id", "p3"}, {"origin", "MAIL_INTEREST"}, {"interest_ids", {"i2"}}}}));

  after = op(change(Json{{"op", "interest_remove"}, {"id", "i2"}}))["data"];
  EXPECT_EQ(after["suppressed_topics"], Json::array({"gardening"})) << "a topic is suppressed once";
}

TEST_F(FamilyTest, InterestsKeepTheirProvenanceAndNothingElseWhenRewritten) {
  Json data = default_family_document();
  data["interests"] = Json::array({Json{{"id", "i1"}, {"topic", "t"}, {"status", "INFERRED"}, {"confidence", 3},
                                        {"provenance", Json::array({Json{{"message_id", "m"}}})}}});
  put_document(data);
  Json after = op(Json{{"op", "interest_put"}, {"expected_generation", 0},
                       {"interest", {{"id", "i1"}, {"topic", "garden"}, {"label", "Our garden"}}}})["data"];
  EXPECT_EQ(after["interests"][0], (Json{{"id", "i1"}, {"topic", "garden"}, {"label", "Our garden"}, {"status", "USER"},
                                         {"provenance", Json::array({Json{{"message_id", "m"}}})}}));
  after = op(change(Json{{"op", "interest_put"}, {"interest", {{"topic", "music"}, {"label", "Music"}}}}))["data"];
  EXPECT_EQ(after["interests"][1]["provenance"], Json::array());
  EXPECT_EQ(refused(change(Json{{"op", "interest_put"}, {"interest", {{"topic", std::string(81, 't')}, {"label", "x"}}}})),
            "FAMILY_INVALID_TEXT");
}

TEST_F(FamilyTest, ProjectsNameStoredInterestsAndAcceptedProducts) {
  Json data = default_family_document();
  data["interests"] = Json::array({Json{{"id", "i1"}, {"provenance", Json::array()}}});
  data["products"] = Json::array({Json{{"id", "prod-1"}, {"product_id", "kettle"}},
                                  Json{{"id", "prod-2"}, {"product_id", "retired"}}});
  data["projects"] = Json::array({Json{{"id", "p1"}, {"product_ids", {"prod-2"}}}});
  put_document(data);
  env_.catalog = kTestCatalog;
  const Json base{{"title", "Shed"}, {"interest_ids", {"i1"}}, {"product_ids", Json::array()}, {"next_step", "Buy wood\nthen paint"},
                  {"status", "ACTIVE"}};
  struct Case {
    const char* name;
    Json patch;
    std::string want;
  };
  const Case kCases[] = {
      {"an unknown interest", {{"interest_ids", {"i1", "i9"}}}, "FAMILY_UNKNOWN_INTEREST"},
      {"status outside the three", {{"status", "PAUSED"}}, "FAMILY_PROJECT_STATUS"},
      {"status before interests", {{"status", "PAUSED"}, {"interest_ids", {"i9"}}}, "FAMILY_PROJECT_STATUS"},
      {"product not stored", {{"product_ids", {"prod-9"}}}, "FAMILY_UNKNOWN_PRODUCT"},
      {"product without catalog entry, new project", {{"product_ids", {"prod-2"}}}, "FAMILY_UNKNOWN_PRODUCT"},
      {"product without catalog entry, already listed", {{"id", "p1"}, {"product_ids", {"prod-2"}}}, ""},
      {"product with catalog entry", {{"product_ids", {"prod-1"}}}, ""},
      {"101 interest ids", {{"interest_ids", Json(std::vector<std::string>(101, "i1"))}}, "FAMILY_LIMIT"},
      {"interest ids missing", {{"interest_ids", nullptr}}, "FAMILY_ARRAY_REQUIRED"},
      {"next step 4097 bytes", {{"next_step", std::string(4097, 's')}}, "FAMILY_INVALID_TEXT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json project = base;
    project.merge_patch(c.patch);
    if (c.patch.contains("interest_ids") && c.patch["interest_ids"].is_null()) project.erase("interest_ids");
    auto answer = apply_family_op(root(), kBinding, change(Json{{"op", "project_put"}, {"project", project}}), env_);
    if (c.want.empty()) {
      EXPECT_TRUE(answer.has_value()) << answer.error();
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.want);
    }
  }
}

TEST_F(FamilyTest, ProductsAndPluginsMustNameTheCapabilityCatalog) {
  const Json product{{"product_id", "kettle"}, {"title", "Kettle"}, {"notes", ""}, {"information_url", "https://shop.example/k"}};
  EXPECT_EQ(refused(change(Json{{"op", "product_record"}, {"product", product}})), "FAMILY_PRODUCT_UNKNOWN")
      << "the shipped catalog has no entries";
  EXPECT_EQ(refused(change(Json{{"op", "plugin_put"}, {"plugin", {{"id", "kettle"}, {"status", "SAVED"}}}})),
            "FAMILY_PRODUCT_UNKNOWN");

  env_.catalog = kTestCatalog;
  Json saved = op(change(Json{{"op", "product_record"}, {"product", product}}))["data"]["products"][0];
  EXPECT_EQ(saved["status"], "USER_SAVED");
  EXPECT_EQ(saved["information_url"], "https://shop.example/k");
  for (const char* key : {"review_url", "youtube_url", "referral_url"}) EXPECT_EQ(saved[key], nullptr) << key;

  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"URL on another host", {{"op", "product_record"}, {"product", patched(product, {{"review_url", "https://x.example/"}})}},
       "FAMILY_URL_HOST"},
      {"entry without hosts", {{"op", "product_record"}, {"product", {{"product_id", "lamp"}, {"title", "L"}, {"notes", ""}, {"youtube_url", "https://shop.example/"}}}},
       "FAMILY_URL_HOST"},
      {"plain-HTTP URL", {{"op", "product_record"}, {"product", patched(product, {{"referral_url", "http://shop.example/"}})}}, "FAMILY_URL"},
      {"plugin status", {{"op", "plugin_put"}, {"plugin", {{"id", "kettle"}, {"status", "ON"}}}}, "FAMILY_PLUGIN_STATUS"},
      {"disable a plugin never saved", {{"op", "plugin_put"}, {"plugin", {{"id", "lamp"}, {"status", "DISABLED"}}}}, "FAMILY_PRODUCT_UNKNOWN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(change(c.request)), c.want);
  }
  op(change(Json{{"op", "plugin_put"}, {"plugin", {{"id", "lamp"}, {"status", "SAVED"}}}}));
  Json plugins = op(change(Json{{"op", "plugin_put"}, {"plugin", {{"id", "lamp"}, {"status", "DISABLED"}}}}))["data"]["plugins"];
  EXPECT_EQ(plugins, Json::array({Json{{"id", "lamp"}, {"status", "DISABLED"}}}));
}

TEST_F(FamilyTest, PolicyIsReplacedWholeAfterItsChecks) {
  const Json policy{{"auto_reply", true}, {"auto_junk", false}, {"auto_memory", false}, {"calendar_sync", true},
                    {"mobile_sync", false}, {"reply_template", "Away\tuntil Monday"}, {"blacklist", {"spam@x.example"}}};
  EXPECT_EQ(op(change(Json{{"op", "policy_put"}, {"policy", policy}}))["data"]["policy"], policy);
  struct Case {
    const char* name;
    Json patch;
    std::string want;
  };
  const Case kCases[] = {
      {"a flag as text", {{"auto_junk", "false"}}, "FAMILY_POLICY"},
      {"a flag missing", {{"mobile_sync", nullptr}}, "FAMILY_POLICY"},
      {"a bad address", {{"blacklist", {"ok@x", "nope"}}}, "FAMILY_INVALID_EMAIL"},
      {"blacklist not a list", {{"blacklist", "a@b"}}, "FAMILY_ARRAY_REQUIRED"},
      {"template too long", {{"reply_template", std::string(16385, 't')}}, "FAMILY_INVALID_TEXT"},
      {"an extra switch", {{"auto_buy", true}}, "FAMILY_UNKNOWN_FIELD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json p = policy;
    p.merge_patch(c.patch);
    EXPECT_EQ(refused(change(Json{{"op", "policy_put"}, {"policy", p}})), c.want);
  }
  Json blacklist = Json::array();
  for (int i = 0; i < 1001; ++i) blacklist.push_back("a" + std::to_string(i) + "@x");
  EXPECT_EQ(refused(change(Json{{"op", "policy_put"}, {"policy", patched(policy, {{"blacklist", blacklist}})}})),
            "FAMILY_LIMIT");
}

TEST_F(FamilyTest, AFullCollectionRefusesANewIdAndAcceptsAReplacement) {
  Json data = default_family_document();
  for (int i = 0; i < 2000; ++i) {
    data["accounts"].push_back(Json{{"id", "a" + std::to_string(i)}, {"address", std::to_string(i) + "@x"}});
  }
  put_document(data);
  EXPECT_EQ(refused(Json{{"op", "account_put"}, {"expected_generation", 0}, {"account", kAccount}}), "FAMILY_LIMIT");
  Json replacing = kAccount;
  replacing["id"] = "a5";
  EXPECT_EQ(op(Json{{"op", "account_put"}, {"expected_generation", 0}, {"account", replacing}})["data"]["accounts"][5]["name"],
            "Ann");
}

TEST_F(FamilyTest, LocalJobsWaitForApprovalWithTheirTokenAndFileTheirRecords) {
  struct Case {
    const char* action;
    Json payload;
    const char* collection;
  };
  const Case kCases[] = {
      {"FILE_MEMORY", {{"title", "Grandma's recipe"}, {"text", "Flour,\nsugar"}}, "memories"},
      {"MOBILE_SYNC", {{"note", "Pick up Ada at 4"}}, "mobile"},
      {"CALENDAR_EVENT", {{"title", "Dentist"}, {"start", "2025-03-01T09:30:00Z"}, {"end", "2025-03-01T10:00:00Z"}, {"notes", ""}},
       "events"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.action);
    Json queued = op(change(Json{{"op", "queue"}, {"action", c.action}, {"payload", c.payload}}));
    const Json job = queued["queued"];
    EXPECT_EQ(job["status"], "AWAITING_REVIEW");
    EXPECT_EQ(job["created_at"], clock_.unix_seconds());
    Json unsigned_job = job;
    unsigned_job.erase("approval_token");
    EXPECT_EQ(job["approval_token"],
              base::json_digest(Json::array({"family-review-v1", family_owner_digest(kBinding), unsigned_job})));

    std::string wrong = job["approval_token"];
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    EXPECT_EQ(refused(change(Json{{"op", "approve"}, {"id", job["id"]}, {"token", wrong}})), "FAMILY_REVIEW_CHANGED");
    clock_.advance(std::chrono::seconds(60));
    Json approved = op(change(Json{{"op", "approve"}, {"id", job["id"]}, {"token", job["approval_token"]}}))["data"];
    const Json& filed = approved[c.collection].back();
    EXPECT_EQ(filed["id"], job["id"]);
    EXPECT_EQ(filed["created_at"], clock_.unix_seconds());
    const Json& done = approved["queue"].back();
    EXPECT_EQ(done["status"], "COMPLETED_LOCAL");
    EXPECT_EQ(done["reviewed_at"], clock_.unix_seconds());
    EXPECT_EQ(refused(change(Json{{"op", "approve"}, {"id", job["id"]}, {"token", job["approval_token"]}})), "FAMILY_JOB_STATE");
    EXPECT_EQ(refused(change(Json{{"op", "retry"}, {"id", job["id"]}})), "FAMILY_RETRY_HELD");
  }
}

TEST_F(FamilyTest, JobPayloadsAndMailJobsAreCheckedBeforeTheyQueue) {
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"JUNK without payload", {{"action", "JUNK"}}, "FAMILY_OBJECT_REQUIRED"},
      {"JUNK with a text", {{"action", "JUNK"}, {"payload", {{"text", "x"}}}}, "FAMILY_UNKNOWN_FIELD"},
      {"JUNK without admitted mail", {{"action", "JUNK"}, {"payload", Json::object()}}, "FAMILY_MAIL_STALE"},
      {"reply of blanks", {{"action", "AUTO_REPLY"}, {"payload", {{"text", "  \n \t"}}}}, "FAMILY_EMPTY_DRAFT"},
      {"event ending at its start",
       {{"action", "CALENDAR_EVENT"},
        {"payload", {{"title", "x"}, {"start", "2025-03-01T09:30:00Z"}, {"end", "2025-03-01T09:30:00Z"}, {"notes", ""}}}},
       "FAMILY_DATE_RANGE"},
      {"event with a bad date",
       {{"action", "CALENDAR_EVENT"}, {"payload", {{"title", "x"}, {"start", "2025-02-30T09:30:00Z"}, {"end", "2025-03-01T09:30:00Z"}}}},
       "FAMILY_DATE"},
      {"an unknown action", {{"action", "ORDER_PIZZA"}, {"payload", Json::object()}}, "FAMILY_ACTION"},
      {"an action too long", {{"action", std::string(41, 'A')}, {"payload", Json::object()}}, "FAMILY_INVALID_TEXT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json request = c.request;
    request["op"] = "queue";
    EXPECT_EQ(refused(change(request)), c.want);
  }
  EXPECT_EQ(refused(change(Json{{"op", "approve"}, {"id", "family-work-none"}, {"token", "x"}})), "FAMILY_JOB");
}

TEST_F(FamilyTest, ABlacklistJobBindsItsMessageAndAddsTheSenderOnce) {
  Json data = default_family_document();
  data["mail_scope"] = "scope-1";
  data["mail_observed_at"] = clock_.unix_seconds();
  data["messages"] = Json::array({Json{{"id", "m1"}, {"source_account", "acc"}, {"digest", "d1"}, {"recipient", "spam@x"}}});
  data["policy"]["blacklist"] = Json::array({"spam@x"});
  put_document(data);
  Json job = op(Json{{"op", "queue"}, {"expected_generation", 0}, {"action", "BLACKLIST"}, {"payload", Json::object()},
                     {"account_id", "acc"}, {"message_id", "m1"}})["queued"];
  EXPECT_EQ(job["mail_scope"], "scope-1");
  EXPECT_EQ(job["message_digest"], "d1");
  EXPECT_EQ(job["recipient"], "spam@x");
  EXPECT_EQ(job["policy_digest"], base::json_digest(data["policy"]));
  Json after = op(change(Json{{"op", "approve"}, {"id", job["id"]}, {"token", job["approval_token"]}}))["data"];
  EXPECT_EQ(after["queue"][0]["status"], "COMPLETED_LOCAL");
  EXPECT_EQ(after["policy"]["blacklist"], Json::array({"spam@x"}));

  EXPECT_EQ(refused(change(Json{{"op", "queue"}, {"action", "JUNK"}, {"payload", Json::object()}, {"account_id", "acc"},
                                {"message_id", "m2"}})),
            "FAMILY_MESSAGE_BINDING");
  clock_.advance(std::chrono::seconds(301));
  EXPECT_EQ(refused(change(Json{{"op", "queue"}, {"action", "JUNK"}, {"payload", Json::object()}, {"account_id", "acc"},
                                {"message_id", "m1"}})),
            "FAMILY_MAIL_STALE");
}

}  // namespace
}  // namespace tolva::family
