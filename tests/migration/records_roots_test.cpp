// The records roots: which folders hold the free archive and receive the lite one, in the layout where
// both channels' records live beside their application folders (separate) and in the one where they
// live inside them; the binding saved by a first run, and every change a later run must refuse.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "src/migration/records_roots.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using base::Json;
using migration::resolve_records_roots;
using migration::validate_records_root_binding;
using migration::verify_records_roots;
using testing::exists_no_follow;
using testing::make_folder;
using testing::mode_of;
using testing::write_file;

// Application folders under temp/app, records under the data home temp/data: the separate layout.
class SeparateLayout {
 public:
  // The lite records folder is left out on purpose, so a test can tell whether resolving created
  // it. The free one exists but has no archive in it, which makes "no records" the starting state
  // of every test.
  SeparateLayout() {
    make_folder(temp_ / "app", 0755);
    make_folder(app_source());
    make_folder(app_destination());
    make_folder(data(), 0755);
    make_folder(data() / "home.brask.tolva.free");
  }
  fs::path data() const { return temp_ / "data"; }
  fs::path app_source() const { return temp_ / "app" / "home.brask.tolva.free"; }
  fs::path app_destination() const { return temp_ / "app" / "home.brask.tolva.lite"; }
  fs::path source_archive() const { return data() / "home.brask.tolva.free" / "local-records-v1"; }
  // A path only: the folder appears when resolving finds records to carry, or when a test makes
  // it.
  fs::path destination() const { return data() / "home.brask.tolva.lite"; }
  fs::path records_store() const { return destination() / "local-records-v1"; }
  // A single one-byte file is enough for the archive to count as present. It is no real database,
  // so these tests must not reach code that opens it as one.
  void fill_archive() const {
    make_folder(source_archive());
    write_file(source_archive() / "records.sqlite3", "x");
  }
  // A null saved binding stands for a first run. Passing the binding of an earlier result makes it
  // a later run, which must find the same arrangement.
  Result<migration::RecordsRoots> resolve(const Json& saved = nullptr) const {
    return resolve_records_roots(app_source(), app_destination(), records_store(), saved);
  }

 private:
  // All paths above derive from this folder, so two layouts share nothing.
  testing::TempDir temp_;
};

TEST(RecordsRoots, AFirstRunWithRecordsCreatesThePrivateDestinationAndBindsIt) {
  SeparateLayout layout;
  layout.fill_archive();
  auto roots = layout.resolve();
  ASSERT_TRUE(roots.has_value()) << roots.error();
  EXPECT_TRUE(roots->separate);
  EXPECT_TRUE(roots->source_present);
  // The constructor did not make this folder, so both its existence and its mode come from
  // resolve.
  EXPECT_EQ(mode_of(layout.destination()), 0700u);
  const Json& binding = roots->binding;
  // The count is exact because validation refuses a binding with a member too many, as the
  // "fourteenth member" case below shows.
  EXPECT_EQ(binding.size(), 13u);
  EXPECT_EQ(binding["schema"], "TOLVA_CANONICAL_RECORDS_ROOT_BINDING_V1");
  EXPECT_EQ(binding["source_present"], true);
  EXPECT_EQ(binding["destination_root"]["path"], layout.destination().string());
  // 448 is octal 0700: 7 * 64.
  EXPECT_EQ(binding["destination_root"]["mode"], 448);
  EXPECT_EQ(binding["data"]["role"], "OWNED_SHARED_PARENT");
  // The data home keeps the 0755 that the constructor gave it. Unlike the destination it may be
  // readable by others, though not writable by its group, which the failure table covers.
  EXPECT_EQ(binding["data"]["mode"], 0755);
  EXPECT_EQ(binding["spool"], layout.destination().string() + "/.channel-upgrade-v1/records");
  EXPECT_TRUE(validate_records_root_binding(binding).has_value());

  // A later run that finds the same arrangement resolves without creating anything.
  auto again = layout.resolve(binding);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Equality of the whole binding means that the second run took over the existing destination and
  // did not make another.
  EXPECT_TRUE(base::json_equal(again->binding, binding));
}

// An archive folder without files is treated like no archive: resolving succeeds, source_present
// is false, and the binding holds null for the destination because none was made.
TEST(RecordsRoots, AnEmptyArchiveCarriesNothingAndCreatesNothing) {
  SeparateLayout layout;
  make_folder(layout.source_archive());
  auto roots = layout.resolve();
  ASSERT_TRUE(roots.has_value()) << roots.error();
  EXPECT_FALSE(roots->source_present);
  EXPECT_FALSE(exists_no_follow(layout.destination()));
  EXPECT_TRUE(roots->binding["destination_root"].is_null());
}

