"""The include check (scripts/check_includes.py) on a copy of the project's sources and its
design document, with one fault planted at a time: each is told with its file, line and rule."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_includes.py")
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def copy_sources(target):
    """The project's C++ files and docs/design.md, as the check reads them."""
    for folder, dirs, names in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d != "build" and not d.startswith(".")]
        for name in names:
            if name.endswith(SOURCES) or (name == "design.md" and folder.endswith("docs")):
                source = os.path.join(folder, name)
                copy = os.path.join(target, os.path.relpath(source, ROOT))
                os.makedirs(os.path.dirname(copy), exist_ok=True)
                shutil.copyfile(source, copy)


class PlantedFaults(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="vorten-includes-")
        self.addCleanup(shutil.rmtree, self.tree, ignore_errors=True)
        copy_sources(self.tree)
        self.before = self.check()[1]

    def path(self, name):
        return os.path.join(self.tree, name)

    def check(self):
        done = subprocess.run([sys.executable, CHECK, self.tree], capture_output=True, text=True,
                              timeout=60, check=False)
        return done.returncode, done.stdout.splitlines()

    def plant(self, name, line):
        """Appends `line` to the file (made if need be); its line number there."""
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "a", encoding="utf-8") as f:
            f.write(line + "\n")
        with open(self.path(name), encoding="utf-8") as f:
            return len(f.read().splitlines())

    def new_faults(self):
        status, faults = self.check()
        self.assertEqual(status, 1, "the check fails")
        return [f for f in faults if f not in self.before]

    def test_a_back_include_is_refused_even_where_the_rules_allow_it(self):
        # machine.h includes uart8250.h; the UART's source including the machine closes a loop.
        line = self.plant("platform/pc/uart8250.cpp", '#include "platform/pc/machine.h"')
        self.assertEqual(self.new_faults(), [
            f"platform/pc/machine.h:{self.first_include('platform/pc/machine.h', 'uart8250.h')}: "
            "platform/pc/machine and platform/pc/uart8250 include each other (back at "
            f"platform/pc/uart8250.cpp:{line}); one of them must stand below the other"])

    def first_include(self, name, header):
        with open(self.path(name), encoding="utf-8") as f:
            return next(n for n, text in enumerate(f, 1) if "#include" in text and header in text)

    def test_an_include_upward_names_the_file_the_line_and_the_rule(self):
        line = self.plant("platform/pc/pit8254.cpp", '#include "platform/host/board/board.h"')
        faults = self.new_faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertRegex(faults[0], rf"^platform/pc/pit8254\.cpp:{line}: includes "
                         r"platform/host/board/board\.h, but the files of `platform/pc/` may "
                         r"include only `platform/platform\.h` \(docs/design\.md:\d+\)$")

    def test_an_include_spelled_from_its_own_folder_is_checked_as_well(self):
        line = self.plant("timers/pctimer.cpp", '#include "../serial/comport.h"')
        self.assertEqual([f.split(", but")[0] for f in self.new_faults()],
                         [f"timers/pctimer.cpp:{line}: includes serial/comport.h"])

    def test_a_folder_no_row_covers_is_a_fault(self):
        self.plant("gadgets/gadget.cpp", "int gadget;")
        self.assertEqual(self.new_faults(), ["gadgets/gadget.cpp: no row of the include table "
                                             "(docs/design.md) covers it"])

    def test_a_table_entry_that_is_no_folder_is_refused(self):
        with open(self.path("docs/design.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("| `app/output/` | `mbascii/` |", text)
        with open(self.path("docs/design.md"), "w", encoding="utf-8") as f:
            f.write(text.replace("| `app/output/` | `mbascii/` |", "| `app/output/` | `mbascii` |"))
        status, faults = self.check()
        self.assertEqual(status, 1)
        self.assertRegex(faults[0], r"docs/design\.md:\d+: `mbascii` is no folder")


if __name__ == "__main__":
    unittest.main()
