// The two embedded routing schema documents (JSON Schema draft 2020-12): the routing-consent adapter
// document, whose definitions name every routing request, answer and receipt, and the send-receipts
// document that defines the four receipts of a sent turn and is reached from the adapter through its $id.
// Their texts are the files of routing_schemas/, packed into the library by the build's asset tool.

#include "src/house_client/routing_schemas.hpp"

namespace tolva::house {

// Generated: the bytes of a file of routing_schemas/ by its name, empty for a name the folder lacks
// (which the registry then refuses as a text that does not parse).
std::string_view packed_routing_schema(std::string_view path);

std::string_view adapter_schema_text() {
  return packed_routing_schema("routing_consent_adapter.schema.json");
}

std::string_view send_receipts_schema_text() {
  return packed_routing_schema("route_send_receipts.schema.json");
}

}  // namespace tolva::house
