// Whole setup requests against real files and the real module host: the phase machine, strict selection
// mode, the module review steps, what is written (and what is not), and two writers at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_request.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/core_setup/request_bench.hpp"

namespace tolva {

using core_setup::check_core_folder;
using core_setup::core_to_json;
using core_setup::default_core_state;
using core_setup::read_core;
using core_setup::setup_complete;
using core_setup::setup_projection;
using core_setup::write_state;
using modules::make_modules;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::accept;
using testing::action;
using testing::choose_offer;
using testing::configure;
using testing::ModuleSpec;
using testing::outcome;
using testing::RequestBench;
using testing::review;
using testing::walk_to;

// The modules after an update of weather: a new version with the same permissions.
std::vector<ModuleSpec> weather_updated() {
  // Callers lean on the order of starting_modules: weather is element 0 and clocks is element 1.
  // Only weather moves, from 1.2.1 to 1.2.2, so a preview after this update lists one addition and
  // no permission change.
  auto specs = testing::starting_modules();
  specs[0].version = "1.2.2";
  return specs;
}

// The stored phase, or "" when there is no state.json.
std::string stored_phase(const RequestBench& bench) {
  auto text = bench.state_text();
  // The empty string stands for a missing state.json, so a table row whose phase is "" demands
  // that nothing was stored. The read below takes the phase as a plain string, so this helper does
  // not suit the one-member object form that ReviewKeepsTheDocumentAsRead writes.
  if (!text) return "";
  Json doc = testing::json_of(*text);
  return doc["phase"].get<std::string>();
}

// A state with the selection OS/PERSONAL/starter, written past the strict check as an older build of
// another product would have left it.
void store_os_selection(RequestBench& bench) {
  Json doc = testing::complete_state();
  doc["selection"]["product"] = "OS";
  // The bench creates the data folder but not the core folder inside it, so the folder check comes
  // before the write. ASSERT returns from the function it stands in, which is why this helper
  // returns void.
  ASSERT_TRUE(check_core_folder(bench.core, true).has_value());
  ASSERT_TRUE(write_state(bench.core, doc).has_value());
}

// The reviewed list stored in the reverse of the module host's order, at `phase`.
std::function<void(RequestBench&)> store_reordered(const char* phase) {
  // The module list exists only once a bench does, so this returns a step for the table to run
  // later. The phase is captured as a bare pointer, which holds because callers pass string
  // literals.
  return [phase](RequestBench& bench) {
    auto fresh = bench.fresh();
    // The size is settled before both rows are indexed for the swap below. With a fresh list of
    // [A, B] the stored list becomes [B, A]: the same rows, differing in nothing but order.
    ASSERT_EQ(fresh.size(), 2u);
    Json doc = testing::complete_state();
    doc["phase"] = phase;
    doc["bundled"] = Json::array({fresh[1], fresh[0]});
    ASSERT_TRUE(check_core_folder(bench.core, true).has_value());
    ASSERT_TRUE(write_state(bench.core, doc).has_value());
  };
}

// Each row names the requests that prepare a bench, an optional change behind the program's back,
// one request under test and the expected answer. The shared loop then checks the rules that hold
// for every row, so a new row needs its own check only for members special to it.
TEST(CoreRequests, PhaseMachine) {
  struct Case {
    const char* name;
    std::vector<Json> before;                   // requests that must succeed first
    std::function<void(RequestBench&)> between;  // then this, when set
    Json request;
    std::string want;   // "ok" or the code
    std::string phase;  // answered and stored (ok) or still stored (refused); "" for no state.json
    // The default lets a row leave out its last member; the loop tests for null before calling it.
    std::function<void(RequestBench&, const Json& answer)> check = nullptr;
  };
  const Json os_selection = {{"product", "OS"}, {"segment", "PERSONAL"}, {"tier", "starter"}};
  // The outer array holds one device object. A lambda in the table captures this value by
  // reference, which is sound because the loop that calls it runs in this same function.
  const Json one_device = Json::array({{{"kind", "machine"}, {"label", "desk"}, {"address", "10.0.0.2"}}});

  // The rows are built before any bench exists. walk_to only returns a list of requests, and
  // nothing is sent until the loop replays that list on the row's own bench.
  const Case kCases[] = {
      // The transitions.
      {"WELCOME check_machine", {}, nullptr, action("check_machine"), "ok", "DEVICE_CHECKED",
       [](RequestBench&, const Json& answer) {
         EXPECT_EQ(answer["core"]["machine"]["os"], "linux");
         // The value comes from the bench's machine sources and not from the host that runs the
         // tests.
         EXPECT_EQ(answer["core"]["machine"]["architecture"], "x86_64");
         EXPECT_EQ(answer["core"]["complete"], false);
       }},
      {"WELCOME choose_offer", {}, nullptr, choose_offer(), "ok", "DEVICE_CHECKED",
       [](RequestBench&, const Json& answer) {
         // Choosing an offer from WELCOME also takes the machine observation, which is how one
         // request reaches DEVICE_CHECKED without a check_machine before it.
         EXPECT_TRUE(answer["core"]["machine"].is_object());
         // choose_offer() leaves the consent out of the request when it is null, while the answer
         // spells it out as an explicit null.
         EXPECT_EQ(answer["core"]["offer"], Json({{"diagnostic_consent", nullptr}, {"id", "APPLICATION"}}));
         EXPECT_EQ(answer["core"]["selection"]["product"], "APP");
       }},
      {"WELCOME configure_array", {}, nullptr, configure(), "CORE_PHASE_REQUIRED", ""},
      {"WELCOME refresh_machine", {}, nullptr, action("refresh_machine"), "CORE_PHASE_REQUIRED", ""},
      {"DEVICE_CHECKED configure_array", walk_to("DEVICE_CHECKED"), nullptr, configure(), "ok", "ARRAY_REVIEWED"},
      {"DEVICE_CHECKED choose_offer stays", walk_to("DEVICE_CHECKED"), nullptr, choose_offer(), "ok",
       "DEVICE_CHECKED"},
      {"ARRAY_REVIEWED accept_disclosures", walk_to("BUNDLED"), nullptr, accept(true), "ok",
       "DISCLOSURES_ACCEPTED"},
      {"ARRAY_REVIEWED choose_offer", walk_to("ARRAY_REVIEWED"), nullptr, choose_offer(), "CORE_PHASE_LOCKED",
       "ARRAY_REVIEWED"},
      {"DISCLOSURES_ACCEPTED choose_offer", walk_to("DISCLOSURES_ACCEPTED"), nullptr, choose_offer(),
       "CORE_PHASE_LOCKED", "DISCLOSURES_ACCEPTED"},
      {"DISCLOSURES_ACCEPTED complete", walk_to("DISCLOSURES_ACCEPTED"), nullptr, action("complete"), "ok",
       "COMPLETE",
       [](RequestBench& bench, const Json& answer) {
         EXPECT_EQ(answer["core"]["complete"], true);
         // setup_complete is given only the core folder and the strict flag, so it judges the
         // stored record and not the answer just received.
         EXPECT_EQ(setup_complete(bench.setup()), true);  // the gate opens
       }},
      {"COMPLETE choose_offer", walk_to("COMPLETE"), nullptr, choose_offer(), "CORE_PHASE_LOCKED", "COMPLETE"},
      {"COMPLETE refresh_machine", walk_to("COMPLETE"), nullptr, action("refresh_machine"), "ok", "COMPLETE"},
      {"COMPLETE complete again", walk_to("COMPLETE"), nullptr, action("complete"), "ok", "COMPLETE"},
      {"DEVICE_CHECKED complete", walk_to("DEVICE_CHECKED"), nullptr, action("complete"), "CORE_PHASE_REQUIRED",
       "DEVICE_CHECKED"},
      {"WELCOME complete", {}, nullptr, action("complete"), "CORE_PHASE_REQUIRED", ""},
      {"DEVICE_CHECKED accept_disclosures", walk_to("DEVICE_CHECKED"), nullptr, accept(true),
       "CORE_PHASE_REQUIRED", "DEVICE_CHECKED"},
      {"ARRAY_REVIEWED preview_additions", walk_to("BUNDLED"), nullptr, action("preview_additions"),
       "CORE_PHASE_REQUIRED", "ARRAY_REVIEWED"},
      {"WELCOME prepare_bundled", {}, nullptr, action("prepare_bundled"), "ok", "WELCOME",
       [](RequestBench& bench, const Json& answer) {
         // prepare_bundled in WELCOME stores the module list but neither probes the machine nor
         // moves the phase. state.json therefore exists here with phase WELCOME, unlike after a
         // status request on a fresh installation.
         EXPECT_TRUE(answer["core"]["machine"].is_null());
         EXPECT_EQ(answer["core"]["bundled"].size(), 2u);
         EXPECT_EQ(answer["core"]["bundled"], Json(bench.fresh()));
       }},
      {"checkout_downloads is status", walk_to("DEVICE_CHECKED"), nullptr, action("checkout_downloads"), "ok",
       "DEVICE_CHECKED"},

      // The edge list.
      {"status with a further member", {}, nullptr, Json{{"action", "status"}, {"x", 1}}, "CORE_REQUEST_INVALID",
       ""},
      {"STATUS", {}, nullptr, action("STATUS"), "CORE_REQUEST_INVALID", ""},
      {"status on a fresh installation", {}, nullptr, action("status"), "ok", "WELCOME",
       [](RequestBench& bench, const Json& answer) {
         // The phase WELCOME in this answer comes from the default state, not from disk. With no
         // state.json present, the loop skips its comparison with the stored record and its stored
         // phase check.
         EXPECT_EQ(answer["core"], setup_projection(default_core_state()));
         EXPECT_EQ(answer["core"]["complete"], false);
         EXPECT_FALSE(answer["core"].contains("offer"));
         EXPECT_FALSE(fs::exists(bench.core / "state.json"));
         EXPECT_TRUE(fs::exists(bench.core / "state.lock"));  // only the folder and the lock file
       }},
      {"check_machine twice", walk_to("DEVICE_CHECKED"),
       [](RequestBench& bench) { bench.env.machine->memory_bytes = 1024; },  // a new probe would see this
       action("check_machine"), "ok", "DEVICE_CHECKED",
       [](RequestBench&, const Json& answer) {
         // The first check_machine recorded 17179869184 bytes. The probe would now report 1024, so
         // the old number shows that the second request kept the stored observation.
         EXPECT_TRUE(base::json_equal(answer["core"]["machine"]["memory_bytes"], Json(17'179'869'184u)));
       }},
      {"refresh_machine takes a new observation", walk_to("DEVICE_CHECKED"),
       [](RequestBench& bench) { bench.env.machine->memory_bytes = 1024; }, action("refresh_machine"), "ok",
       "DEVICE_CHECKED",
       [](RequestBench&, const Json& answer) {
         EXPECT_TRUE(base::json_equal(answer["core"]["machine"]["memory_bytes"], Json(1024u)));
       }},
      {"LOCAL_ONLY with one device", walk_to("DEVICE_CHECKED"), nullptr, configure("LOCAL_ONLY", one_device),
       "CORE_ARRAY_INVALID", "DEVICE_CHECKED"},
      {"PLAN_REMOTE with one device", walk_to("DEVICE_CHECKED"), nullptr, configure("PLAN_REMOTE", one_device),
       "ok", "ARRAY_REVIEWED",
       [&](RequestBench&, const Json& answer) {
         EXPECT_EQ(answer["core"]["array"], Json({{"devices", one_device}, {"mode", "PLAN_REMOTE"}}));
       }},
      {"identical resubmission after DISCLOSURES_ACCEPTED", walk_to("DISCLOSURES_ACCEPTED"), nullptr, configure(),
       "ok", "DISCLOSURES_ACCEPTED"},
      {"another plan after DISCLOSURES_ACCEPTED", walk_to("DISCLOSURES_ACCEPTED"), nullptr,
       configure("PLAN_REMOTE", one_device), "CORE_PHASE_LOCKED", "DISCLOSURES_ACCEPTED"},
      {"another plan after COMPLETE", walk_to("COMPLETE"), nullptr, configure("PLAN_REMOTE"), "CORE_PHASE_LOCKED",
       "COMPLETE"},
      {"accept_disclosures before prepare_bundled", walk_to("ARRAY_REVIEWED"), nullptr, accept(true),
       "CORE_BUNDLE_VERIFICATION_REQUIRED", "ARRAY_REVIEWED"},
      {"accept_disclosures not acknowledged", walk_to("BUNDLED"), nullptr, accept(false),
       "CORE_DISCLOSURES_REQUIRED", "ARRAY_REVIEWED"},
      {"accept_disclosures not acknowledged in WELCOME", {}, nullptr, accept(false), "CORE_DISCLOSURES_REQUIRED",
       ""},
      {"a changed module digest at complete", walk_to("DISCLOSURES_ACCEPTED"),
       [](RequestBench& bench) { bench.install(weather_updated()); }, action("complete"),
       "CORE_BUNDLED_REVIEW_CHANGED", "DISCLOSURES_ACCEPTED"},
      {"a changed module at prepare_bundled after the disclosures", walk_to("DISCLOSURES_ACCEPTED"),
       [](RequestBench& bench) { bench.install(weather_updated()); }, action("prepare_bundled"),
       "CORE_BUNDLED_REVIEW_LOCKED", "DISCLOSURES_ACCEPTED"},
      {"a changed module at prepare_bundled before the disclosures", walk_to("BUNDLED"),
       [](RequestBench& bench) { bench.install(weather_updated()); }, action("prepare_bundled"), "ok",
       "ARRAY_REVIEWED",
       [](RequestBench& bench, const Json& answer) {
         // Until the disclosures are accepted, prepare_bundled may replace the reviewed list with
         // the current one. The row above makes the same update one phase later and is refused
         // with CORE_BUNDLED_REVIEW_LOCKED.
         EXPECT_EQ(answer["core"]["bundled"], Json(bench.fresh()));
       }},
      {"complete with the reviewed modules in another order", {}, store_reordered("DISCLOSURES_ACCEPTED"),
       action("complete"), "CORE_BUNDLED_REVIEW_CHANGED", "DISCLOSURES_ACCEPTED"},
      {"preview with the reviewed modules in another order", {}, store_reordered("COMPLETE"),
       action("preview_additions"), "ok", "COMPLETE",
       [](RequestBench&, const Json& answer) {
         // The preview ignores the order of the reviewed rows, while complete, in the row above,
         // treats the same reordering as a changed review.
         EXPECT_EQ(answer["core"]["additions"], Json::array());
         EXPECT_EQ(answer["core"]["permission_changes"], Json::array());
       }},
      {"unchanged prepare_bundled after COMPLETE", walk_to("COMPLETE"), nullptr, action("prepare_bundled"), "ok",
       "COMPLETE"},
      {"a module file changed on disk", walk_to("DISCLOSURES_ACCEPTED"),
       [](RequestBench& bench) {
         // Only the payload is overwritten; the manifest and catalogue stay as installed and the
         // host stays open. The refusal thus comes from checking the file's content during the
         // request, whereas install() would have written matching manifests and opened the host
         // anew.
         testing::write_file(bench.catalogue / "tolva.clocks/payload/app.js", "changed", 0644);
       },
       action("complete"), "MODULE_FILE_HASH_MISMATCH", "DISCLOSURES_ACCEPTED"},
      {"a module host that did not open", walk_to("BUNDLED"),
       [](RequestBench& bench) { bench.modules = make_modules(fail("JOURNAL_INVALID")); },
       action("prepare_bundled"), "JOURNAL_INVALID", "ARRAY_REVIEWED"},

      // Strict selection mode.
      {"another offer id", {}, nullptr, choose_offer("application"), "CORE_PRODUCT_SELECTION_UNAVAILABLE", ""},
      {"an offer with a consent", {}, nullptr,
       choose_offer("APPLICATION", {{"policy_id", "TOLVA_REQUIRED_CHANNEL_DIAGNOSTICS_V1"}, {"accepted", true}}),
       "CORE_PRODUCT_SELECTION_UNAVAILABLE", ""},
      {"another selection", walk_to("DEVICE_CHECKED"), nullptr, configure("LOCAL_ONLY", Json::array(), os_selection),
       "CORE_PRODUCT_SELECTION_UNAVAILABLE", "DEVICE_CHECKED"},
      {"stored OS selection: status", {}, store_os_selection, action("status"), "ok", "COMPLETE",
       [](RequestBench&, const Json& answer) {
         const Json& core = answer["core"];
         // The stored phase is COMPLETE, yet the selection keeps setup from counting as complete.
         // In strict mode such a record can still be read through status, with the hold explaining
         // why, but the machine actions in the rows below are refused.
         EXPECT_EQ(core["complete"], false);
         EXPECT_EQ(core["product_hold"], "CORE_PRODUCT_SELECTION_UNAVAILABLE");
         EXPECT_EQ(core["offer_validation"], "UNAVAILABLE_IN_INSTALLED_PRODUCT");
         EXPECT_EQ(core["selection"]["product"], "OS");
       }},
      {"stored OS selection: checkout_downloads", {}, store_os_selection, action("checkout_downloads"), "ok",
       "COMPLETE",
       [](RequestBench&, const Json& answer) { EXPECT_EQ(answer["core"]["complete"], false); }},
      {"stored OS selection: check_machine", {}, store_os_selection, action("check_machine"),
       "CORE_PRODUCT_SELECTION_UNAVAILABLE", "COMPLETE"},
      {"stored OS selection: refresh_machine", {}, store_os_selection, action("refresh_machine"),
       "CORE_PRODUCT_SELECTION_UNAVAILABLE", "COMPLETE"},
  };

  // A new bench for each row means a new temp folder, clock and module host, so rows do not depend
  // on each other's order.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestBench bench;
    for (const Json& step : c.before) ASSERT_EQ(outcome(bench.send(step)), "ok") << step.dump();
    if (c.between) c.between(bench);
    // This is read after the preparing requests and the between step, so a state that between
    // wrote itself is part of the baseline for a refusal.
    const auto before = bench.state_text();

    const Json answer = bench.send(c.request);
    EXPECT_EQ(outcome(answer), c.want) << answer.dump();
    if (c.want == "ok") {
      EXPECT_EQ(answer["core"]["phase"], c.phase);
      // Without a hold, complete must be true exactly when the phase is COMPLETE. Records under a
      // hold break that link on purpose, as the stored OS rows answer phase COMPLETE with complete
      // false.
      if (!answer["core"].contains("product_hold")) {
        EXPECT_EQ(answer["core"]["complete"], c.phase == "COMPLETE");
      }
      // What was answered is what is stored (or the default while nothing is).
      if (auto text = bench.state_text()) {
        // The stored text goes through read_core and core_to_json before the comparison, so it is
        // matched as a parsed record and not by its spelling on disk.
        auto stored = read_core(testing::json_of(*text));
        ASSERT_TRUE(stored.has_value());
        Json expected = answer["core"];
        // These members belong to the answer and not to the stored record. Erasing a key that is
        // absent does nothing, so one list serves every action.
        for (const char* extra : {"complete", "additions", "permission_changes", "product_hold", "offer_validation"})
          expected.erase(extra);
        EXPECT_EQ(core_to_json(*stored), expected);
      }
    } else {
      // The whole object is compared, so a refusal that also carried a core member or a message
      // would fail here.
      EXPECT_EQ(answer, Json({{"error", c.want}, {"ok", false}}));
      EXPECT_EQ(bench.state_text(), before);  // a refused action changes nothing on disk
    }
    // A refusal leaves the stored phase; a success stores the answered one (status on a fresh installation
    // stores nothing).
    if (c.want != "ok" || bench.state_text()) {
      EXPECT_EQ(stored_phase(bench), c.phase);
    }
    if (c.check) c.check(bench, answer);
  }
}

// A request that changes nothing leaves state.json as it is: same bytes and same file.
TEST(CoreRequests, UnchangedRecordIsNotWritten) {
  // From COMPLETE each of these succeeds with nothing new to record: check_machine keeps its
  // observation, configure() resubmits the identical plan, and the empty review matches an empty
  // list of additions.
  const Json kRequests[] = {action("status"), action("check_machine"), configure(), accept(true),
                            action("prepare_bundled"), action("complete"), action("preview_additions"),
                            review(true, {})};
  RequestBench bench;
  for (const Json& step : walk_to("COMPLETE")) ASSERT_EQ(outcome(bench.send(step)), "ok");
  struct stat before {};
  ASSERT_EQ(::stat((bench.core / "state.json").c_str(), &before), 0);
  const auto text = bench.state_text();
  for (const Json& request : kRequests) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(outcome(bench.send(request)), "ok");
    struct stat after {};
    ASSERT_EQ(::stat((bench.core / "state.json").c_str(), &after), 0);
    // A file written anew and renamed into place would hold the same bytes under another inode,
    // which the text comparison below cannot notice.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(bench.state_text(), text);
  }
}

TEST(CoreRequests, OfferFollowsTheSelection) {
  RequestBench bench;
  // With strict mode off, the offer is judged by the catalog. The same two bad offers that strict
  // mode answers with CORE_PRODUCT_SELECTION_UNAVAILABLE get their own codes here.
  bench.strict = false;
  const Json os = {{"product", "OS"}, {"segment", "PERSONAL"}, {"tier", "starter"}};
  const Json consent = {{"policy_id", "TOLVA_REQUIRED_CHANNEL_DIAGNOSTICS_V1"}, {"accepted", true}};
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"an id the catalog does not offer", choose_offer("application"), "CORE_OFFER_INVALID"},
      {"a consent the offer does not ask for", choose_offer("APPLICATION", consent),
       "CORE_DIAGNOSTIC_CONSENT_REQUIRED"},
      {"the catalog's offer", choose_offer(), "ok"},
  };
  // All rows share one bench and their order matters: the two refusals leave it in WELCOME, and
  // the accepted offer comes last to bring it to DEVICE_CHECKED with an APP offer, which the
  // configure requests below start from.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(bench.send(c.request)), c.want);
  }
  // Another product's selection drops the offer made for APP; the standard one keeps it.
  Json kept = bench.send(configure());
  ASSERT_EQ(outcome(kept), "ok");
  EXPECT_TRUE(kept["core"].contains("offer"));
  // The first configure already moved the bench to ARRAY_REVIEWED. A different plan is still
  // accepted there, since plans lock only once the disclosures are accepted.
  Json dropped = bench.send(configure("LOCAL_ONLY", Json::array(), os));
  ASSERT_EQ(outcome(dropped), "ok");
  EXPECT_FALSE(dropped["core"].contains("offer"));
  EXPECT_EQ(dropped["core"]["selection"], os);
  EXPECT_FALSE(testing::json_of(*bench.state_text()).contains("offer"));
}

