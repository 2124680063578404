/*
 * Checks how drafts from an earlier store are listed, read, exported and taken over by this
 * device's owner. A store that belongs to another owner stays closed until a prepare has described
 * it and a confirm has returned the same handle, digest and token in time. The world type writes
 * such a store to disk and builds the requests. Most refusals are followed by a listing, which
 * shows whether the import really did not happen.
 */
#include "src/outgoing/earlier_drafts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/digest.hpp"
#include "tests/outgoing_actions/outgoing_world.hpp"
#include "tests/transmit_drafts/drafts_records.hpp"

namespace tolva::outgoing::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using transmit::testing::valid_record;

// Differs from the owner binding the worlds run under, which is what makes an import necessary.
const std::string kOtherOwner(64, 'e');

// A world whose Transmit drafts store holds `drafts` of another store owner, not yet approved for this
// device's owner.
struct LegacyWorld : OutgoingWorld {
  // The base class is built before this member, so world.dir is already set here.
  fs::path folder = world.dir / "transmit-native-drafts";

  // nullopt means that no store exists, not even its folder, while an empty array writes a store
  // without drafts. The tests treat these as two separate cases.
  explicit LegacyWorld(std::optional<Json> drafts = Json::array({valid_record("m1"), valid_record("m2")})) {
    if (!drafts) return;
    fs::create_directory(folder);
    // Replacing the permissions gives exactly 0700, whatever mode the process's umask left on the
    // new folder.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    put_store(*drafts);
  }
  // Also called in the middle of a test, to change the store between a prepare and its confirm.
  void put_store(const Json& drafts) {
    tolva::testing::write_file(folder / "transmit-drafts-v1.json",
                               transmit::testing::stored_bytes(kOtherOwner, drafts));
  }
  Result<Json> legacy(const char* action, std::string key = "main-w1-s1") {
    return call(Json{{"action", action}}, std::move(key));
  }
  // Hides the base world's function of the same name, so on this type it builds the import's
  // confirmation and not that of a send. The three values are copied from the prepare's answer,
  // and tests spoil them one at a time.
  Json confirm_request(const Json& recovery) {
    return Json{{"action", "outgoing_legacy_recovery_confirm"},
                {"handle", recovery["handle"]},
                {"sha256", recovery["sha256"]},
                {"confirm_token", recovery["confirm_token"]}};
  }
  // Gives back only the recovery part of the answer. On failure it records the error and returns
  // null, since an ASSERT cannot be used in a function that returns a value.
  Json prepare_ok() {
    auto prepared = legacy("outgoing_legacy_recovery_prepare");
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error());
    return prepared ? (*prepared)["recovery"] : Json(nullptr);
  }
};

// A missing store is an ordinary empty list, but preparing an import of it is refused as not
// required.
TEST(EarlierDrafts, WithoutAStoreThereIsNothingToListOrImport) {
  LegacyWorld w(std::nullopt);
  auto list = w.legacy("outgoing_legacy_drafts");
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ((*list)["drafts"], Json::array());
  EXPECT_EQ((*list)["owner_local"], true);
  EXPECT_EQ((*list)["delivery_available"], false);
  // The constructor made no folder here, so the listing itself created it, open to its owner
  // alone. The mask drops the bits that are not permissions.
  EXPECT_EQ(tolva::testing::mode_of(w.folder) & 0777, 0700u);
  auto prepared = w.legacy("outgoing_legacy_recovery_prepare");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED");
}