// Each arrange step changes a new layout and returns what a caller would have saved: null for a
// first run, or the binding of a run it made itself.
TEST(RecordsRoots, ResolutionFailureTable) {
  struct Case {
    const char* name;
    std::function<Json(const SeparateLayout&)> arrange;  // answers the saved binding to pass
    std::string want;
  };
  const Case kCases[] = {
      {"a stray archive in the lite application folder",
       [](const SeparateLayout& l) {
         // Records in this layout belong under the data home. An archive inside an application
         // folder as well would leave two candidates, so resolving stops instead of choosing.
         make_folder(l.app_destination() / "local-records-v1");
         return Json(nullptr);
       },
       "TWIN_RECORDS_LEGACY_DOMAIN_AMBIGUOUS"},
      {"a stray archive in the free application folder",
       [](const SeparateLayout& l) {
         // An empty plain file stands in for the archive folder here: the name being taken is
         // enough to stop.
         write_file(l.app_source() / "local-records-v1", "");
         return Json(nullptr);
       },
       "TWIN_RECORDS_LEGACY_DOMAIN_AMBIGUOUS"},
      {"a data home writable by its group",
       [](const SeparateLayout& l) {
         ::chmod(l.data().c_str(), 0775);
         return Json(nullptr);
       },
       "TWIN_RECORDS_PARENT_UNSAFE"},
      {"an archive emptied after the first run",
       [](const SeparateLayout& l) {
         l.fill_archive();
         auto first = l.resolve();
         EXPECT_TRUE(first.has_value());
         // Without its one file the archive is empty, which on a first run would be accepted as
         // nothing to carry. The saved binding says that records were present, so the difference
         // has to be refused.
         fs::remove(l.source_archive() / "records.sqlite3");
         // If the first run failed, the expectation above has recorded it, and null avoids reading
         // a binding that does not exist.
         return first ? first->binding : Json(nullptr);
       },
       "TWIN_RECORDS_FROZEN_ROOT_BINDING_CHANGED"},
      {"a destination replaced after the first run",
       [](const SeparateLayout& l) {
         l.fill_archive();
         auto first = l.resolve();
         EXPECT_TRUE(first.has_value());
         // The original stays in place under another name, so the folder made next has the same
         // path but cannot be the same folder. A check by path alone would miss it.
         fs::rename(l.destination(), l.data() / "away");
         make_folder(l.destination());
         return first ? first->binding : Json(nullptr);
       },
       "TWIN_RECORDS_FROZEN_ROOT_BINDING_CHANGED"},
      {"a saved binding of another schema",
       [](const SeparateLayout& l) {
         auto first = l.resolve();
         // The fallback is an empty object rather than null, since a member is set on it next.
         Json saved = first ? first->binding : Json::object();
         saved["schema"] = "OTHER";
         return saved;
       },
       "TWIN_RECORDS_FROZEN_ROOT_BINDING_CHANGED"},
      {"an archive folder open to others",
       [](const SeparateLayout& l) {
         // This refusal carries a lease code, not a records code, so callers of resolve must
         // expect codes from both families.
         make_folder(l.source_archive(), 0755);
         return Json(nullptr);
       },
       "TWIN_MIGRATION_LEASE_UNSAFE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SeparateLayout layout;
    // The arrangement has to be complete before resolve runs, because it changes the folders that
    // resolve inspects.
    const Json saved = c.arrange(layout);
    auto roots = layout.resolve(saved);
    ASSERT_FALSE(roots.has_value());
    EXPECT_EQ(roots.error(), c.want);
  }
}

TEST(RecordsRoots, AMisnamedFolderIsRefused) {
  SeparateLayout layout;
  // The last part of the store path is "records" where the layout has "local-records-v1"; the two
  // application folders are correct.
  auto roots = resolve_records_roots(layout.app_source(), layout.app_destination(),
                                     layout.destination() / "records", nullptr);
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error(), "TWIN_RECORDS_CHANNEL_PATH_INVALID");
  // Both folders exist and only their roles are swapped, so the refusal must come from their
  // names.
  roots = resolve_records_roots(layout.app_destination(), layout.app_source(), layout.records_store(), nullptr);
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error(), "TWIN_RECORDS_CHANNEL_PATH_INVALID");
}

