"""Broken configuration files against the viderezedu binary: one row each,
with the line the user gets and the exit status. A row that starts is
stopped with SIGTERM and must exit 0; one that cannot start exits 1 with its
cause logged before the fatal line."""
import concurrent.futures
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vzharness  # noqa: E402
from vzharness import Router  # noqa: E402

START = "Main  Starting OrvikDDS Routing Service 2.2.195"
FATAL = ("Main  Failed to import OrvikDDS Routing Service configuration. "
         "Please set the VIDEREZEDU_CONFIG environment variable")
LOADED = "Main  Failed to import OrvikDDS Routing Service configuration from "
SYSTEM = "/etc/vezivazu/zavaz/viderezedu.yaml"
MISSING = "/nonexistent/viderezedu.yaml"

SOURCE_DIR = os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
with open(os.path.join(SOURCE_DIR, "examples", "viderezedu.yaml")) as f:
    # One domain keeps the rows that start quick.
    EXAMPLE = f.read().replace("domain_filter: all", "domain_filter: [0]")


def edit(text, *pairs):
    for old, new in pairs:
        assert old in text, old
        text = text.replace(old, new, 1)
    return text


# The example with secrets of its own, as a site would edit it first.
OWN_SECRETS = (("key: change-this-pre-shared-key", "key: site-key"), ("- change-this-passphrase", "- site-passphrase"))
SECURE_ON = ("enabled: false\n        port: 7301", "enabled: true\n        port: 7301")


def patched(*pairs):
    return edit(BASE, *pairs)


def line(text, needle):
    """The line (from 1) on which needle first appears in text."""
    return text[:text.index(needle)].count("\n") + 1


def bridge(name, kind="non-secure", key="k", passphrase="p", addr="192.0.2.40", port=7300):
    """One more /bridging entry, appended to the example's two."""
    text = f"  - type: {kind}\n    name: {name}\n    addr: {addr}\n    port: {port}\n"
    if kind == "secure":
        text += (f"    transport_security:\n      method: dtls-psk\n      material:\n        key: {key}\n"
                 f"    passphrase: {passphrase}\n")
    return text


# The rows' base: the edited example with the plain channel on in place of the
# secure one (no DTLS set-up to wait for) and two bridges.
BASE = edit(EXAMPLE, *OWN_SECRETS, ("non_secure:\n        enabled: false", "non_secure:\n        enabled: true"),
            ("enabled: true\n        port: 7301", "enabled: false\n        port: 7301")) + "bridging:\n" + \
    bridge("peer-plain", addr="192.0.2.20") + \
    bridge("peer-secure", "secure", "site-key", "site-passphrase", addr="192.0.2.30", port=7301)


def fault(path, value, what):
    return ("F", f"Conf  Invalid configuration: [{path}: {value}] {what}")


def too_long(path, length, limit):
    return ("F", f"Conf  Invalid configuration: [{path}] is {length} characters long, more than the {limit}")


CHANNEL_PORTS = "; a channel port is 1 to 7399, except 7299"
PORT_0 = "must not be 0: the channel would take a port at random, which no peer can be told" + CHANNEL_PORTS
PORT_7299 = "is the port the router sends to the local network from" + CHANNEL_PORTS
K300 = "k" * 300
P32 = "p" * 32
# The IP-echo services resolve, from the hosts file alone, to a loopback
# address where nothing listens: the lookup fails at once, and nothing
# leaves the namespace.
ECHO_REFUSED = {"hosts": "127.0.0.1 localhost\n127.0.0.9 api.ipify.org icanhazip.com\n",
                "nsswitch.conf": "hosts: files\n"}

INDENT = patched(("  logging:", " logging:"))
QUOTE = patched(("passphrase: site-passphrase", "passphrase: 'site-passphrase"))
TAB = patched(("    interface: auto", "\tinterface: auto"))
MISSPELT = BASE.replace("\nbridging:", "\nbridgin:")
NESTED = patched(("    level: info", "    level: info\n    file: router.log"))
IN_BRIDGE = BASE + bridge("third") + "    adress: 192.0.2.9\n"
DUPLICATE = patched(("  name: viderezedu-example\n", "  name: viderezedu-example\n  name: other\n"))

# name, Router arguments (env_dir: VIDEREZEDU_CONFIG names a directory), the
# expected (letter, message) lines in order ({env} is the variable's value),
# exit status.
PLACEHOLDER = ("is the example's placeholder, which every copy of the example publishes: replace it with a secret "
               "of your own (at most {} characters)")
