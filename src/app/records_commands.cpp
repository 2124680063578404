#include "src/app/records_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/base/bounded_read.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/utf8.hpp"

namespace tolva::app {

using channel::LayoutEnvironment;
using records::RecordsArchive;
using records::check_records_read_bounds;
using records::list_records;
using records::read_record;
using records::records_catalog;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOwnerProfileLimit = 4096;
constexpr std::size_t kDisplayNameMaxScalars = 64;

app::Answer reject_text(std::string_view text) { return app::Answer::reject(base::Json(std::string(text))); }

// A reader's outcome as the page gets it: the JSON value resolves, the failure text rejects.
app::Answer answer_of(const std::expected<Result<base::Json>, base::JoinError>& job, std::string_view join_text) {
  if (!job) return reject_text(join_text);
  if (!*job) return reject_text(job->error());
  return app::Answer::resolve(**job);
}

}  // namespace

app::Answer tolva_local_records_list(std::uint64_t limit,
                                     const std::optional<std::string>& after, const RecordsArchive& archive,
                                     base::Executor& executor) {
  // Both checks of the page's values (limit, cursor form) run inside the job, in the reader.
  auto job = executor.run_blocking([archive, limit, after] { return list_records(archive, limit, after); });
  return answer_of(job, kRecordsIndexJobFailed);
}

app::Answer tolva_local_records_catalog(const RecordsArchive& archive,
                                        base::Executor& executor) {
  auto job = executor.run_blocking([archive] { return records_catalog(archive); });
  return answer_of(job, kRecordsReadJobFailed);
}

app::Answer tolva_local_records_read(const std::string& conversation_id,
                                     std::uint64_t offset, std::uint64_t limit, const RecordsArchive& archive,
                                     base::Executor& executor) {
  if (auto ok = check_records_read_bounds(conversation_id, offset, limit); !ok) return reject_text(ok.error());
  auto job = executor.run_blocking(
      [archive, conversation_id, offset, limit] { return read_record(archive, conversation_id, offset, limit); });
  return answer_of(job, kRecordsReadJobFailed);
}

app::Answer tolva_owner_display_name(base::Executor& executor) {
  auto job = executor.run_blocking([] { return read_owner_display_name(); });
  if (!job) return reject_text(kOwnerNameJobFailed);
  base::Json answer = base::Json::object();
  answer["display_name"] = *job ? base::Json(**job) : base::Json(nullptr);
  return app::Answer::resolve(std::move(answer));
}

std::optional<fs::path> owner_profile_path(const LayoutEnvironment& env) {
  fs::path base;
  if (env.xdg_data_home && fs::path(*env.xdg_data_home).is_absolute()) {
    base = fs::path(*env.xdg_data_home);
  } else if (env.home) {
    base = fs::path(*env.home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "tolva" / "owner-profile.json";
}

bool valid_display_name(std::string_view name) {
  auto count = base::scalar_count(name);
  if (!count || *count < 1 || *count > kDisplayNameMaxScalars) return false;
  if (base::trim_white_space(name).size() != name.size()) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto scalar = base::next_scalar(name, pos);
    if (!scalar) return false;
    if (*scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F) || *scalar == '<' || *scalar == '>') return false;
  }
  return true;
}

std::optional<std::string> read_owner_display_name() {
  return read_owner_display_name(LayoutEnvironment::from_process());
}

std::optional<std::string> read_owner_display_name(const LayoutEnvironment& env) {
  auto path = owner_profile_path(env);
  if (!path) return std::nullopt;

  // The owner's own file: links are followed and neither owner nor link count is checked, but nobody
  // else may be able to write it. The rules are judged on the opened descriptor, and the path must still
  // lead to that same file: a file swapped in after a look at the path is never read.
  struct ::stat named {};
  if (::stat(path->c_str(), &named) != 0) return std::nullopt;
  base::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  auto opened = base::identity_of(file.get());
  if (!opened || opened->key() != base::FileKey::of(named) ||
      !opened->is_regular() || opened->bytes > kOwnerProfileLimit || (opened->mode & 022) != 0) {
    return std::nullopt;
  }
  // More bytes than the limit show a file that grew since the look.
  auto text = base::read_within(file.get(), kOwnerProfileLimit);
  if (!text) return std::nullopt;

  auto value = base::parse_general_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto name = value->find("display_name");
  if (name == value->end() || !name->is_string()) return std::nullopt;
  const auto& display_name = name->get_ref<const std::string&>();
  if (!valid_display_name(display_name)) return std::nullopt;
  return display_name;
}

}  // namespace tolva::app
