#!/usr/bin/python3
"""The server program answers -h, --help and --version as a Linux command does: the text on stdout,
status 0; an unknown option is named on stderr with status 2. Nothing else is started (no port
opened, no setting read or written, no lock taken).

usage: server_help_test.py PROGRAM
"""
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.path.abspath(sys.argv[1])


class HelpAndVersionTest(unittest.TestCase):
    def run_program(self, *arguments):
        with tempfile.TemporaryDirectory() as root:
            environment = dict(os.environ,
                               PELLIX_SETTINGS=os.path.join(root, "etc", "PellixServer.ini"),
                               PELLIX_RUN_DIR=os.path.join(root, "run"))
            result = subprocess.run([PROGRAM, *arguments], env=environment, cwd=root,
                                    capture_output=True, text=True, timeout=20,
                                    stdin=subprocess.DEVNULL)
            # The server would make its settings and run directories and "Script" at start.
            self.assertEqual(os.listdir(root), [], arguments)
        return result

    def test_help_version_and_unknown_options(self):
        usage = "Usage: PellixServer [-L [CLIENT]] [-S] [-h|--help] [--version]\n"
        unknown = "PellixServer: unknown option '%s' (PellixServer --help lists them)\n"
        # arguments, status, what stdout starts with, stderr
        cases = [
            (("--help",), 0, usage, ""),
            (("-h",), 0, usage, ""),
            (("-L", "--help"), 0, usage, ""),
            (("--version",), 0, "PellixServer 7.0.0\n", ""),
            (("-S", "--version"), 0, "PellixServer 7.0.0\n", ""),
            (("-x",), 2, "", unknown % "-x"),
            (("-L", "/opt/PellixClient", "--port=8081"), 2, "", unknown % "--port=8081"),
            (("-H",), 2, "", unknown % "-H"),
        ]
        for arguments, status, starts, errors in cases:
            result = self.run_program(*arguments)
            self.assertEqual(result.returncode, status, arguments)
            self.assertTrue(result.stdout.startswith(starts), (arguments, result.stdout))
            if not starts:
                self.assertEqual(result.stdout, "", arguments)
            self.assertEqual(result.stderr, errors, arguments)
        helped = self.run_program("--help").stdout
        self.assertEqual(self.run_program("-h").stdout, helped)
        self.assertIn("\n  -L [CLIENT]", helped)
        self.assertIn("SIGHUP", helped)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
