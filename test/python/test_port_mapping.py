"""add_port_mapping and delete_port_mapping against a NAT-PMP/PCP gateway the test runs on loopback."""
import socket
import struct
import threading
import unittest

import quillon

from session_fixture import quiet_session, wait_until

GATEWAY = "127.0.0.51"
EXTERNAL = b"\x00" * 10 + b"\xff\xff" + bytes([203, 0, 113, 5])


class FakeGateway:
    """Answers every PCP MAP request with success, the lifetime asked for and EXTERNAL."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((GATEWAY, 5351))
        self.sock.settimeout(0.1)
        self.requests = []
        self.stopping = False
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                request, sender = self.sock.recvfrom(1100)
            except socket.timeout:
                continue
            self.requests.append(request)
            if len(request) == 60:
                answer = bytes([2, 0x81, 0, 0]) + request[4:8] + b"\x00" * 16 + request[24:44] + EXTERNAL
                self.sock.sendto(answer, sender)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def mapped_ports(ses, count, timeout_rounds=100):
    """Pops alerts until count portmap_alerts came; their (mapping, external port) pairs."""
    seen = []
    for _ in range(timeout_rounds):
        ses.wait_for_alert(100)
        seen += [(a.mapping, a.external_port) for a in ses.pop_alerts() if isinstance(a, quillon.portmap_alert)]
        if len(seen) >= count:
            return seen
    raise AssertionError("only these mappings came: %r" % seen)


class PortMappingTest(unittest.TestCase):
    def setUp(self):
        self.gateway = FakeGateway()
        self.addCleanup(self.gateway.close)

    def test_the_host_maps_and_deletes_a_port(self):
        ses = quiet_session(enable_natpmp=True, natpmp_gateway=GATEWAY,
                            alert_mask=quillon.alert.category_t.port_mapping_notification)
        port = ses.listen_port()
        # The listen socket's TCP and UDP ports come first.
        self.assertEqual(mapped_ports(ses, 2), [(0, port), (1, port)])

        mappings = ses.add_port_mapping(quillon.session.tcp, 7000, 7001)
        self.assertEqual(mappings, [2])
        self.assertEqual(mapped_ports(ses, 1), [(2, 7000)])
        self.assertEqual(self.gateway.requests[-1][40:44], struct.pack("!HH", 7001, 7000))

        ses.delete_port_mapping(mappings[0])
        deleted = wait_until(lambda: any(r[40:42] == struct.pack("!H", 7001) and r[4:8] == bytes(4)
                                         for r in self.gateway.requests))
        self.assertTrue(deleted, "no deletion reached the gateway")


if __name__ == "__main__":
    unittest.main()
