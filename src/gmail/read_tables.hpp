#pragma once

// What the Transmit read side remembers between reads, kept in the Gmail state and emptied whenever the
// account configuration changes (a connect or a disconnect). Only touched under the Gmail lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "src/base/json.hpp"

namespace tolva::gmail {

// One message a read showed, keyed by its "mail-" id.
struct PreviewRecord {
  std::string account_id;
  std::string provider_message_id;
  std::string source_revision;
  std::string message_revision;
  std::uint64_t account_change_count = 0;
  bool operator==(const PreviewRecord&) const = default;
};

// One page position of an inbox or search read, keyed by its "cursor-" id.
struct CursorRecord {
  std::string scope_fingerprint;
  std::chrono::steady_clock::time_point created_at{};
  base::Json scope = base::Json::array();
  std::map<std::string, std::string> next_tokens;  // account id -> provider page token ("" = first page)
  std::uint64_t page_index = 0;
};

// One attachment of a message read, keyed by its "attachment-" id.
struct AttachmentRecord {
  std::string account_id;
  std::string message_id;
  std::string provider_message_id;
  std::string source_revision;
  std::string attachment_revision;
  std::string scope_fingerprint;
  std::string part_path;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> provider_attachment_id;
  std::optional<std::string> inline_data;
  std::uint64_t size = 0;
  std::uint64_t config_generation = 0;
};

struct ReadTables {
  std::map<std::string, PreviewRecord> preview_table;
  std::map<std::string, CursorRecord> cursor_table;
  std::map<std::string, AttachmentRecord> attachment_table;

  void clear() {
    preview_table.clear();
    cursor_table.clear();
    attachment_table.clear();
  }
};

}  // namespace tolva::gmail
