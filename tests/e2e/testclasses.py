"""Prints the test classes of the end-to-end modules given, one "module.Class" a line: each is
registered with CTest as a test of its own, so that no one class sets the length of a suite."""

import ast
import os
import sys

for path in sys.argv[1:]:
    module = os.path.splitext(os.path.basename(path))[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(
                isinstance(item, ast.FunctionDef) and item.name.startswith("test_")
                for item in node.body):
            print(f"{module}.{node.name}")
