"""Prints "FILE Class.test_method" for every test case of the given files.

Read from the source, not imported: importing a case file enters a namespace.
"""
import ast
import sys

for path in sys.argv[1:]:
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name.startswith("test"):
                    print("%s %s.%s" % (path, node.name, item.name))
