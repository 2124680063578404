// Owner bindings: which device records are accepted, what a held owner notices later, the destination
// family of codes, and the owner digests and binding records against digests computed independently
// (Python's hashlib) from the fixed texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "src/base/json.hpp"
#include "src/migration/owner_binding.hpp"
#include "tests/migration/migration_fixture.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using migration::capture_destination_owner;
using migration::capture_free_owner;
using migration::capture_public_owner;
using migration::verify_owner_binding;
using testing::ChannelFolders;
using testing::write_file;

// The known-answer test below hashes these exact bytes, line breaks and spaces included, so any
// edit here needs a new identity_file_sha256 there. The two members besides device_id show that a
// record may carry more than the id.
const std::string kRecord = R"({
  "device_id": "dev-1",
  "device_secret_b64": "c2VjcmV0",
  "house_url": null
})";

// A case lays down one record in the free folder, and capture_free_owner answers in one of three
// ways: an owner, an empty optional or an error code. The codes split by cause: UNSAFE for the
// state of the file (mode, links, size, type, owner), INVALID for what its bytes say.
TEST(OwnerBinding, DeviceRecordTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    const char* want;  // nullptr: captured with device id "dev-1"; "none": no owner
  };
  // The case lambdas hold this helper by reference, so it has to stay declared ahead of the table
  // and in the same scope.
  const auto record = [](const fs::path& r) { return r / "device.json"; };
  const Case cases[] = {
      {"a valid record with extra members", [&](const fs::path& r) { write_file(record(r), kRecord); }, nullptr},
      {"no record", [](const fs::path&) {}, "none"},
      {"mode 0640", [&](const fs::path& r) { write_file(record(r), kRecord, 0640); }, "TWIN_SOURCE_OWNER_UNSAFE"},
      {"two links", [&](const fs::path& r) {
         // Bytes and mode are those of the accepted case. The second name raises the link count to
         // two, and that alone has to cause the refusal.
         write_file(record(r), kRecord);
         fs::create_hard_link(record(r), r / "copy.json");
       }, "TWIN_SOURCE_OWNER_UNSAFE"},
      {"empty", [&](const fs::path& r) { write_file(record(r), ""); }, "TWIN_SOURCE_OWNER_UNSAFE"},
      {"over 1 MiB", [&](const fs::path& r) {
         // The object takes 21 bytes, so the file has 1048576 + 21 = 1048597. Trailing spaces are
         // legal JSON whitespace, which leaves the size as the one thing wrong with it.
         write_file(record(r), R"({"device_id":"dev-1"})" + std::string(1048576, ' '));
       }, "TWIN_SOURCE_OWNER_UNSAFE"},
      {"a symbolic link", [&](const fs::path& r) {
         // The target is an acceptable record, so a capture that followed the link would succeed
         // and fail this case.
         write_file(r / "real.json", kRecord);
         fs::create_symlink(r / "real.json", record(r));
       }, "TWIN_SOURCE_OWNER_UNSAFE"},
      {"a folder", [&](const fs::path& r) { testing::make_folder(record(r)); }, "TWIN_SOURCE_OWNER_UNSAFE"},
      {"another owner", [&](const fs::path& r) {
         write_file(record(r), kRecord);
         // Giving a file away needs root, which is why the loop passes over this case for other
         // users.
         ASSERT_EQ(::chown(record(r).c_str(), 65534, 65534), 0);
       }, "TWIN_SOURCE_OWNER_UNSAFE"},
      {"not JSON", [&](const fs::path& r) { write_file(record(r), "{\"device_id\":"); }, "TWIN_SOURCE_OWNER_INVALID"},
      {"two values", [&](const fs::path& r) { write_file(record(r), R"({"device_id":"a"} {})"); },
       "TWIN_SOURCE_OWNER_INVALID"},
      {"no device_id", [&](const fs::path& r) { write_file(record(r), R"({"id":"a"})"); }, "TWIN_SOURCE_OWNER_INVALID"},
      {"repeated device_id", [&](const fs::path& r) {
         // Parsers commonly keep one of two equal keys without a word. The record must be refused
         // instead, since the choice would decide whether the owner is "a" or "b".
         write_file(record(r), R"({"device_id":"a","device_id":"b"})");
       }, "TWIN_SOURCE_OWNER_INVALID"},
      {"device_id a number", [&](const fs::path& r) { write_file(record(r), R"({"device_id":5})"); },
       "TWIN_SOURCE_OWNER_INVALID"},
      {"device_id empty", [&](const fs::path& r) { write_file(record(r), R"({"device_id":""})"); },
       "TWIN_SOURCE_OWNER_INVALID"},
      {"device_id of 512 bytes", [&](const fs::path& r) {
         // 512 bytes is the longest id accepted; the next case, one byte longer, fixes the limit
         // from the other side.
         write_file(record(r), R"({"device_id":")" + std::string(512, 'd') + "\"}");
       }, nullptr},
      {"device_id of 513 bytes", [&](const fs::path& r) {
         write_file(record(r), R"({"device_id":")" + std::string(513, 'd') + "\"}");
       }, "TWIN_SOURCE_OWNER_INVALID"},
      {"device_id with a tab", [&](const fs::path& r) { write_file(record(r), R"({"device_id":"dev\t1"})"); },
       "TWIN_SOURCE_OWNER_INVALID"},
      {"device_id with a C1 control", [&](const fs::path& r) {
         // In the raw string the escape reaches the file as plain ASCII, and the JSON parser turns
         // it into U+0085 followed by the digit 1. The check for control characters therefore has
         // to look at the decoded id, not at the bytes of the file.
         write_file(record(r), R"({"device_id":"dev\u00851"})");
       }, "TWIN_SOURCE_OWNER_INVALID"},
      {"an array", [&](const fs::path& r) { write_file(record(r), R"(["dev-1"])"); }, "TWIN_SOURCE_OWNER_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    // New folders for every case keep a record, link or folder made by one case out of the next.
    ChannelFolders folders;
    c.make(folders.free_root());
    auto captured = capture_free_owner(folders.free_root());
    if (c.want == nullptr) {
      // Two layers are tested: the result may be an error, and a successful result may still be
      // empty. The message tells them apart, and error() is read only when there is one.
      ASSERT_TRUE(captured && *captured) << (captured ? "none" : captured.error());
      EXPECT_EQ((*captured)->identity_file_sha256.size(), 64u);
      // With nothing touched since the capture, verification must pass; otherwise the refusals in
      // the next test would prove nothing.
      EXPECT_TRUE(verify_owner_binding(**captured));
    } else if (std::string_view(c.want) == "none") {
      // A missing record counts as success with an empty optional, so callers have to test both
      // layers before using the owner.
      ASSERT_TRUE(captured) << captured.error();
      EXPECT_FALSE(*captured);
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error(), c.want);
    }
  }
}

