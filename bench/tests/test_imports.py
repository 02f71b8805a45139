"""bench/'s sources read as text: imports one way, with no circle, and one
axis's field named in its entry and few modules besides.

Each subpackage imports only from those below it in LAYERS, and no module
imports, at its top or in a function, one that imports it back.
"""

import ast
import re
import unittest
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent
# Top to bottom: each may import from those after it alone.
LAYERS = ("commands", "answer", "scan", "like", "trace", "profile", "history", "measure",
          "model", "kit")


def module_of(path, root):
    parts = ("bench",) + path.relative_to(root).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def is_module(name, root):
    rel = Path(*name.split(".")[1:])
    return (root / rel).with_suffix(".py").is_file() or (root / rel / "__init__.py").is_file()


def imports(path, root):
    """The modules of bench/ (at root) the file at path imports, wherever it does."""
    mod = module_of(path, root)
    package = mod if path.name == "__init__.py" else mod.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found |= {a.name for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[:len(package.split(".")) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            # from PACKAGE import MODULE names the module; from MODULE import NAME the module
            named = [f"{source}.{a.name}" for a in node.names
                     if is_module(f"{source}.{a.name}", root)]
            found |= set(named) if len(named) == len(node.names) else {source, *named}
    return {m for m in found if m == "bench" or m.startswith("bench.")}


def graph(root=BENCH):
    return {module_of(p, root): imports(p, root) for p in sorted(root.rglob("*.py"))
            if "tests" not in p.relative_to(root).parts}


def layer(module):
    parts = module.split(".")
    return LAYERS.index(parts[1]) if len(parts) > 1 and parts[1] in LAYERS else None


def upward(edges):
    """Every arrow from a layer to one above it."""
    return sorted((a, b) for a, targets in edges.items() for b in targets
                  if layer(a) is not None and layer(b) is not None and layer(b) < layer(a))


def circle(edges):
    """A circle of imports, as the modules along it, or None."""
    state, path = {}, []

    def walk(m):
        state[m] = "open"
        path.append(m)
        for t in sorted(edges.get(m, ())):
            if t == m:
                continue
            if state.get(t) == "open":
                return path[path.index(t):] + [t]
            if t not in state:
                found = walk(t)
                if found:
                    return found
        state[m] = "done"
        path.pop()
        return None

    for m in sorted(edges):
        if m not in state:
            found = walk(m)
            if found:
                return found
    return None


class Imports(unittest.TestCase):
    def test_every_layer_is_known(self):
        subpackages = {p.name for p in BENCH.iterdir() if (p / "__init__.py").is_file()}
        self.assertEqual(subpackages - {"tests"}, set(LAYERS))

    def test_no_arrow_upward(self):
        self.assertEqual(upward(graph()), [])

    def test_no_circle(self):
        self.assertIsNone(circle(graph()))

    def test_the_checks_find_what_they_look_for(self):
        # The walk on a small tree of its own: an upward arrow, through a
        # function's import, and a circle within one layer.
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for name, text in {"model/__init__.py": "", "kit/__init__.py": "",
                               "model/a.py": "from . import b\n",
                               "model/b.py": "def f():\n    from .a import x\n",
                               "kit/c.py": "from ..model.a import x\n"}.items():
                (root / name).parent.mkdir(exist_ok=True)
                (root / name).write_text(text)
            edges = graph(root)
        self.assertEqual(upward(edges), [("bench.kit.c", "bench.model.a")])
        self.assertEqual(circle(edges), ["bench.model.a", "bench.model.b", "bench.model.a"])


def python_sources(root=BENCH):
    """bench/'s Python modules and its commands (scripts with no suffix)."""
    scripts = [p for p in root.iterdir() if p.is_file() and not p.suffix
               and p.read_bytes().startswith(b"#!/usr/bin/env python3")]
    return sorted(root.rglob("*.py")) + scripts


class OneAxis(unittest.TestCase):
    def test_few_modules_name_one_axis(self):
        # Outside the axis's entry (model/axes.py), the reading of a process's
        # shape (like/), the upgrade of older layouts and the tests, no module
        # reads or branches on the open descriptors axis's own field: every
        # output reads the axes from their list.
        aside = {Path("model/upgrade.py")}
        named = [str(p.relative_to(BENCH)) for p in python_sources()
                 if p.relative_to(BENCH).parts[0] not in ("tests", "like")
                 and p.relative_to(BENCH) not in aside
                 and re.search(r"\bfds\b", p.read_text())]
        self.assertLessEqual(len(named), 3, named)
        self.assertIn("model/axes.py", named)


if __name__ == "__main__":
    unittest.main()
