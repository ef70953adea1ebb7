"""A server with the five line protocols (SMTP, POP, IMAP, ACAP, PWD) on free ports."""

from pelum_server import MailServer, free_port

PROTOCOLS = ("SMTP", "POP", "IMAP", "ACAP", "PWD")


def listener(port):
    return {"Listener": {"MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}}


def start_line_server(domain):
    """The started server and its ports by protocol; the caller stops and cleans it up."""
    ports = {name: free_port() for name in PROTOCOLS}
    server = MailServer()
    try:
        server.write_settings("Main", {"DomainName": domain})
        for name, port in ports.items():
            server.write_settings(name, listener(port))
        # No look-up of the EHLO name: the tests need no name server.
        server.write_settings("SMTP", dict(listener(ports["SMTP"]), VerifyReturnPath="nobody"))
        server.start()
        for port in ports.values():
            assert server.wait_for_log(r"accepting connections on port %d\b" % port)
    except BaseException:
        server.cleanup()
        raise
    return server, ports