// Apart from the removal, the record still names dev-1 after every change, so comparing ids would
// notice none of them. The held owner must be compared with the state of the file and of its
// folder.
TEST(OwnerBinding, AHeldOwnerNoticesChangesOfTheRecordOrTheFolder) {
  struct Case {
    const char* name;
    std::function<void(const ChannelFolders&)> change;
    const char* want;
  };
  const auto record = [](const ChannelFolders& f) { return f.free_root() / "device.json"; };
  const Case cases[] = {
      {"one space appended", [&](const ChannelFolders& f) {
         // The extra space leaves the JSON value as it was but changes the size and the bytes.
         FILE* file = std::fopen(record(f).c_str(), "a");
         std::fputs(" ", file);
         std::fclose(file);
       }, "TWIN_SOURCE_OWNER_CHANGED"},
      {"touched without a change", [&](const ChannelFolders& f) {
         // The first entry sets the access time to now, the second the modification time to 12345
         // seconds after the epoch. Contents, mode and path stay the same, so only the file's
         // times can give the change away.
         const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, record(f).c_str(), times, 0), 0);
       }, "TWIN_SOURCE_OWNER_CHANGED"},
      {"replaced by the same bytes", [&](const ChannelFolders& f) {
         // Path and bytes end up as before, yet it is a newly made file, so an equal content
         // digest is not enough to pass.
         fs::remove(record(f));
         write_file(record(f), kRecord);
       }, "TWIN_SOURCE_OWNER_CHANGED"},
      {"removed", [&](const ChannelFolders& f) { fs::remove(record(f)); }, "TWIN_SOURCE_OWNER_CHANGED"},
      {"mode loosened", [&](const ChannelFolders& f) { ::chmod(record(f).c_str(), 0644); },
       "TWIN_SOURCE_OWNER_CHANGED"},
      {"folder swapped for an identical one", [&](const ChannelFolders& f) {
         // The old folder lives on as "away", so the new one is certain to be a different folder
         // under the same path. It must exist before the record can be copied into it.
         fs::rename(f.free_root(), f.temp() / "away");
         testing::make_folder(f.free_root());
         fs::copy_file(f.temp() / "away" / "device.json", record(f));
       }, "TWIN_SOURCE_OWNER_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFolders folders;
    write_file(record(folders), kRecord);
    // The capture has to come before the change, because it is the state that verification
    // compares against.
    auto captured = capture_free_owner(folders.free_root());
    ASSERT_TRUE(captured && *captured);
    c.change(folders);
    auto verified = verify_owner_binding(**captured);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.want);
    // The same held owner goes through the destination check, which must report the same change
    // under its own code, whatever the source check answered.
    auto destination = migration::verify_destination_owner_binding(**captured);
    ASSERT_FALSE(destination);
    EXPECT_EQ(destination.error(), "TWIN_DESTINATION_OWNER_CHANGED");
  }
}

