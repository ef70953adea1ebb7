"""Checks a delivery report with Python's email package (an independent RFC 3464 reader).

Usage: check_dsn.py FILE FAILED-ADDRESS. Exits 0 when FILE is a multipart/report of type
delivery-status whose message/delivery-status part reports FAILED-ADDRESS failed with 5.x.x.
"""
import email
import email.policy
import sys


def main(path, failed):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.compat32)
    assert message.get_content_type() == "multipart/report", message.get_content_type()
    assert message.get_param("report-type") == "delivery-status", message.get_params()
    parts = message.get_payload()
    assert parts[0].get_content_type() == "text/plain"
    status = [p for p in parts if p.get_content_type() == "message/delivery-status"]
    assert len(status) == 1, [p.get_content_type() for p in parts]
    blocks = status[0].get_payload()
    assert blocks[0]["Reporting-MTA"].startswith("dns;"), blocks[0].items()
    recipients = blocks[1:]
    assert recipients, "no per-recipient fields"
    for block in recipients:
        assert block["Final-Recipient"] == "rfc822;" + failed, block.items()
        assert block["Action"] == "failed", block.items()
        assert block["Status"].startswith("5."), block.items()
    assert parts[-1].get_content_type() in ("text/rfc822-headers", "message/rfc822")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
