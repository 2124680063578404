/*
 * Ends the current mail session, publishing its new generation before dropping the scope and rows
 * tied to the old one.
 */
#include "src/transmit/read_session.hpp"

namespace tolva::transmit {

void advance_mail_session(MailSessionRecord& record) {
  record.generation += 1;
  record.shared_generation->store(record.generation, std::memory_order_release);
  record.scope_generation.clear();
  std::map<std::string, base::Json>().swap(record.read_rows);
  std::map<std::string, base::Json>().swap(record.bound_drafts);
}

}  // namespace tolva::transmit