// Both folders hold a well-formed record with different ids, so taking one folder for the other
// shows in the result.
TEST(OwnerBinding, CapturesCheckTheFolderNamesAndTheDestinationOwner) {
  ChannelFolders folders;
  write_file(folders.free_root() / "device.json", kRecord);
  write_file(folders.lite_root() / "device.json", R"({"device_id":"dev-lite"})");

  // The record in the lite folder is valid, so this refusal comes from the folder it was asked to
  // read.
  auto wrong_free = capture_free_owner(folders.lite_root());
  ASSERT_FALSE(wrong_free);
  EXPECT_EQ(wrong_free.error(), "TWIN_SOURCE_OWNER_UNSAFE");

  struct Case {
    const char* name;
    fs::path root;
    std::string device_id;
    const char* want;  // nullptr: captured
  };
  // The expected id must match as a whole: "dev-lit" fails against "dev-lite". An empty expected
  // id is refused as UNSAFE rather than as a mismatch, and so is the free folder even with its own
  // correct id.
  const Case cases[] = {
      {"the lite owner", folders.lite_root(), "dev-lite", nullptr},
      {"another device id", folders.lite_root(), "dev-other", "TWIN_DESTINATION_OWNER_MISMATCH"},
      {"a prefix of the device id", folders.lite_root(), "dev-lit", "TWIN_DESTINATION_OWNER_MISMATCH"},
      {"no expected device id", folders.lite_root(), "", "TWIN_DESTINATION_OWNER_UNSAFE"},
      {"the free folder", folders.free_root(), "dev-1", "TWIN_DESTINATION_OWNER_UNSAFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = capture_destination_owner(c.root, c.device_id);
    if (c.want == nullptr) {
      ASSERT_TRUE(captured) << captured.error();
      EXPECT_EQ(captured->device_id, c.device_id);
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error(), c.want);
    }
  }

  struct Fault {
    const char* name;
    std::string bytes;
    // Zero means that no file is written at all.
    unsigned mode;
    const char* want;
  };
  // A missing record is an error for a destination, while capture_free_owner reports it as an
  // empty success.
  const Fault faults[] = {
      {"missing", "", 0, "TWIN_DESTINATION_OWNER_MISSING"},
      {"not JSON", "{", 0600, "TWIN_DESTINATION_OWNER_INVALID"},
      {"mode 0644", R"({"device_id":"dev-lite"})", 0644, "TWIN_DESTINATION_OWNER_UNSAFE"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // The folders are shared by these cases, so the previous record has to go first. After the
    // "missing" case there is nothing to remove, which fs::remove accepts.
    fs::remove(folders.lite_root() / "device.json");
    if (f.mode != 0) write_file(folders.lite_root() / "device.json", f.bytes, f.mode);
    auto captured = capture_destination_owner(folders.lite_root(), "dev-lite");
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), f.want);
  }
}

