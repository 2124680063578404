/*
 * Checks the grammar of single manifest fields and the rules for a whole manifest, walking tables
 * of inputs and naming the failing row with SCOPED_TRACE. The grammar tests hand plain strings or
 * lists to one validator at a time. The manifest tests go through rules_of, which reads a JSON
 * value and then checks the result, so a row expects the first error code reached, or an empty
 * string for acceptance. The rule table edits a fresh good_manifest for each row, while the last
 * test covers the array form and the way back to an object.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/constellation/manifest.hpp"
#include "tests/registry/module_fixture.hpp"

namespace tolva::constellation {
namespace {

TEST(ModuleGrammar, ModuleIds) {
  struct Case {
    const char* id;
    bool valid;
  };
  // Some words are refused only by position: "core" fails alone, as the first part, and right
  // after "tolva.", yet "notes.core" passes. "house" is refused as a later part too, so
  // "notes.house" fails. "notes.self" passes while "self" and "tolva.self.x" do not.
  const Case kCases[] = {
      {"tolva.weather", true},  {"tolva.clocks", true}, {"weather", true},     {"a-b_c.d", true},
      {"notes.core", true},     {"tolva", false},       {"tolva.tolva", false}, {"house.notes", false},
      {"notes.house", false},   {"core", false},        {"tolva.core", false}, {"core.notes", false},
      {"Weather", false},       {"1notes", false},      {"notes..x", false},   {"notes.", false},
      {"", false},              {"notes.vorsk", false}, {"tolva.self.x", false}, {"self", false},
      {"notes.self", true},     {"a b", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_module_id(c.id), c.valid);
  }
  // The length limit is inclusive: 128 characters pass and 129 fail, with a letter that is valid
  // everywhere so that only the length decides.
  EXPECT_TRUE(valid_module_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_module_id(std::string(129, 'a')));
}

TEST(ModuleGrammar, Versions) {
  struct Case {
    const char* version;
    bool valid;
  };
  // Three dot-separated decimal numbers without leading zeros, though a lone 0 is fine. The
  // twenty-digit number is larger than an unsigned 64-bit integer can hold, so the row fails if
  // the check ever starts converting the parts to such integers.
  const Case kCases[] = {
      {"1.2.3", true},    {"0.0.0", true},  {"10.20.30", true}, {"99999999999999999999.0.1", true},
      {"01.2.3", false},  {"1.2", false},   {"1.2.3.4", false}, {"1..3", false},
      {"1.2.x", false},   {"", false},      {"1.2.3-rc", false}, {"+1.2.3", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(valid_version(c.version), c.valid);
  }
}

TEST(ModuleGrammar, RelativePaths) {
  struct Case {
    // The row owns its text because the 512 and 513 byte paths are temporaries; a const char* into
    // them would dangle once the table is built.
    std::string path;
    bool valid;
  };
  // A dot may start a name, as in ".hidden/a", but a part that is just "." or ".." is refused, as
  // are empty parts from a leading, doubled or trailing slash. The length limit is inclusive at
  // 512 bytes.
  const Case kCases[] = {
      {"payload/weather.js", true}, {".hidden/a", true}, {"A-Z_0.9/b", true}, {std::string(512, 'a'), true},
      {"/abs", false},              {"a//b", false},     {"a/", false},       {"a/./b", false},
      {"a/../b", false},            {"a\\b", false},     {std::string(513, 'a'), false},
      {"", false},                  {"a b", false},      {"..", false},       {"caf\xc3\xa9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(valid_relative_path(c.path), c.valid);
  }
}

TEST(ModuleGrammar, NetworkHostsAndScopes) {
  struct Case {
    std::string text;
    bool host;
    bool scope;
  };
  // Three labels of 63, one of 62 and three dots make 189 + 62 + 3 = 254. No label is over 63, so
  // only the total can fail; dropping the first byte gives 253, which must pass.
  std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(62, 'd');  // 254 bytes
  // A scope is the variable alone or the variable, a slash and a relative path. "$XDG_DATA_HOMEX"
  // guards against a bare prefix match, and "$XDG_DATA_HOME/" against an empty path after the
  // slash.
  const Case kCases[] = {
      {"api.example.org", true, false},
      {"Api.example.org", false, false},
      {"api..org", false, false},
      {"-a.example.org", false, false},
      {"a-.example.org", false, false},
      {long_host, false, false},
      {long_host.substr(1), true, false},
      {"$XDG_DATA_HOME", false, true},
      {"$XDG_DATA_HOME/tolva/weather-profile.json", false, true},
      {"$XDG_DATA_HOME/", false, false},
      {"$HOME/tolva", false, false},
      {"$XDG_DATA_HOMEX", false, false},
      {"$XDG_DATA_HOME/../x", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Both validators see each text, so a host must also fail as a scope and a scope as a host.
    EXPECT_EQ(valid_network_host(c.text), c.host);
    EXPECT_EQ(valid_filesystem_scope(c.text), c.scope);
  }
}

TEST(ModuleGrammar, AuthorityPermissionsIgnoreAsciiCase) {
  for (const char* p : {"Execute", "HOUSE.COMMIT", "sign", "Signer.Use", "admission.write", "TOLVA.identity"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(forbidden_permission(p));
  }
  // These sit close to refused names: "signing" only begins with "sign", and "house" lacks the
  // ".COMMIT" part. A plain prefix or substring match on "sign" would wrongly refuse the first.
  for (const char* p : {"weather.local_profile", "signing", "house", ""}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(forbidden_permission(p));
  }
}

TEST(ModuleGrammar, TextListChecksDuplicatesBeforeEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string want;  // empty: accepted
  };
  // The row with "", "b", "b" fixes the order: the empty entry comes first in the list but the
  // duplicate is reported, so duplicates are looked for across the whole list before single
  // entries are judged. The C1 row holds U+0085 as two UTF-8 bytes, so a test for bytes below 0x20
  // would miss it.
  const Case kCases[] = {
      {"empty list", {}, ""},
      {"distinct", {"a", "b"}, ""},
      {"256 bytes", {std::string(256, 'x')}, ""},
      {"duplicate", {"a", "a"}, "MANIFEST_DUPLICATE_VALUE"},
      {"duplicate after an empty entry", {"", "b", "b"}, "MANIFEST_DUPLICATE_VALUE"},
      {"empty entry", {"a", ""}, "MANIFEST_INVALID"},
      {"257 bytes", {std::string(257, 'x')}, "MANIFEST_INVALID"},
      {"tab", {"a\tb"}, "MANIFEST_INVALID"},
      {"C1 control", {"a\xc2\x85"}, "MANIFEST_INVALID"},
      {"DEL", {"a\x7f"}, "MANIFEST_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_text_list(c.list);
    EXPECT_EQ(checked ? "" : checked.error(), c.want);
  }
}

// A manifest that passes every rule, with a service and a page entry.
Json good_manifest() {
  testing::ModuleSpec spec("tolva.weather", "1.2.1");
  // The service and page paths below must be keys of this map, or the manifest is refused with
  // MODULE_ENTRYPOINT_UNDECLARED.
  spec.files = {{"payload/card.js", "x"}, {"service/run", "y"}};
  spec.ui = {"payload/card.js"};
  spec.permissions = {"weather.local_profile"};
  spec.service = "service/run";
  // The seal is computed here, before the two lists below are filled, and neither they nor the
  // table's edits renew it. Accepted rows therefore show that these rules look at the seal's form,
  // not at whether it matches the content.
  Json m = testing::manifest_of(spec);
  m["network_hosts"] = {"api.example.org"};
  m["filesystem_scope"] = {"$XDG_DATA_HOME/tolva/weather-profile.json"};
  return m;
}

// A value that cannot be read never reaches check_manifest. Either stage may refuse, and the code
// alone does not tell which one did.
std::string rules_of(const Json& value) {
  auto manifest = manifest_from_value(value);
  if (!manifest) return manifest.error();
  auto checked = check_manifest(*manifest);
  return checked ? "" : checked.error();
}

TEST(ManifestRules, CodesInCheckOrder) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    // std::function gives one type to lambdas with and without captures. Those that capture take
    // `upper` by reference, so it must outlive the table.
    Edit edit;
    std::string want;
  };
  // Right length and valid hex digits, so only the letter case can make this digest fail.
  const std::string upper(64, 'A');
  const Case kCases[] = {
      {"good", [](Json&) {}, ""},
      {"extra member", [](Json& m) { m["extra"] = 1; }, "MANIFEST_INVALID"},
      {"without secrets", [](Json& m) { m.erase("secrets"); }, "MANIFEST_INVALID"},
      {"number for a text", [](Json& m) { m["publisher"] = 7; }, "MANIFEST_INVALID"},
      {"null for a text", [](Json& m) { m["service_entrypoint"] = nullptr; }, "MANIFEST_INVALID"},
      {"object for a list", [](Json& m) { m["permissions"] = Json::object(); }, "MANIFEST_INVALID"},
      {"number in a list", [](Json& m) { m["ui_surfaces"] = {1}; }, "MANIFEST_INVALID"},
      {"number in files", [](Json& m) { m["files"]["payload/card.js"] = 1; }, "MANIFEST_INVALID"},
      {"entrypoints without ui", [](Json& m) { m["entrypoints"].erase("ui"); }, "MANIFEST_INVALID"},
      {"entrypoints extra member", [](Json& m) { m["entrypoints"]["x"] = ""; }, "MANIFEST_INVALID"},
      {"wrong schema", [](Json& m) { m["schema"] = "TOLVA_MODULE_MANIFEST_V2"; }, "MANIFEST_INVALID"},
      {"bad id", [](Json& m) { m["module_id"] = "Weather"; }, "MANIFEST_INVALID"},
      {"bad version", [](Json& m) { m["module_version"] = "1.2"; }, "MANIFEST_INVALID"},
      {"empty publisher", [](Json& m) { m["publisher"] = ""; }, "MANIFEST_INVALID"},
      {"control in state schema", [](Json& m) { m["state_schema"] = "A\nB"; }, "MANIFEST_INVALID"},
      {"wrong lifecycle schema", [](Json& m) { m["lifecycle_schema"] = "X"; }, "MANIFEST_INVALID"},
      {"bad schema before bad seal", [&](Json& m) { m["schema"] = "X"; m["module_sha256"] = upper; },
       "MANIFEST_INVALID"},
      {"upper-case seal", [&](Json& m) { m["module_sha256"] = upper; }, "MODULE_HASH_INVALID"},
      {"upper-case file digest", [&](Json& m) { m["files"]["payload/card.js"] = upper; }, "MODULE_HASH_INVALID"},
      {"short file digest", [](Json& m) { m["files"]["payload/card.js"] = "abc"; }, "MODULE_HASH_INVALID"},
      {"authority effect", [](Json& m) { m["authority_effect"] = "SIGN"; }, "MODULE_AUTHORITY_FORBIDDEN"},
      {"approval access", [](Json& m) { m["Mirell_access"] = "READ"; }, "MODULE_AUTHORITY_FORBIDDEN"},
      {"House reads", [](Json& m) { m["House_reads"] = {"notes"}; }, "MODULE_CAPABILITY_FORBIDDEN"},
      {"House writes", [](Json& m) { m["House_writes"] = {"notes"}; }, "MODULE_CAPABILITY_FORBIDDEN"},
      {"secrets", [](Json& m) { m["secrets"] = {"token"}; }, "MODULE_CAPABILITY_FORBIDDEN"},
      {"duplicate surface", [](Json& m) { m["ui_surfaces"] = {"HOME", "HOME"}; }, "MANIFEST_DUPLICATE_VALUE"},
      {"empty host entry", [](Json& m) { m["network_hosts"] = {""}; }, "MANIFEST_INVALID"},
      {"duplicate permission and bad host",
       [](Json& m) {
         // Two faults at once: the host alone would give MODULE_NETWORK_HOST_INVALID, so the
         // expected code shows that list checks run before host grammar.
         m["permissions"] = {"a", "a"};
         m["network_hosts"] = {"Bad_Host"};
       },
       "MANIFEST_DUPLICATE_VALUE"},
      {"duplicate page entry", [](Json& m) { m["entrypoints"]["ui"] = {"payload/card.js", "payload/card.js"}; },
       "MANIFEST_DUPLICATE_VALUE"},
      {"Execute permission", [](Json& m) { m["permissions"] = {"Execute"}; }, "MODULE_AUTHORITY_PERMISSION_FORBIDDEN"},
      {"HOUSE.COMMIT permission", [](Json& m) { m["permissions"] = {"HOUSE.COMMIT"}; },
       "MODULE_AUTHORITY_PERMISSION_FORBIDDEN"},
      {"absolute service path",
       [](Json& m) {
         // Both copies of the service path change together, so a mismatch between them cannot
         // decide the row. The path is also missing from `files`, which shows that its form is
         // judged before its listing.
         m["service_entrypoint"] = "/bin/sh";
         m["entrypoints"]["service"] = "/bin/sh";
       },
       "MODULE_PATH_INVALID"},
      {"module.json listed", [](Json& m) { m["files"]["module.json"] = std::string(64, 'a'); }, "MODULE_PATH_INVALID"},
      {"bad file path", [](Json& m) { m["files"]["a//b"] = std::string(64, 'a'); }, "MODULE_PATH_INVALID"},
      {"bad page path", [](Json& m) { m["entrypoints"]["ui"] = {"../card.js"}; }, "MODULE_PATH_INVALID"},
      {"entry service differs", [](Json& m) { m["entrypoints"]["service"] = ""; }, "MODULE_ENTRYPOINT_UNDECLARED"},
      {"service not listed",
       [](Json& m) {
         // Well formed and equal in both places, so only its absence from `files` is left to
         // refuse it.
         m["service_entrypoint"] = "service/other";
         m["entrypoints"]["service"] = "service/other";
       },
       "MODULE_ENTRYPOINT_UNDECLARED"},
      {"neither service nor page",
       [](Json& m) {
         // An empty service path means no service, which is allowed only while a page entry
         // remains; here both are gone.
         m["service_entrypoint"] = "";
         m["entrypoints"] = {{"service", ""}, {"ui", Json::array()}};
       },
       "MODULE_ENTRYPOINT_UNDECLARED"},
      {"page not listed", [](Json& m) { m["entrypoints"]["ui"] = {"payload/other.js"}; },
       "MODULE_ENTRYPOINT_UNDECLARED"},
      {"depends on itself", [](Json& m) { m["dependencies"] = {"tolva.weather"}; }, "MODULE_DEPENDENCY_INVALID"},
      {"dependency not an id", [](Json& m) { m["dependencies"] = {"Notes"}; }, "MODULE_DEPENDENCY_INVALID"},
      {"bad host", [](Json& m) { m["network_hosts"] = {"API.example.org"}; }, "MODULE_NETWORK_HOST_INVALID"},
      {"scope under HOME", [](Json& m) { m["filesystem_scope"] = {"$HOME/x"}; }, "MODULE_FILESYSTEM_SCOPE_INVALID"},
      {"allowed permission", [](Json& m) { m["permissions"] = {"weather.local_profile", "x.y"}; }, ""},
      {"page-only module",
       [](Json& m) {
         // The page entry stays, so this passes. "service/run" is still listed in `files`, so a
         // listed file need not be an entry point.
         m["service_entrypoint"] = "";
         m["entrypoints"]["service"] = "";
       },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that one edit cannot leak into the next.
    Json m = good_manifest();
    c.edit(m);
    EXPECT_EQ(rules_of(m), c.want);
  }
}

TEST(ManifestReading, ArrayForms) {
  const Json object = good_manifest();
  Json array = Json::array();
  // Array elements carry no names, so this order is the format itself: moving a name here puts its
  // value in another field's place.
  for (const char* field : {"schema", "module_id", "module_version", "module_sha256", "publisher", "entrypoints",
                            "ui_surfaces", "service_entrypoint", "authority_effect", "House_reads", "House_writes",
                            "network_hosts", "secrets", "filesystem_scope", "Mirell_access", "permissions",
                            "dependencies", "state_schema", "lifecycle_schema", "files"}) {
    array.push_back(object[field]);
  }
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  Json short_array = array;
  short_array.erase(short_array.size() - 1);
  Json long_array = array;
  long_array.push_back(1);
  Json paired = object;
  // The entry points may be a [service, ui] pair even inside a manifest in object form; the two
  // forms are chosen separately at each level.
  paired["entrypoints"] = Json::array({"service/run", Json::array({"payload/card.js"})});
  Json three = object;
  three["entrypoints"] = Json::array({"service/run", Json::array({"payload/card.js"}), 1});
  Json one = object;
  one["entrypoints"] = Json::array({"service/run"});
  Json fields_as_array = array;
  // Element 0 is the schema text. The length stays twenty, so only the type can cause the refusal.
  fields_as_array[0] = 1;
  const Case kCases[] = {
      {"twenty elements in field order", array, ""},
      {"nineteen elements", short_array, "MANIFEST_INVALID"},
      {"twenty-one elements", long_array, "MANIFEST_INVALID"},
      {"wrong type in the array", fields_as_array, "MANIFEST_INVALID"},
      {"entry points as a pair", paired, ""},
      {"entry points of three", three, "MANIFEST_INVALID"},
      {"entry points of one", one, "MANIFEST_INVALID"},
      {"a string", Json("manifest"), "MANIFEST_INVALID"},
      {"null", Json(nullptr), "MANIFEST_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules_of(c.value), c.want);
  }

  // Read from either form, the manifest renders as the object form with its twenty members.
  auto from_array = manifest_from_value(array);
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
  // without a value.
  ASSERT_TRUE(from_array);
  auto rendered = manifest_value(*from_array);
  ASSERT_TRUE(rendered);
  EXPECT_TRUE(base::json_equal(*rendered, object));
  EXPECT_EQ(rendered->size(), 20u);
  EXPECT_EQ((*rendered)["entrypoints"].size(), 2u);
}

}  // namespace
}  // namespace tolva::constellation