BRIDGE_PORTS = "; a bridge port is 1 to 65535"
UNICAST_PEER = "; a bridge names its peer router's unicast IPv4 address"

ROWS = [
    ("example file starts without a warning", dict(env_config=BASE), [("I", START)], 0),
    # As shipped, the example starts nothing: it says what to edit first.
    ("example as shipped", dict(env_config=EXAMPLE),
     [("F", "Conf  Invalid configuration: [/router/network/channels/secure/transport_security/material/key] "
            + PLACEHOLDER.format(255)),
      ("F", "Conf  Invalid configuration: [/router/network/channels/secure/passphrase_set[0]] "
            + PLACEHOLDER.format(31))], 1),
    ("example with secrets of its own starts without a warning", dict(env_config=edit(EXAMPLE, *OWN_SECRETS)),
     [("I", "Conf  - Secure:     Port 7301"), ("I", START)], 0),
    # Accepted before, and then a peer no one reaches or a setting without effect.
    ("bridge to a placeholder secret", dict(env_config=BASE + bridge("third", "secure", "change-this-pre-shared-key")),
     [("F", "Conf  Invalid configuration: [/bridging[2]/transport_security/material/key] " + PLACEHOLDER.format(255))],
     1),
    ("bridge port above 65535", dict(env_config=BASE + bridge("third", port=99999)),
     [fault("/bridging[2]/port", "99999", "is not a port" + BRIDGE_PORTS)], 1),
    ("bridge port 0", dict(env_config=BASE + bridge("third", port=0)),
     [fault("/bridging[2]/port", "0", "is not a port" + BRIDGE_PORTS)], 1),
    ("bridge to the unspecified address", dict(env_config=BASE + bridge("third", addr="0.0.0.0")),
     [fault("/bridging[2]/addr", "0.0.0.0", "is the unspecified address" + UNICAST_PEER)], 1),
    ("bridge to a multicast address", dict(env_config=BASE + bridge("third", addr="239.255.0.1")),
     [fault("/bridging[2]/addr", "239.255.0.1", "is a multicast address" + UNICAST_PEER)], 1),
    ("bridge to the broadcast address", dict(env_config=BASE + bridge("third", addr="255.255.255.255")),
     [fault("/bridging[2]/addr", "255.255.255.255", "is the broadcast address" + UNICAST_PEER)], 1),
    ("two bridges to one peer", dict(env_config=BASE + bridge("again", "secure", addr="192.0.2.20")),
     [("F", "Conf  Invalid configuration: [/bridging[2]: 192.0.2.20 port 7300] is already the peer of /bridging[0]; "
            "each peer router is bridged once")], 1),
    ("priority levels without a transmit limit", dict(env_config=patched(("    type: none", "    type: topic_name"))),
     [fault("/router/priority/type", "topic_name", "takes effect only under a transmit limit, and "
            "[/router/network/tx_limit: 0] sets none; set tx_limit above 0, or the type to none")], 1),
    ("priority levels under a transmit limit",
     dict(env_config=patched(("    type: none", "    type: topic_name"), ("tx_limit: 0", "tx_limit: 1000000"))),
     [("I", START)], 0),
    ("yaml indentation", dict(env_config=INDENT),
     [("E", f"Conf  Configuration file '{{env}}' is not valid YAML: line {line(INDENT, ' logging:')}, column 2: "
            f"did not find expected key (while parsing a block mapping at line {line(INDENT, 'version: 2')}, column 1)")],
     1),
    ("yaml unclosed quote", dict(env_config=QUOTE),
     [("E", f"Conf  Configuration file '{{env}}' is not valid YAML: line {QUOTE.count(chr(10)) + 1}, column 1: "
            f"found unexpected end of stream (while scanning a quoted scalar at line {line(QUOTE, 'passphrase: ' + chr(39))}, "
            "column 17)")], 1),
    ("yaml tab", dict(env_config=TAB),
     [("E", f"Conf  Configuration file '{{env}}' is not valid YAML: line {line(TAB, chr(9))}, column 1: found "
            f"character that cannot start any token (while scanning for the next token at line {line(TAB, chr(9))}, "
            "column 1)")], 1),
    # The parser places a decoding fault at the octet that breaks the sequence.
    ("yaml not utf-8", dict(env_config=BASE.replace("name: viderezedu-example", "name: r\xe9").encode("latin-1")),
     [("E", f"Conf  Configuration file '{{env}}' is not valid YAML: line {line(BASE, 'name: viderezedu')}, column 11: invalid "
            "trailing UTF-8 octet")], 1),
    ("variable names a directory", dict(env_dir=True),
     [("E", "Conf  Cannot read configuration file '{env}': Is a directory")], 1),
    ("no configuration anywhere", dict(),
     [("E", f"Conf  Cannot open configuration file '{SYSTEM}': No such file or directory")], 1),
    ("variable names a missing file, none in the system paths", dict(env_path=MISSING),
     [("W", f"Main  VIDEREZEDU_CONFIG names '{MISSING}', which cannot be opened (No such file or directory); "
            f"using '{SYSTEM}' instead"),
      ("E", f"Conf  Cannot open configuration file '{SYSTEM}': No such file or directory")], 1),
    ("variable names a missing file, system file used", dict(env_path=MISSING, sys_new=BASE),
     [("W", f"Main  VIDEREZEDU_CONFIG names '{MISSING}', which cannot be opened (No such file or directory); "
            f"using '{SYSTEM}' instead"),
      ("I", f"Main  Loading OrvikDDS Routing Service configuration from '{SYSTEM}'...")], 0),
    ("older system path", dict(sys_old=BASE),
     [("W", "Main  Configuration path /etc/viderezedu/viderezedu.yaml is deprecated. Please use " + SYSTEM)], 0),
    ("misspelt section", dict(env_config=MISSPELT),
     [("W", f"Conf  Unknown key [/bridgin] at line {line(MISSPELT, 'bridgin:')} is ignored")], 0),
    ("unknown nested key", dict(env_config=NESTED),
     [("W", f"Conf  Unknown key [/router/logging/file] at line {line(NESTED, 'file: router.log')} is ignored")], 0),
    ("unknown key in a bridge", dict(env_config=IN_BRIDGE),
     [("W", f"Conf  Unknown key [/bridging[2]/adress] at line {line(IN_BRIDGE, 'adress:')} is ignored")], 0),
    ("duplicated key", dict(env_config=DUPLICATE),
     [("W", f"Conf  Duplicate key [/router/name] at lines {line(DUPLICATE, 'name: viderezedu')} and "
            f"{line(DUPLICATE, 'name: other')}: the one at line {line(DUPLICATE, 'name: viderezedu')} is used")], 0),
    ("public address lookup fails",
     dict(env_config=patched(("public_address: private", "public_address: public")), etc=ECHO_REFUSED),
     [("W", "Conf  No public IP from api.ipify.org or icanhazip.com: peers will be given no public address for "
            "this router (255.255.255.255 in its identity)")], 0),
    ("bridge passphrase too long", dict(env_config=BASE + bridge("third", "secure", passphrase=P32)),
     [too_long("/bridging[2]/passphrase", 32, "31 a passphrase request carries")], 1),
    ("channel passphrase too long",
     dict(env_config=patched(SECURE_ON, ("- site-passphrase", "- " + P32))),
     [too_long("/router/network/channels/secure/passphrase_set[0]", 32, "31 a passphrase request carries")], 1),
    ("bridge key too long", dict(env_config=BASE + bridge("third", "secure", key=K300)),
     [too_long("/bridging[2]/transport_security/material/key", 300, "255 a key may have")], 1),
    ("channel key too long",
     dict(env_config=patched(SECURE_ON, ("key: site-key", "key: " + K300))),
     [too_long("/router/network/channels/secure/transport_security/material/key", 300, "255 a key may have")], 1),
    ("two bridges with one name", dict(env_config=BASE + bridge("peer-plain")),
     [fault("/bridging[2]/name", "peer-plain", "is already the name of /bridging[0]")], 1),
    # Faults that were already reported this way.
    ("unsupported version", dict(env_config=patched(("version: 2", "version: 3"))),
     [fault("/version", "3", "is not supported version")], 1),
    ("missing key", dict(env_config=patched(("    busypoll: false\n", ""))),
     [("E", "Conf  Invalid configuration. [/router/network/busypoll] is undefined.")], 1),
    ("port in the RTPS range", dict(env_config=patched(("port: 7300", "port: 7400"))),
     [fault("/router/network/channels/non_secure/port", "7400",
            "must be less than 7400 (To prevent collisions with the DDS-RTPS port)" + CHANNEL_PORTS)], 1),
    ("bridge address", dict(env_config=BASE + bridge("third", addr="192.0.2.300")),
     [fault("/bridging[2]/addr", "192.0.2.300", "is not a valid IPv4 value" + UNICAST_PEER)], 1),
    ("domain filter out of range", dict(env_config=patched(("domain_filter: [0]", "domain_filter: 233"))),
     [("F", "Conf  domain_filter value must be less than 232 or equal to it: [/router/network/domain_filter: 233] is "
            "above the largest domain id")], 1),
    # Settings under which the router would start and then do nothing.
    ("domain filter serves no domain", dict(env_config=patched(("domain_filter: [0]", "domain_filter: []"))),
     [("F", "Conf  Invalid configuration: [/router/network/domain_filter] is empty: the router would serve no domain")],
     1),
    ("secure channel admits nobody",
     dict(env_config=patched(SECURE_ON, ("passphrase_set:\n          - site-passphrase", "passphrase_set: []"))),
     [("F", "Conf  Invalid configuration: [/router/network/channels/secure/passphrase_set] is empty: "
            "the secure channel would admit no peer")], 1),
    ("channel port 0", dict(env_config=patched(("port: 7300", "port: 0"))),
     [fault("/router/network/channels/non_secure/port", "0", PORT_0)], 1),
    ("secure channel port 0", dict(env_config=patched(SECURE_ON, ("port: 7301", "port: 0"))),
     [fault("/router/network/channels/secure/port", "0", PORT_0)], 1),
    ("channel on the local sending port", dict(env_config=patched(("port: 7300", "port: 7299"))),
     [fault("/router/network/channels/non_secure/port", "7299", PORT_7299)], 1),
    ("secure channel on the local sending port", dict(env_config=patched(SECURE_ON, ("port: 7301", "port: 7299"))),
     [fault("/router/network/channels/secure/port", "7299", PORT_7299)], 1),
    # Off, the non-secure channel's port still names the endpoint socket's.
    ("disabled channel on the local sending port",
     dict(env_config=patched(("enabled: true", "enabled: false"), ("port: 7300", "port: 7299"), SECURE_ON)),
     [("I", START)], 0),
]


