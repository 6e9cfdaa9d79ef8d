#!/usr/bin/python3
"""The server program answers --help and --version as a Linux command does: the text on stdout,
status 0, nothing else started (no port opened, no setting read or written, no lock taken).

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

    def test_help_and_version_print_and_exit_zero(self):
        cases = [
            (("--help",), "Usage: PellixServer [-L [CLIENT]] [-S] [--help] [--version]\n"),
            (("-L", "--help"), "Usage: PellixServer"),
            (("--version",), "PellixServer 7.0.0\n"),
            (("-S", "--version"), "PellixServer 7.0.0\n"),
        ]
        for arguments, starts in cases:
            result = self.run_program(*arguments)
            self.assertEqual(result.returncode, 0, arguments)
            self.assertTrue(result.stdout.startswith(starts), (arguments, result.stdout))
            self.assertEqual(result.stderr, "", arguments)
        self.assertIn("\n  -L [CLIENT]", self.run_program("--help").stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