TEST(RecordsRoots, TheOverrideOfTheRecordsStoreStopsOnlyWhenAbsolute) {
  SeparateLayout layout;
  ::setenv("TOLVA_LOCAL_RECORDS_STORE", "records", 1);
  // A relative value is passed over and the usual store is used. With no archive in the layout
  // this run creates nothing that could affect the next one.
  auto relative = layout.resolve();
  ::setenv("TOLVA_LOCAL_RECORDS_STORE", "/tmp/records", 1);
  auto absolute = layout.resolve();
  ::unsetenv("TOLVA_LOCAL_RECORDS_STORE");
  // The variable belongs to the whole process and is already unset here, so a failed assertion
  // cannot leave it behind for later tests.
  EXPECT_TRUE(relative.has_value());
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error(), "TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED");
}

TEST(RecordsRoots, VerificationNoticesFoldersThatAppearOrAreSwapped) {
  struct Case {
    const char* name;
    std::function<void(const SeparateLayout&)> change;
    std::string want;
  };
  // The layouts are resolved without an archive, so the absence of one is part of what is
  // verified. Even an empty archive folder that turns up later counts as a change, although the
  // same folder would have been accepted at the start.
  const Case kCases[] = {
      {"the free archive appears", [](const SeparateLayout& l) { make_folder(l.source_archive()); },
       "TWIN_RECORDS_ABSENCE_CHANGED"},
      {"the lite application folder is replaced by a copy",
       [](const SeparateLayout& l) {
         // The old folder is kept beside the new one, which ensures that the replacement is a
         // different folder with the same path.
         fs::rename(l.app_destination(), l.app_destination().string() + ".old");
         make_folder(l.app_destination());
       },
       "TWIN_RECORDS_ROOT_CHANGED"},
      {"an archive appears in the lite application folder",
       [](const SeparateLayout& l) { make_folder(l.app_destination() / "local-records-v1"); },
       "TWIN_RECORDS_LEGACY_DOMAIN_AMBIGUOUS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SeparateLayout layout;
    auto roots = layout.resolve();
    ASSERT_TRUE(roots.has_value()) << roots.error();
    // Passing once before the change ties the failure that follows to the change itself.
    ASSERT_TRUE(verify_records_roots(*roots).has_value());
    c.change(layout);
    auto verified = verify_records_roots(*roots);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.want);
  }
}

TEST(RecordsRoots, AStoredBindingIsCheckedAgainstTheFoldersAsTheyStand) {
  SeparateLayout layout;
  layout.fill_archive();
  auto roots = layout.resolve();
  ASSERT_TRUE(roots.has_value()) << roots.error();
  const Json binding = roots->binding;
  // Returns an altered copy. The original binding has to stay intact, as it is checked once more
  // at the end of the test.
  const auto with = [&binding](const std::string& key, const Json& value) {
    Json changed = binding;
    changed[key] = value;
    return changed;
  };
  Json fourteen = binding;
  fourteen["extra"] = 1;
  struct Case {
    const char* name;
    Json binding;
    std::string want;
  };
  // Each case departs from a valid binding in one member. The last one uses the number 1, which
  // must not be taken for true.
  const Case kCases[] = {
      {"a fourteenth member", fourteen, "TWIN_RECORDS_ROOT_BINDING_INVALID"},
      {"another source channel", with("source_channel", "home.brask.tolva.lite"), "TWIN_RECORDS_ROOT_BINDING_INVALID"},
      {"a spool elsewhere", with("spool", "/tmp/spool"), "TWIN_RECORDS_ROOT_BINDING_INVALID"},
      {"records present without a destination", with("destination_root", nullptr), "TWIN_RECORDS_ROOT_BINDING_INVALID"},
      {"a source present that is no boolean", with("source_present", 1), "TWIN_RECORDS_ROOT_BINDING_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_records_root_binding(c.binding);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.want);
  }
  // The destination replaced after the binding was stored.
  fs::rename(layout.destination(), layout.data() / "away");
  // The table above left the folders alone, so this is the first difference on disk. The binding
  // itself is still well formed, hence ROOT_CHANGED and not BINDING_INVALID.
  make_folder(layout.destination());
  auto checked = validate_records_root_binding(binding);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "TWIN_RECORDS_ROOT_CHANGED");
}

}  // namespace
}  // namespace tolva
