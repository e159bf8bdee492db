#!/usr/bin/env python3
"""scripts/deb-src-entries: the deb-src entries that scripts/install-deps
writes follow the machine's own deb entries, in either of apt's formats.

usage: deb_src_entries_test.py SCRIPT [unittest options]
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = None


def stanza(uri, suite, keyring=None):
    text = f"Types: deb-src\nURIs: {uri}\nSuites: {suite}\nComponents: main\n"
    return text + (f"Signed-By: {keyring}\n" if keyring else "")


def entries(files, suites=("bookworm", "bookworm-security")):
    """What the script prints for an /etc/apt holding files (name: text)."""
    with tempfile.TemporaryDirectory() as apt:
        os.makedirs(os.path.join(apt, "sources.list.d"))
        for name, text in files.items():
            with open(os.path.join(apt, name), "w") as file:
                file.write(textwrap.dedent(text))
        run = subprocess.run(["bash", SCRIPT, *suites], capture_output=True, text=True,
                             env={**os.environ, "APT_DIR": apt}, timeout=30)
        if run.returncode != 0:
            raise AssertionError(f"exit {run.returncode}: {run.stderr}")
        return run.stdout


class DebSrcEntries(unittest.TestCase):
    def test_each_format_gives_its_mirrors_and_keyrings(self):
        shop = "http://mirror.shop.example/debian"
        keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
        cases = [
            ("one-line, as a fresh installation writes it", {
                "sources.list": """\
                    # deb cdrom:[Debian GNU/Linux 12]/ bookworm main
                    deb http://deb.debian.org/debian bookworm main non-free-firmware
                    deb-src http://deb.debian.org/debian bookworm main
                    deb http://deb.debian.org/debian-security bookworm-security main
                    deb http://deb.debian.org/debian bookworm-updates main
                    """,
            }, stanza("http://deb.debian.org/debian", "bookworm") + "\n" +
               stanza("http://deb.debian.org/debian-security", "bookworm-security")),
            ("one-line with options, a shop's mirror", {
                "sources.list": "",
                "sources.list.d/shop.list": f"""\
                    deb [arch=amd64 signed-by=/etc/apt/keyrings/shop.gpg] {shop} bookworm main
                    deb [ signed-by=/etc/apt/keyrings/shop.gpg ] {shop}-security bookworm-security contrib main # ok
                    deb {shop}-other bookworm contrib
                    """,
                "sources.list.d/old.list.disabled": "deb http://old.example/debian bookworm main\n",
            }, stanza(shop, "bookworm", "/etc/apt/keyrings/shop.gpg") + "\n" +
               stanza(shop + "-security", "bookworm-security", "/etc/apt/keyrings/shop.gpg")),
            ("deb822, as Debian 12's images write it", {
                "sources.list.d/debian.sources": f"""\
                    Types: deb
                    # http://snapshot.debian.org/archive/debian/20250520T000000Z
                    URIs: http://deb.debian.org/debian
                    Suites: bookworm bookworm-updates
                    Components: main
                    Signed-By: {keyring}

                    types: deb deb-src
                    uris: http://deb.debian.org/debian-security {shop}-security
                    suites: bookworm-security
                    components: contrib main
                    signed-by: {keyring}

                    Types: deb
                    URIs: http://switched-off.example/debian
                    Suites: bookworm
                    Components: main
                    Enabled: no

                    Types: deb-src
                    URIs: http://sources-only.example/debian
                    Suites: bookworm
                    Components: main

                    Types: deb
                    URIs: http://inline-key.example/debian
                    Suites: bookworm
                    Components: main
                    Signed-By:
                     -----BEGIN PGP PUBLIC KEY BLOCK-----
                     .
                     mDMEZ...
                     -----END PGP PUBLIC KEY BLOCK-----
                    """,
                # Ours, from an earlier run: never read back.
                "sources.list.d/debian-src.sources": stanza("http://stale.example/debian",
                                                            "bookworm"),
            }, stanza("http://deb.debian.org/debian", "bookworm", keyring) + "\n" +
               stanza("http://deb.debian.org/debian-security", "bookworm-security", keyring) +
               "\n" + stanza("http://inline-key.example/debian", "bookworm") + "\n" +
               stanza(shop + "-security", "bookworm-security", keyring)),
            ("no entry for the release", {
                "sources.list": "deb http://deb.debian.org/debian trixie main\n",
                "sources.list.d/other.sources": "Types: deb\nURIs: http://x.example/apt\n"
                                                "Suites: nodistro\nComponents: main\n",
            }, ""),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(entries(files), expected)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SCRIPT = sys.argv.pop(1)
    unittest.main()