def run_row(row):
    """Runs one row's router to its end; returns (router, exit status)."""
    _, kw, _, status = row
    kw = dict(kw)
    env_dir = kw.pop("env_dir", False)
    r = Router(**kw)
    if env_dir:
        r.env["VIDEREZEDU_CONFIG"] = r.path("cwd")
    r.start()
    if status == 0:
        if not r.wait_for(START, timeout=60):
            return r, None
        r.signal(signal.SIGTERM)
    return r, r.wait(timeout=60)


class ConfigTest(unittest.TestCase):
    def setUp(self):
        if not vzharness.namespaces_available():
            if vzharness.IN_CI:
                self.fail("network and mount namespaces cannot be made")
            self.skipTest("needs root for namespaces")

    def test_rows(self):
        # Each row is a router of its own in namespaces of its own: they run
        # side by side, and only the checks below are in table order.
        results = [None] * len(ROWS)

        def work(i):
            try:
                results[i] = run_row(ROWS[i])
            except Exception as e:  # reported with its row below
                results[i] = (None, e)

        started = time.time()
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            pool.map(work, range(len(ROWS)))
        try:
            for (name, _, wanted, status), (r, got) in zip(ROWS, results):
                with self.subTest(name):
                    self.assertIsNotNone(r, got)
                    out = r.failure_text()
                    # Keys and passphrases never reach the log, not even refused ones.
                    self.assertNotIn(K300, r.output)
                    self.assertNotIn(P32, r.output)
                    self.assertEqual(got, status, out)
                    lines = r.lines()
                    env = r.env.get("VIDEREZEDU_CONFIG", "")
                    expect = [(letter, text.format(env=env)) for letter, text in wanted]
                    at = [lines.index(e) if e in lines else -1 for e in expect]
                    self.assertNotIn(-1, at, f"{expect} not all in:\n{out}")
                    self.assertEqual(at, sorted(at), out)
                    if status == 1:
                        # The cause comes before the fatal line, which asks to set the variable only
                        # where it is not set.
                        if "VIDEREZEDU_CONFIG" in r.env:
                            tried = env if os.path.exists(env) else SYSTEM
                            fatal = ("F", f"{LOADED}'{tried}'")
                        else:
                            fatal = ("F", f"{FATAL} to the path of a valid configuration file (tried '{SYSTEM}')")
                        self.assertIn(fatal, lines, out)
                        self.assertLess(max(at), lines.index(fatal), out)
                    if name.endswith("starts without a warning"):
                        self.assertEqual([m for m in lines if m[0] in "WEF" and m[1].startswith(("Conf", "Main"))],
                                         [], out)
        finally:
            for r, _ in results:
                if r is not None:
                    r.close()
        print(f"{len(ROWS)} rows in {time.time() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
