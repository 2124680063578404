// The provider message conversion on any input: the bytes as a message resource (when they are JSON),
// as an HTML body and as attachment data. No crash, bounded output, and every view and attachment that
// comes out obeys the rules the Transmit window relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/transmit/conversion.hpp"
#include "src/transmit/conversion_html.hpp"
#include "src/transmit/conversion_names.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::transmit;

namespace {

void check_message(const base::Json& message) {
  std::string id;
  if (message.is_object() && message.contains("id") && message["id"].is_string()) id = message["id"].get<std::string>();
  auto view = gmail_message_to_view(message, id);
  if (view) {
    FUZZ_CHECK(view->is_object() && view->size() == 12);
    const std::string& text = (*view)["text"].get_ref<const std::string&>();
    FUZZ_CHECK(is_clean_body_text(text));
    FUZZ_CHECK((*view)["sender"].get_ref<const std::string&>().size() <= 254);
    FUZZ_CHECK((*view)["provider_message_id"] == id);
    if ((*view)["reply_eligible"].get<bool>()) FUZZ_CHECK(!(*view)["recipient"].get_ref<const std::string&>().empty());
  } else {
    FUZZ_CHECK(view.error().rfind("TRANSMIT_", 0) == 0);
  }
  auto attachments = collect_attachments(message);
  if (!attachments) return;
  FUZZ_CHECK(attachments->size() <= kMaxAttachmentParts);
  for (const auto& a : *attachments) {
    FUZZ_CHECK(!a.filename.empty() && is_safe_attachment_name(a.filename));
    FUZZ_CHECK(a.attachment_id.has_value() || a.data.has_value());
    FUZZ_CHECK(a.size <= kMaxDeclaredAttachmentSize);
    FUZZ_CHECK(a.part_path.rfind("0", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto message = base::parse_general_json(bytes)) check_message(*message);

  auto text = html_to_text(bytes);
  if (text) FUZZ_CHECK(text->size() <= kMaxBodyBytes);

  const std::uint64_t declared = size * 3 / 4;
  auto decoded = decode_attachment_data(bytes, declared);
  if (decoded) FUZZ_CHECK(decoded->size() == declared);
  (void)is_safe_attachment_name(bytes);
  return 0;
}
