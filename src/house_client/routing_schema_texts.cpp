// The two embedded routing schema documents (JSON Schema draft 2020-12): the routing-consent adapter
// document, whose definitions name every routing request, answer and receipt, and the send-receipts
// document that defines the four receipts of a sent turn and is reached from the adapter through its $id.

#include "src/house_client/routing_schemas.hpp"

namespace tolva::house {

std::string_view adapter_schema_text() {
  static constexpr std::string_view kText = R"schema({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:brask:tolva:desktop-house-routing-consent-adapter:v1.2",
  "title": "TOLVA_DESKTOP_HOUSE_ROUTING_CONSENT_ADAPTER_V1_2",
  "$defs": {
    "id": {"type": "string", "minLength": 1, "maxLength": 256},
    "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "brain": {"enum": ["SOL", "SONNET_5_5"]},
    "route": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "brain": {"$ref": "#/$defs/brain"},
        "provider": {"$ref": "#/$defs/id"},
        "model_id": {"$ref": "#/$defs/id"},
        "route_generation": {"$ref": "#/$defs/id"}
      },
      "required": ["brain", "provider", "model_id", "route_generation"]
    },
    "requestBase": {
      "type": "object",
      "properties": {
        "schema": {"type": "string"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"}
      },
      "required": ["schema", "request_id", "tolva_person_id", "sent_at_utc"]
    },
    "RC_GET_STATE_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_GET_STATE_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"}
      },
      "required": ["schema", "request_id", "tolva_person_id", "sent_at_utc"]
    },
    "RC_SET_CONSENT_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_SET_CONSENT_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "route": {"$ref": "#/$defs/route"},
        "scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "session_generation": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "owner_store_generation": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "schema",
        "request_id",
        "tolva_person_id",
        "sent_at_utc",
        "route",
        "scope",
        "session_generation",
        "owner_store_generation",
        "consent_record_id",
        "consent_record_sha256"
      ],
      "allOf": [
        {
          "if": {"properties": {"scope": {"const": "THIS_SESSION"}}, "required": ["scope"]},
          "then": {
            "properties": {"session_generation": {"$ref": "#/$defs/id"}, "owner_store_generation": {"type": "null"}}
          }
        },
        {
          "if": {"properties": {"scope": {"const": "FOREVER"}}, "required": ["scope"]},
          "then": {
            "properties": {
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "integer", "minimum": 0}
            }
          }
        }
      ]
    },
    "RC_REVOKE_CONSENT_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_REVOKE_CONSENT_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "route": {"$ref": "#/$defs/route"},
        "revoked_scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "schema",
        "request_id",
        "tolva_person_id",
        "sent_at_utc",
        "route",
        "revoked_scope",
        "consent_record_id",
        "consent_record_sha256"
      ]
    },
    "RC_SEND_TURN_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_SEND_TURN_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "turn_id": {"$ref": "#/$defs/id"},
        "thread_id": {"$ref": "#/$defs/id"},
        "client_message_id": {"$ref": "#/$defs/id"},
        "payload": {"type": "string"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "expected_route": {"$ref": "#/$defs/route"},
        "expected_lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "decision_context": {"$ref": "#/$defs/decisionContext"}
      },
      "required": [
        "schema",
        "request_id",
        "tolva_person_id",
        "sent_at_utc",
        "turn_id",
        "thread_id",
        "client_message_id",
        "payload",
        "payload_sha256",
        "expected_route",
        "expected_lease_id",
        "decision_context"
      ]
    },
    "RC_ROTATE_BRAIN_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_ROTATE_BRAIN_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "expected_active_brain": {"$ref": "#/$defs/brain"},
        "expected_lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "rotate_request_id": {"$ref": "#/$defs/id"}
      },
      "required": [
        "schema",
        "request_id",
        "tolva_person_id",
        "sent_at_utc",
        "target_brain",
        "expected_active_brain",
        "expected_lease_id",
        "rotate_request_id"
      ]
    },
    "RC_END_SESSION_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_END_SESSION_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "session_generation": {"$ref": "#/$defs/id"},
        "reason": {"enum": ["END_SESSION", "APP_CLOSE", "COLD_STOP", "RESTORE"]}
      },
      "required": ["schema", "request_id", "tolva_person_id", "sent_at_utc", "session_generation", "reason"]
    },
    "RC_TURN_STATUS_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_TURN_STATUS_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "tolva_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "turn_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": ["schema", "request_id", "tolva_person_id", "sent_at_utc", "turn_id", "payload_sha256"]
    },
    "decisionContext": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "version": {"const": 1},
        "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
        "source": {"enum": ["TURN_OVERRIDE", "SESSION_STATE", "OWNER_STORE"]},
        "route": {"$ref": "#/$defs/route"},
        "session_generation": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"},
        "owner_store_generation": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]}
      },
      "required": ["version", "scope", "source", "route", "consent_record_id", "consent_record_sha256"],
      "allOf": [
        {
          "if": {"properties": {"scope": {"const": "ONCE"}}, "required": ["scope"]},
          "then": {
            "properties": {
              "source": {"const": "TURN_OVERRIDE"},
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "null"}
            }
          }
        },
        {
          "if": {"properties": {"scope": {"const": "THIS_SESSION"}}, "required": ["scope"]},
          "then": {
            "properties": {
              "source": {"const": "SESSION_STATE"},
              "session_generation": {"$ref": "#/$defs/id"},
              "owner_store_generation": {"type": "null"}
            },
            "required": ["session_generation"]
          }
        },
        {
          "if": {"properties": {"scope": {"const": "FOREVER"}}, "required": ["scope"]},
          "then": {
            "properties": {
              "source": {"const": "OWNER_STORE"},
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "integer", "minimum": 0}
            },
            "required": ["owner_store_generation"]
          }
        }
      ]
    },
    "RC_RESPONSE_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "schema": {"const": "RC_RESPONSE_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "status": {"enum": ["OK", "HELD", "BLOCKED", "FAILED_OPEN", "TERMINAL"]},
        "house_state": {"$ref": "#/$defs/houseState"},
        "receipts": {"type": "array", "items": {"$ref": "#/$defs/receipt"}},
        "failure": {"anyOf": [{"$ref": "#/$defs/failure"}, {"type": "null"}]},
        "turn_result": {"type": ["object", "null"]}
      },
      "required": ["schema", "request_id", "status", "house_state", "receipts"]
    },
    "houseState": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "active_route": {"$ref": "#/$defs/route"},
        "lease": {"$ref": "#/$defs/leaseState"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "target_available": {"type": "boolean"},
        "guard_state": {"enum": ["LIVE", "HOLD", "UNAVAILABLE"]},
        "flash_state": {"const": "OFF"},
        "hands_state": {"enum": ["CLOSED", "OPEN"]},
        "model_id_verified": {"type": "boolean"}
      },
      "required": [
        "active_route",
        "lease",
        "target_brain",
        "target_available",
        "guard_state",
        "flash_state",
        "hands_state",
        "model_id_verified"
      ]
    },
    "leaseState": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "state": {"enum": ["NONE", "ACTIVE", "ROTATION_DEFERRED", "SESSION_EXHAUSTED_WAIT", "STOPPED", "HOLD"]},
        "lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "started_at_utc": {"anyOf": [{"type": "string", "format": "date-time"}, {"type": "null"}]},
        "deadline_at_utc": {"anyOf": [{"type": "string", "format": "date-time"}, {"type": "null"}]}
      },
      "required": ["state", "lease_id", "started_at_utc", "deadline_at_utc"]
    },
    "failure": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "code": {
          "enum": [
            "HOUSE_UNAVAILABLE",
            "HOUSE_HOLD",
            "STOPPED",
            "CONSENT_INVALID",
            "CONSENT_STALE",
            "ROUTE_STALE",
            "ROUTE_CLOSED",
            "MODEL_CHANGED",
            "TURN_ID_REUSE_MISMATCH",
            "GUARD_REFUSED",
            "PRIVATE_CLASS_REFUSED",
            "PROVIDER_REFUSED",
            "PROVIDER_TIMEOUT",
            "PROVIDER_5XX",
            "PROVIDER_RATE_LIMITED",
            "PROVIDER_AUTH_FAILED",
            "PROVIDER_UNAVAILABLE",
            "PROVIDER_SESSION_EXHAUSTED",
            "PROVIDER_RESPONSE_INVALID",
            "TARGET_UNAVAILABLE",
            "CONTINUITY_HOLD",
            "UNKNOWN_ROUTING_FAILURE",
            "DISPATCH_OUTCOME_UNKNOWN",
            "REPLY_COMMIT_FAILED"
          ]
        },
        "cloud_bytes_sent": {"type": ["boolean", "null"]},
        "provider_code": {"type": ["string", "null"]},
        "safe_detail": {"type": ["string", "null"]}
      },
      "required": ["code", "cloud_bytes_sent"],
      "allOf": [
        {
          "if": {"properties": {"code": {"const": "DISPATCH_OUTCOME_UNKNOWN"}}, "required": ["code"]},
          "then": {"properties": {"cloud_bytes_sent": {"type": "null"}}}
        },
        {
          "if": {"properties": {"code": {"const": "REPLY_COMMIT_FAILED"}}, "required": ["code"]},
          "then": {"properties": {"cloud_bytes_sent": {"const": true}}}
        },
        {
          "if": {
            "properties": {
              "code": {
                "enum": [
                  "HOUSE_UNAVAILABLE",
                  "HOUSE_HOLD",
                  "STOPPED",
                  "CONSENT_INVALID",
                  "CONSENT_STALE",
                  "ROUTE_STALE",
                  "ROUTE_CLOSED",
                  "MODEL_CHANGED",
                  "TURN_ID_REUSE_MISMATCH",
                  "GUARD_REFUSED",
                  "PRIVATE_CLASS_REFUSED",
                  "PROVIDER_REFUSED",
                  "PROVIDER_TIMEOUT",
                  "PROVIDER_5XX",
                  "PROVIDER_RATE_LIMITED",
                  "PROVIDER_AUTH_FAILED",
                  "PROVIDER_UNAVAILABLE",
                  "PROVIDER_SESSION_EXHAUSTED",
                  "PROVIDER_RESPONSE_INVALID",
                  "TARGET_UNAVAILABLE",
                  "CONTINUITY_HOLD",
                  "UNKNOWN_ROUTING_FAILURE"
                ]
              }
            },
            "required": ["code"]
          },
          "then": {"properties": {"cloud_bytes_sent": {"type": "boolean"}}}
        }
      ]
    },
    "receiptEnvelope": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"type": "string"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": ["receipt_id", "receipt_type", "journal_seq", "occurred_at_utc", "authority_effect", "receipt_sha256"]
    },
    "receipt": {
      "oneOf": [
        {"$ref": "#/$defs/ROUTE_CONSENT_GRANTED_V1"},
        {"$ref": "#/$defs/ROUTE_CONSENT_REVOKED_V1"},
        {"$ref": "#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
        {"$ref": "#/$defs/ROUTE_SEND_BLOCKED_V1"},
        {"$ref": "#/$defs/ROUTE_DISPATCH_INTENT_V1"},
        {"$ref": "#/$defs/ROUTE_DISPATCH_V1"},
        {"$ref": "#/$defs/ROUTE_TURN_TERMINAL_V1"},
        {"$ref": "#/$defs/BRAIN_LEASE_START_V1"},
        {"$ref": "#/$defs/BRAIN_LEASE_END_V1"},
        {"$ref": "#/$defs/BRAIN_HANDOFF_V1"},
        {"$ref": "#/$defs/BRAIN_ROTATION_DEFERRED_V1"},
        {"$ref": "#/$defs/BRAIN_ROTATION_QUEUED_V1"},
        {"$ref": "#/$defs/OWNER_ROTATE_REQUESTED_V1"},
        {"$ref": "#/$defs/TOLVA_STOP_OBSERVED_V1"},
        {"$ref": "#/$defs/TOLVA_RESTORED_V1"}
      ]
    },
    "ROUTE_CONSENT_GRANTED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_CONSENT_GRANTED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"$ref": "#/$defs/route"},
        "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "route",
        "scope",
        "consent_record_id",
        "consent_record_sha256",
        "receipt_sha256"
      ],
      "allOf": [
        {
          "if": {"properties": {"scope": {"const": "ONCE"}}, "required": ["scope"]},
          "then": {"properties": {"turn_id": {"$ref": "#/$defs/id"}}, "required": ["turn_id"]}
        }
      ]
    },
    "ROUTE_CONSENT_REVOKED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_CONSENT_REVOKED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"$ref": "#/$defs/route"},
        "revoked_scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "route",
        "revoked_scope",
        "consent_record_id",
        "receipt_sha256"
      ]
    },
    "ROUTE_SEND_AUTHORIZED_V1": {"$ref": "urn:brask:tolva:route-send-receipts:v1.2#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
    "ROUTE_SEND_BLOCKED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_SEND_BLOCKED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "reason": {
          "enum": [
            "CONSENT_REQUIRED",
            "CONSENT_WRITE_FAILED",
            "CONSENT_REVOKED",
            "CONSENT_STALE",
            "ONCE_ALREADY_CONSUMED",
            "ROUTE_CLOSED",
            "ROUTE_CHANGED",
            "MODEL_CHANGED",
            "HOUSE_HOLD",
            "GUARD_REFUSED",
            "PRIVATE_CLASS_REFUSED",
            "STOPPED",
            "NO_BRAIN_AVAILABLE",
            "TARGET_UNAVAILABLE"
          ]
        },
        "cloud_bytes_sent": {"const": false},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "reason",
        "cloud_bytes_sent",
        "receipt_sha256"
      ]
    },
    "ROUTE_DISPATCH_INTENT_V1": {"$ref": "urn:brask:tolva:route-send-receipts:v1.2#/$defs/ROUTE_DISPATCH_INTENT_V1"},
    "ROUTE_DISPATCH_V1": {"$ref": "urn:brask:tolva:route-send-receipts:v1.2#/$defs/ROUTE_DISPATCH_V1"},
    "ROUTE_TURN_TERMINAL_V1": {"$ref": "urn:brask:tolva:route-send-receipts:v1.2#/$defs/ROUTE_TURN_TERMINAL_V1"},
    "BRAIN_LEASE_START_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_LEASE_START_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "lease_id": {"$ref": "#/$defs/id"},
        "brain": {"$ref": "#/$defs/brain"},
        "first_turn_id": {"$ref": "#/$defs/id"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "lease_id",
        "brain",
        "first_turn_id",
        "receipt_sha256"
      ]
    },
    "BRAIN_LEASE_END_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_LEASE_END_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "lease_id": {"$ref": "#/$defs/id"},
        "brain": {"$ref": "#/$defs/brain"},
        "reason": {"enum": ["SESSION_EXHAUSTED", "LEASE_7D_EXPIRED", "OWNER_REQUESTED"]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "lease_id",
        "brain",
        "reason",
        "receipt_sha256"
      ]
    },
    "BRAIN_HANDOFF_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_HANDOFF_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "handoff_id": {"$ref": "#/$defs/id"},
        "generation": {"type": "integer", "minimum": 1},
        "from_brain": {"$ref": "#/$defs/brain"},
        "to_brain": {"$ref": "#/$defs/brain"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "handoff_id",
        "generation",
        "from_brain",
        "to_brain",
        "receipt_sha256"
      ]
    },
    "BRAIN_ROTATION_DEFERRED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_ROTATION_DEFERRED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "due_reason": {"const": "LEASE_7D_EXPIRED"},
        "target_status": {"const": "UNAVAILABLE"},
        "new_lease_started": {"const": false},
        "deadline_changed": {"const": false},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "due_reason",
        "target_status",
        "new_lease_started",
        "deadline_changed",
        "receipt_sha256"
      ]
    },
    "BRAIN_ROTATION_QUEUED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_ROTATION_QUEUED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "due_reason": {"const": "LEASE_7D_EXPIRED"},
        "in_flight_turn_id": {"$ref": "#/$defs/id"},
        "lease_id": {"$ref": "#/$defs/id"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "due_reason",
        "in_flight_turn_id",
        "lease_id",
        "receipt_sha256"
      ]
    },
    "OWNER_ROTATE_REQUESTED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "OWNER_ROTATE_REQUESTED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "rotate_request_id": {"$ref": "#/$defs/id"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "queued": {"type": "boolean"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "rotate_request_id",
        "target_brain",
        "queued",
        "receipt_sha256"
      ]
    },
    "TOLVA_STOP_OBSERVED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "TOLVA_STOP_OBSERVED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "new_dispatch_allowed": {"const": false},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "new_dispatch_allowed",
        "receipt_sha256"
      ]
    },
    "TOLVA_RESTORED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "TOLVA_RESTORED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "resulting_state": {"enum": ["ACTIVE", "UNBOUND", "ROTATION_QUEUED"]},
        "session_consent_restored": {"const": false},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "resulting_state",
        "session_consent_restored",
        "receipt_sha256"
      ]
    }
  },
  "oneOf": [
    {"$ref": "#/$defs/RC_GET_STATE_V1"},
    {"$ref": "#/$defs/RC_SET_CONSENT_V1"},
    {"$ref": "#/$defs/RC_REVOKE_CONSENT_V1"},
    {"$ref": "#/$defs/RC_SEND_TURN_V1"},
    {"$ref": "#/$defs/RC_ROTATE_BRAIN_V1"},
    {"$ref": "#/$defs/RC_END_SESSION_V1"},
    {"$ref": "#/$defs/RC_TURN_STATUS_V1"},
    {"$ref": "#/$defs/RC_RESPONSE_V1"},
    {"$ref": "#/$defs/receipt"}
  ]
}
)schema";
  return kText;
}