// Each case completes setup, swaps the built-in modules, previews and then reviews exactly what
// the preview returned. An addition is a fresh row that the stored reviewed list lacks; a
// permission change is an added module that is new or asks for different permissions.
TEST(CoreRequests, PreviewAndReviewOfAdditions) {
  struct Case {
    const char* name;
    std::function<std::vector<ModuleSpec>()> update;
    std::vector<std::string> additions;           // module ids, in fresh-list order
    std::vector<std::string> permission_changes;
  };
  const Case kCases[] = {
      {"nothing changed", testing::starting_modules, {}, {}},
      {"a new version with the same permissions", weather_updated, {"tolva.weather"}, {}},
      {"a new version with another permission",
       [] {
         auto specs = weather_updated();
         // Weather goes from two permissions to three, so its id appears in both lists, while the
         // version change alone in the row above puts it only among the additions.
         specs[0].permissions.push_back("weather.alerts");
         return specs;
       },
       {"tolva.weather"},
       {"tolva.weather"}},
      {"a new module without permissions",
       [] {
         auto specs = testing::starting_modules();
         // A module never reviewed before counts as a permission change even though it asks for no
         // permissions.
         specs.emplace_back("tolva.notes");
         return specs;
       },
       {"tolva.notes"},
       {"tolva.notes"}},
      {"a module gone",
       [] { return std::vector<ModuleSpec>{testing::starting_modules()[0]}; }, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestBench bench;
    for (const Json& step : walk_to("COMPLETE")) ASSERT_EQ(outcome(bench.send(step)), "ok");
    // The list is saved before install() swaps the modules, because the later checks compare the
    // disk against what was reviewed under the old set.
    const Json reviewed_before = testing::json_of(*bench.state_text())["bundled"];
    bench.install(c.update());

    Json preview = bench.send(action("preview_additions"));
    ASSERT_EQ(outcome(preview), "ok") << preview.dump();
    std::vector<std::string> ids;
    for (const Json& row : preview["core"]["additions"]) ids.push_back(row["module_id"].get<std::string>());
    EXPECT_EQ(ids, c.additions);
    EXPECT_EQ(preview["core"]["permission_changes"], Json(c.permission_changes));
    EXPECT_EQ(testing::json_of(*bench.state_text())["bundled"], reviewed_before);  // preview stores nothing

    std::vector<Json> additions(preview["core"]["additions"].begin(), preview["core"]["additions"].end());
    // The acknowledgement is required even when there is nothing to add, as in the first and last
    // cases. This refusal must leave the preview usable, since the same rows are sent again on the
    // next line.
    EXPECT_EQ(outcome(bench.send(review(false, additions))), "CORE_DISCLOSURES_REQUIRED");
    Json reviewed = bench.send(review(true, additions));
    ASSERT_EQ(outcome(reviewed), "ok") << reviewed.dump();
    EXPECT_EQ(reviewed["core"]["additions"], Json::array());
    EXPECT_EQ(reviewed["core"]["permission_changes"], Json::array());
    EXPECT_EQ(reviewed["core"]["phase"], "COMPLETE");
    // With additions the stored list becomes the whole fresh list; without, it stays as reviewed (a module
    // that disappeared is only dropped together with a review of something new).
    const Json stored = testing::json_of(*bench.state_text())["bundled"];
    // In the new module case the stored list grows from two rows to the three fresh ones. In the
    // case of a module gone, the fresh list has one row but the stored list keeps both.
    EXPECT_EQ(stored, c.additions.empty() ? reviewed_before : Json(bench.fresh()));
    EXPECT_EQ(setup_complete(bench.setup()), true);
  }
}

// A review must repeat the current additions exactly, in order, count and kind of number, so that
// an acknowledgement cannot cover a list other than the one the host would now show.
TEST(CoreRequests, ReviewedListMustBeTheCurrentAdditions) {
  RequestBench bench;
  for (const Json& step : walk_to("COMPLETE")) ASSERT_EQ(outcome(bench.send(step)), "ok");
  auto specs = testing::starting_modules();
  // Both modules change, giving two additions; with a single one there would be no order to
  // reverse and no partial list to send.
  for (auto& spec : specs) spec.version = "2.0.0";
  bench.install(specs);
  Json preview = bench.send(action("preview_additions"));
  ASSERT_EQ(outcome(preview), "ok");
  std::vector<Json> additions(preview["core"]["additions"].begin(), preview["core"]["additions"].end());
  ASSERT_EQ(additions.size(), 2u);
  const auto before = bench.state_text();

  struct Case {
    const char* name;
    std::vector<Json> reviewed;
  };
  Json altered = additions[0];
  altered["asset_count"] = 1.0;  // equal in value, not as a JSON value
  const Case kCases[] = {
      {"reordered", {additions[1], additions[0]}},
      {"one missing", {additions[0]}},
      {"empty", {}},
      {"a number of another kind", {altered, additions[1]}},
      {"one more", {additions[0], additions[1], additions[1]}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(bench.send(review(true, c.reviewed))), "CORE_BUNDLED_PREVIEW_CHANGED");
    // Unchanged text after each refusal is what lets the rows share a bench. The correct list is
    // still accepted after the loop, so failed reviews do not use up the preview.
    EXPECT_EQ(bench.state_text(), before);
  }
  EXPECT_EQ(outcome(bench.send(review(true, additions))), "ok");
}

// review_additions rewrites only "bundled" of the document it read: a machine record in the older GPU
// shape stays on disk as it was, and the answer still asks for a refresh until refresh_machine runs.
TEST(CoreRequests, ReviewKeepsTheDocumentAsRead) {
  RequestBench bench;
  auto fresh = bench.fresh();
  ASSERT_EQ(fresh.size(), 2u);
  Json doc = testing::complete_state();
  doc["machine"]["gpus"] = Json::array();
  doc["machine"]["gpu_strength"] = {{"tier", "none"}, {"basis", "no_gpu"}, {"gpu_index", nullptr}, {"ruled", false}};
  // Only the first fresh row is stored as reviewed, which makes the second one the single addition
  // that the preview must report.
  doc["bundled"] = Json::array({fresh[0]});
  doc["phase"] = {{"COMPLETE", nullptr}};  // an enumeration in its one-member form
  ASSERT_TRUE(check_core_folder(bench.core, true).has_value());
  ASSERT_TRUE(write_state(bench.core, doc).has_value());

  Json preview = bench.send(action("preview_additions"));
  ASSERT_EQ(outcome(preview), "ok") << preview.dump();
  EXPECT_EQ(preview["core"]["machine"]["gpu_observation_status"], "LEGACY_UNVERIFIED_REFRESH_REQUIRED");
  EXPECT_EQ(preview["core"]["additions"], Json::array({fresh[1]}));

  Json reviewed = bench.send(review(true, {fresh[1]}));
  ASSERT_EQ(outcome(reviewed), "ok") << reviewed.dump();
  EXPECT_EQ(reviewed["core"]["machine"]["gpu_observation_status"], "LEGACY_UNVERIFIED_REFRESH_REQUIRED");
  Json expected = doc;
  expected["bundled"] = Json(fresh);
  // The comparison is byte for byte. Rebuilding the document from a parsed record would change the
  // one-member phase or the old GPU members and fail here, even if the meaning stayed the same.
  EXPECT_EQ(*bench.state_text(), base::compact_json(expected));

  Json refreshed = bench.send(action("refresh_machine"));
  ASSERT_EQ(outcome(refreshed), "ok");
  EXPECT_FALSE(refreshed["core"]["machine"].contains("gpu_observation_status"));
  Json stored = testing::json_of(*bench.state_text());
  // Unlike the review, refresh_machine writes the record in its current form: the old GPU member
  // is gone and the phase, stored above as an object, is back to a plain string.
  EXPECT_FALSE(stored["machine"].contains("gpu_strength"));
  EXPECT_EQ(stored["phase"], "COMPLETE");
}

// A writer that holds state.lock in another process: the request waits 200 tries of 10 ms on the
// injected clock, answers CORE_BUSY and writes nothing; once the lock is free the same request passes.
TEST(CoreRequests, SecondWriterGetsBusy) {
  RequestBench bench;
  // The core folder has to be there before the holder is given its path, as the bench itself does
  // not create it.
  ASSERT_TRUE(check_core_folder(bench.core, true).has_value());
  testing::StateLockHolder holder(bench.core);
  // A fatal failure raised inside the holder's constructor would not end this test by itself, so
  // it is asked for here before the holder is used.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(holder.ready(), 'y');

  auto start = bench.clock.monotonic_now();
  EXPECT_EQ(outcome(bench.send(action("check_machine"))), "CORE_BUSY");
  // 200 tries of 10 ms make 2000 ms. The fake clock moves only by the waits made on it, so the
  // match is exact and the test does not spend two real seconds.
  EXPECT_EQ(bench.clock.monotonic_now() - start, std::chrono::milliseconds(2000));
  EXPECT_FALSE(bench.state_text().has_value());
  // Even status, which stores nothing, needs the state lock, so a reader is turned away as well.
  EXPECT_EQ(outcome(bench.send(action("status"))), "CORE_BUSY");

  holder.release();
  EXPECT_EQ(outcome(bench.send(action("check_machine"))), "ok");
  EXPECT_EQ(stored_phase(bench), "DEVICE_CHECKED");
}

// Two threads walking the same folder at once: each request is applied whole under the lock, so the
// record ends where one ordered walk would have left it.
TEST(CoreRequests, ConcurrentRequestsAreSerialised) {
  RequestBench bench;
  bench.env.clock = &base::system_clock();  // real waits: the other thread really releases the lock
  // Both slots exist before the threads start and each thread writes only its own, so the vector
  // needs no lock.
  std::vector<std::string> answers(2);
  std::thread first([&] { answers[0] = outcome(bench.send(action("check_machine"))); });
  std::thread second([&] { answers[1] = outcome(bench.send(action("check_machine"))); });
  first.join();
  second.join();
  // Either thread may win. The loser finds DEVICE_CHECKED already stored, where check_machine
  // succeeds without changing anything, so both answers are ok in either order.
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(stored_phase(bench), "DEVICE_CHECKED");
}

}  // namespace
}  // namespace tolva