// Walks through the whole import, then reads and exports an imported draft and checks that a
// second import is refused.
TEST(EarlierDrafts, AStoreOfAnotherOwnerIsShownOnlyAfterTheTwoStepImport) {
  LegacyWorld w;
  auto refused = w.legacy("outgoing_legacy_drafts");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TRANSMIT_LEGACY_IMPORT_REQUIRED");

  const Json recovery = w.prepare_ok();
  EXPECT_EQ(recovery["count"], 2);
  // The digest covers the raw bytes of the store file, so any change to the file between the two
  // steps can be noticed.
  EXPECT_EQ(recovery["sha256"],
            base::sha256_hex(tolva::testing::read_file(w.folder / "transmit-drafts-v1.json")));
  EXPECT_TRUE(recovery["handle"].get<std::string>().starts_with("legacy-import-"));
  EXPECT_EQ(recovery["expires_at"], w.clock->unix_seconds() + 120);

  auto imported = w.call(w.confirm_request(recovery));
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ((*imported)["imported"], true);
  EXPECT_EQ((*imported)["historical_source"], true);

  auto list = w.legacy("outgoing_legacy_drafts");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ((*list)["drafts"].size(), 2u);
  const Json& view = (*list)["drafts"][0];
  EXPECT_EQ(view["state"], "HISTORICAL_LOCAL");
  // An imported draft is shown as history: it cannot be sent from here, and its source is not
  // claimed to be current.
  EXPECT_EQ(view["requires_fresh_review"], true);
  EXPECT_EQ(view["source_current_verified"], false);
  EXPECT_EQ(view["delivery_available"], false);
  EXPECT_EQ(view["subject"], "Re: hello");
  // The id: the owner binding and the stored draft as parsed, in their compact form.
  const Json handle = Json::array({"TOLVA_LEGACY_HANDLE_V1", kOwnerBinding, valid_record("m1")});
  EXPECT_EQ(view["draft_id"], "legacy-" + base::sha256_hex(base::compact_json(handle)));

  auto read = w.call(Json{{"action", "outgoing_legacy_read"}, {"draft_id", view["draft_id"]}});
  ASSERT_TRUE(read.has_value()) << read.error();
  // Reading by id gives the same view as the list, field for field.
  EXPECT_EQ((*read)["draft"], view);

  auto text = w.call(Json{{"action", "outgoing_legacy_export"}, {"draft_id", view["draft_id"]}, {"format", "TEXT"}});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ((*text)["export"]["filename"], view["draft_id"].get<std::string>() + ".txt");
  EXPECT_EQ((*text)["export"]["mime_type"], "text/plain;charset=utf-8");
  // The TEXT export holds the draft's text and nothing else, without subject or state.
  EXPECT_EQ(base::base64_decode((*text)["export"]["data_base64"].get<std::string>()), "Thanks, see you then.");

  auto json = w.call(Json{{"action", "outgoing_legacy_export"}, {"draft_id", view["draft_id"]}, {"format", "JSON"}});
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ((*json)["export"]["filename"], view["draft_id"].get<std::string>() + ".json");
  EXPECT_EQ((*json)["export"]["mime_type"], "application/json");
  auto bytes = base::base64_decode((*json)["export"]["data_base64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  // The JSON export is parsed before it is compared, so the order and spacing of its bytes do not
  // matter. It carries the full view, not the stored record.
  EXPECT_EQ(base::parse_strict_value(*bytes), view);

  // The id has the right form but matches no draft, so it fails at the lookup.
  auto unknown = w.call(Json{{"action", "outgoing_legacy_read"}, {"draft_id", "legacy-" + std::string(64, '0')}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "TRANSMIT_LEGACY_DRAFT_HELD");

  auto again = w.legacy("outgoing_legacy_recovery_prepare");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED");
}

// A pending import allows a single attempt. Each case makes one mismatch, and the correct values
// sent afterwards must fail too.
TEST(EarlierDrafts, AConfirmThatDoesNotMatchItsPrepareImportsNothing) {
  struct Case {
    const char* name;
    // Builds the confirmation to send and may first move the clock or run another prepare.
    std::function<Json(LegacyWorld&, const Json& recovery)> confirm;
  };
  const Case cases[] = {
      {"121 s later",
       [](LegacyWorld& w, const Json& r) {
         w.advance(121s);
         return w.confirm_request(r);
       }},
      {"just over 120 s later",
       [](LegacyWorld& w, const Json& r) {
         // One nanosecond past the limit is enough, so the age must not be rounded to whole
         // seconds before it is compared.
         w.advance(120s + 1ns);
         return w.confirm_request(r);
       }},
      {"another token",
       [](LegacyWorld& w, const Json& r) {
         Json c = w.confirm_request(r);
         c["confirm_token"] = std::string(64, '0');
         return c;
       }},
      {"another digest",
       [](LegacyWorld& w, const Json& r) {
         Json c = w.confirm_request(r);
         c["sha256"] = std::string(64, '0');
         return c;
       }},
      {"a handle a later prepare replaced",
       [](LegacyWorld& w, const Json& r) {
         // The second prepare takes the place of the first, so the confirmation built from the
         // older values no longer matches what is pending.
         w.prepare_ok();
         return w.confirm_request(r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyWorld w;
    const Json recovery = w.prepare_ok();
    auto confirmed = w.call(c.confirm(w, recovery));
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error(), "TRANSMIT_LEGACY_CONFIRM_HELD");
    // Whatever was pending is gone: the right values now find nothing either.
    auto late = w.call(w.confirm_request(recovery));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "TRANSMIT_LEGACY_CONFIRM_HELD");
    // The store still asks for its import, which shows that neither attempt took it over.
    auto list = w.legacy("outgoing_legacy_drafts");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error(), "TRANSMIT_LEGACY_IMPORT_REQUIRED");
  }
}

// The limit itself is still accepted, the counterpart of the case one nanosecond later. The send
// token differs here, as it is refused at exactly its 300 s.
TEST(EarlierDrafts, ExactlyOneHundredTwentySecondsStillConfirms) {
  LegacyWorld w;
  const Json recovery = w.prepare_ok();
  w.advance(120s);
  auto confirmed = w.call(w.confirm_request(recovery));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
}

// Here the handle, digest and token are all as issued, and the refusal comes from outside the
// request: first from the window key, then from the file on disk.
TEST(EarlierDrafts, AConfirmFromAnotherWindowOrAfterTheStoreChangedImportsNothing) {
  {
    LegacyWorld w;
    const Json recovery = w.prepare_ok();
    auto confirmed = w.call(w.confirm_request(recovery), "main-w2-s1");
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error(), "TRANSMIT_LEGACY_CONFIRM_HELD");
  }
  LegacyWorld w;
  const Json recovery = w.prepare_ok();
  // One draft is swapped while the count stays at two, so comparing the number of drafts would not
  // reveal the change.
  w.put_store(Json::array({valid_record("m1"), valid_record("m3")}));
  auto confirmed = w.call(w.confirm_request(recovery));
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error(), "Existing Google connections need review or reconnect. Import did not complete.");
  // The refused import must not leave its marker file behind, or a later listing could take the
  // store for approved.
  EXPECT_FALSE(fs::exists(w.folder / ".legacy-principal-v1"));
  auto list = w.legacy("outgoing_legacy_drafts");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "TRANSMIT_LEGACY_IMPORT_REQUIRED");
}

// The draft id is a digest over the owner binding and the draft's content, so changing either
// gives another id. An id from one owner therefore finds nothing under another.
TEST(EarlierDrafts, TheSameDraftHasAnotherIdUnderAnotherOwner) {
  const Json drafts = Json::array({valid_record("m1")});
  const Json mine = legacy_draft_views(drafts, kOwnerBinding);
  const Json theirs = legacy_draft_views(drafts, "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|device-2");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_NE(mine[0]["draft_id"], theirs[0]["draft_id"]);
  Json changed = valid_record("m1");
  changed["text"] = "Thanks, see you later.";
  EXPECT_NE(legacy_draft_views(Json::array({changed}), kOwnerBinding)[0]["draft_id"], mine[0]["draft_id"]);
}

// The store still names the other owner, but with no drafts in it there is nothing to approve, so
// it lists as empty straight away.
TEST(EarlierDrafts, AnEmptyStoreNeedsNoImport) {
  LegacyWorld w(Json::array());
  auto list = w.legacy("outgoing_legacy_drafts");
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ((*list)["drafts"], Json::array());
  auto prepared = w.legacy("outgoing_legacy_recovery_prepare");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED");
}

}  // namespace
}  // namespace tolva::outgoing::testing