TEST(OwnerBinding, DigestsAndRecordsKnownAnswers) {
  // house_owner_sha256 of a five-byte id hashes 29 bytes: the tag, one zero byte and the id.
  EXPECT_EQ(migration::house_owner_sha256("dev-1"), "1108b9543d7ee40ac8cd4d501ba79e48abc38431e3b42aa9692c2cae7c017825");
  // These functions take the same id as the one above and must each give another digest, so that a
  // digest made for one use cannot pass for one made for another.
  EXPECT_EQ(migration::outgoing_owner_sha256("dev-1"),
            "e1814b3a0b20f9686141fee423ad8a313bf8d5eca696d4ef8417207821c4421c");
  EXPECT_EQ(migration::legacy_principal_sha256("dev-1"),
            "532edb8c5cdf2bcba21539763ee4a60e3b5f78d5de0c3f0707ba057e48c2bd14");
  EXPECT_EQ(migration::recovered_mail_owner_sha256("dev-1"),
            "27c9744c013c0fce3a2c9e43a6346aa806cf4a74dd5dc844428efff7aa8bf9c5");

  ChannelFolders folders;
  write_file(folders.free_root() / "device.json", kRecord);
  auto owner = capture_public_owner(folders.free_root());
  ASSERT_TRUE(owner && *owner);
  struct stat st {};
  // The inode differs from run to run, so the expected value is read from the file itself.
  ASSERT_EQ(::stat((folders.free_root() / "device.json").c_str(), &st), 0);

  const base::Json source = migration::source_owner_binding(**owner);
  // The names are compared as an ordered list, so a missing, added or renamed member fails the
  // test.
  std::vector<std::string> keys;
  for (const auto& [key, value] : source.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "house_owner_sha256", "identity_file_sha256",
                                            "legacy_principal_sha256", "outgoing_owner_sha256", "type"}));
  EXPECT_EQ(source["type"], "TOLVA_SAVED_SOURCE_PUBLIC_OWNER_BINDING_V1");
  EXPECT_EQ(source["house_owner_sha256"], "1108b9543d7ee40ac8cd4d501ba79e48abc38431e3b42aa9692c2cae7c017825");
  // The SHA-256 of the record's bytes (kRecord), computed with Python's hashlib.
  EXPECT_EQ(source["identity_file_sha256"], "9363c84b7b82916b65f5e50b4f28aed7bdf45052f25ef116ae160d12b0bc059d");
  // 384 is octal 0600: 6 * 64.
  EXPECT_EQ(source["generation"]["mode"], 384);
  EXPECT_EQ(source["generation"]["inode"], static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(source["generation"]["bytes"], kRecord.size());

  const base::Json destination = migration::destination_owner_binding(**owner);
  EXPECT_EQ(destination["recovered_mail_owner_sha256"],
            "27c9744c013c0fce3a2c9e43a6346aa806cf4a74dd5dc844428efff7aa8bf9c5");
  EXPECT_EQ(destination["type"], "TOLVA_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1");
  // The size is pinned because only two of the four members are checked by name here; a fifth
  // would otherwise go unnoticed.
  EXPECT_EQ(destination.size(), 4u);
}

}  // namespace
}  // namespace tolva
