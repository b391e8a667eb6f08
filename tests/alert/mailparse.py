"""Reads one received message with Python's email package and prints what the tests check
as JSON: headers, the MIME tree, the decoded text and HTML parts, the inline parts."""
import email
import email.policy
import json
import struct
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
out = {
    "subject": str(msg["subject"]),
    "from": str(msg["from"]),
    "to": str(msg["to"]),
    "message_id": str(msg["message-id"]),
    "date": str(msg["date"]),
    "type": msg.get_content_type(),
    "type_param": msg.get_param("type") or "",
    "tree": [p.get_content_type() for p in msg.walk()],
    "text": "",
    "html": "",
    "inline": [],
    "defects": len(msg.defects),
}
for p in msg.walk():
    ct = p.get_content_type()
    if ct == "text/plain" and not out["text"]:
        out["text"] = p.get_content()
    elif ct == "text/html":
        out["html"] = p.get_content()
    elif not p.is_multipart():
        data = p.get_payload(decode=True) or b""
        item = {"cid": p["content-id"], "type": ct, "filename": p.get_filename(),
                "disposition": p.get_content_disposition(), "size": len(data)}
        if data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) >= 26:
            w, h = struct.unpack(">II", data[16:24])
            item["png"] = [w, h, data[24], data[25]]
        out["inline"].append(item)
print(json.dumps(out))