std::string_view send_receipts_schema_text() {
  static constexpr std::string_view kText = R"schema({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:brask:tolva:route-send-receipts:v1.2",
  "title": "TOLVA_ROUTE_SEND_RECEIPTS_V1_2",
  "$defs": {
    "id": {"type": "string", "minLength": 1, "maxLength": 256},
    "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "brain": {"enum": ["SOL", "SONNET_5_5"]},
    "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
    "route": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "brain": {"$ref": "#/$defs/brain"},
        "provider": {"$ref": "#/$defs/id"},
        "model_id": {"$ref": "#/$defs/id"},
        "route_generation": {"$ref": "#/$defs/id"}
      },
      "required": ["brain", "provider", "model_id", "route_generation"]
    },
    "ROUTE_SEND_AUTHORIZED_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_SEND_AUTHORIZED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$",
          "format": "date-time"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "consent_receipt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "route_check_1": {"const": "PASS"},
        "route_check_2": {"const": "PASS"},
        "guard_result": {"const": "PASS"},
        "dispatch_allowed": {"const": true},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "consent_receipt_id",
        "payload_sha256",
        "route_check_1",
        "route_check_2",
        "guard_result",
        "dispatch_allowed",
        "receipt_sha256"
      ]
    },
    "ROUTE_DISPATCH_INTENT_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_DISPATCH_INTENT_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$",
          "format": "date-time"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_bytes": {"type": "integer", "minimum": 1},
        "cloud_bytes_sent": {"const": false},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "authorization_receipt_id",
        "dispatch_attempt_id",
        "payload_sha256",
        "provider_request_sha256",
        "provider_request_bytes",
        "cloud_bytes_sent",
        "receipt_sha256"
      ]
    },
    "ROUTE_DISPATCH_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_DISPATCH_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$",
          "format": "date-time"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_intent_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_bytes": {"type": "integer", "minimum": 1},
        "cloud_bytes_sent": {"const": true},
        "transport_result": {"const": "HANDED_OFF"},
        "provider_request_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "authorization_receipt_id",
        "dispatch_intent_receipt_id",
        "dispatch_attempt_id",
        "payload_sha256",
        "provider_request_sha256",
        "provider_request_bytes",
        "cloud_bytes_sent",
        "transport_result",
        "provider_request_id",
        "receipt_sha256"
      ]
    },
    "ROUTE_TURN_TERMINAL_V1": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_TURN_TERMINAL_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$",
          "format": "date-time"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_intent_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_receipt_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "terminal_class": {
          "enum": [
            "ANSWER",
            "REFUSED",
            "TIMEOUT",
            "PROVIDER_5XX",
            "RATE_LIMITED",
            "AUTH_FAILED",
            "PROVIDER_UNAVAILABLE",
            "SESSION_EXHAUSTED",
            "MALFORMED_RESPONSE",
            "REPLY_COMMIT_FAILED",
            "CANCELLED_BY_STOP",
            "DISPATCH_OUTCOME_UNKNOWN"
          ]
        },
        "reply_committed": {"type": "boolean"},
        "provider_code": {"type": ["string", "null"]},
        "provider_response_sha256": {"anyOf": [{"$ref": "#/$defs/sha256"}, {"type": "null"}]},
        "provider_observed_model_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "lease_changed": {"type": "boolean"},
        "lease_change_receipt_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "authorization_receipt_id",
        "dispatch_intent_receipt_id",
        "dispatch_receipt_id",
        "dispatch_attempt_id",
        "payload_sha256",
        "terminal_class",
        "reply_committed",
        "provider_code",
        "provider_response_sha256",
        "provider_observed_model_id",
        "lease_changed",
        "lease_change_receipt_id",
        "receipt_sha256"
      ],
      "allOf": [
        {
          "if": {"properties": {"terminal_class": {"const": "ANSWER"}}, "required": ["terminal_class"]},
          "then": {
            "properties": {
              "reply_committed": {"const": true},
              "dispatch_receipt_id": {"$ref": "#/$defs/id"},
              "provider_response_sha256": {"$ref": "#/$defs/sha256"}
            }
          }
        },
        {
          "if": {"properties": {"terminal_class": {"const": "SESSION_EXHAUSTED"}}, "required": ["terminal_class"]},
          "then": {
            "properties": {
              "reply_committed": {"const": false},
              "dispatch_receipt_id": {"$ref": "#/$defs/id"},
              "lease_changed": {"const": true},
              "lease_change_receipt_id": {"$ref": "#/$defs/id"}
            }
          }
        },
        {
          "if": {
            "properties": {
              "terminal_class": {
                "enum": [
                  "REFUSED",
                  "PROVIDER_5XX",
                  "RATE_LIMITED",
                  "AUTH_FAILED",
                  "MALFORMED_RESPONSE",
                  "REPLY_COMMIT_FAILED"
                ]
              }
            },
            "required": ["terminal_class"]
          },
          "then": {"properties": {"dispatch_receipt_id": {"$ref": "#/$defs/id"}}}
        },
        {
          "if": {
            "properties": {
              "terminal_class": {
                "enum": [
                  "REFUSED",
                  "TIMEOUT",
                  "PROVIDER_5XX",
                  "RATE_LIMITED",
                  "AUTH_FAILED",
                  "PROVIDER_UNAVAILABLE",
                  "MALFORMED_RESPONSE",
                  "REPLY_COMMIT_FAILED",
                  "CANCELLED_BY_STOP",
                  "DISPATCH_OUTCOME_UNKNOWN"
                ]
              }
            },
            "required": ["terminal_class"]
          },
          "then": {"properties": {"lease_changed": {"const": false}, "lease_change_receipt_id": {"type": "null"}}}
        },
        {
          "if": {"properties": {"terminal_class": {"const": "REPLY_COMMIT_FAILED"}}, "required": ["terminal_class"]},
          "then": {"properties": {"reply_committed": {"const": false}}}
        },
        {
          "if": {"properties": {"lease_changed": {"const": true}}, "required": ["lease_changed"]},
          "then": {"properties": {"lease_change_receipt_id": {"$ref": "#/$defs/id"}}}
        },
        {
          "if": {"properties": {"lease_changed": {"const": false}}, "required": ["lease_changed"]},
          "then": {"properties": {"lease_change_receipt_id": {"type": "null"}}}
        },
        {
          "if": {
            "properties": {"terminal_class": {"const": "DISPATCH_OUTCOME_UNKNOWN"}},
            "required": ["terminal_class"]
          },
          "then": {
            "properties": {
              "dispatch_receipt_id": {"type": "null"},
              "reply_committed": {"const": false},
              "provider_response_sha256": {"type": "null"},
              "provider_observed_model_id": {"type": "null"}
            }
          }
        },
        {
          "if": {
            "properties": {"terminal_class": {"enum": ["TIMEOUT", "PROVIDER_UNAVAILABLE", "CANCELLED_BY_STOP"]}},
            "required": ["terminal_class"]
          },
          "then": {
            "properties": {
              "reply_committed": {"const": false},
              "provider_response_sha256": {"type": "null"},
              "provider_observed_model_id": {"type": "null"}
            }
          }
        },
        {
          "if": {
            "properties": {
              "terminal_class": {"enum": ["PROVIDER_5XX", "RATE_LIMITED", "AUTH_FAILED", "MALFORMED_RESPONSE"]}
            },
            "required": ["terminal_class"]
          },
          "then": {"properties": {"reply_committed": {"const": false}}}
        },
        {
          "if": {"properties": {"terminal_class": {"const": "REFUSED"}}, "required": ["terminal_class"]},
          "then": {"properties": {"reply_committed": {"const": false}}}
        }
      ]
    }
  },
  "oneOf": [
    {"$ref": "#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
    {"$ref": "#/$defs/ROUTE_DISPATCH_INTENT_V1"},
    {"$ref": "#/$defs/ROUTE_DISPATCH_V1"},
    {"$ref": "#/$defs/ROUTE_TURN_TERMINAL_V1"}
  ]
}
)schema";
  return kText;
}

}  // namespace tolva::house
