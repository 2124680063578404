"""Reads one message text on standard input with Python's own email package and prints what it found
as one JSON object: the decoded headers, the text body, the attachments and every defect reported."""
import email
import email.policy
import email.utils
import hashlib
import json
import sys

raw = sys.stdin.buffer.read()
message = email.message_from_bytes(raw, policy=email.policy.default)
defects = [type(d).__name__ for d in message.defects]


def addresses(name):
    value = message.get(name)
    if value is None:
        return None
    return [a.addr_spec for a in value.addresses]


body = None
attachments = []
for part in message.walk():
    defects += [type(d).__name__ for d in part.defects]
    if part.is_multipart():
        continue
    if part.get_content_disposition() == "attachment":
        data = part.get_payload(decode=True)
        attachments.append({"filename": part.get_filename(), "content_type": part.get_content_type(),
                            "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    elif body is None:
        body = part.get_content()

date = message.get("Date")
print(json.dumps({
    "from": addresses("From"),
    "to": addresses("To"),
    "cc": addresses("Cc"),
    "bcc": addresses("Bcc"),
    "subject": str(message.get("Subject", "")),
    "message_id": message.get("Message-ID"),
    "in_reply_to": message.get("In-Reply-To"),
    "references": str(message.get("References")).split() if message.get("References") else None,
    "date": int(email.utils.parsedate_to_datetime(date).timestamp()) if date else None,
    "header_names": list(message.keys()),
    "body": body,
    "attachments": attachments,
    "defects": defects,
}, ensure_ascii=False))
