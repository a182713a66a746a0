#!/usr/bin/env python3
"""The folder-order check on small trees: what it lets through and what it names."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', '..', 'tools', 'check_layering.py')

README = """# Tree

## Layout

1. `base/`: the bottom.
2. `mid/`: uses base.
3. `tests/`: left out.
4. `top/`: uses everything.

## After

5. `late/`: not part of the order (another section).
"""


def make_tree(root, files):
    with open(os.path.join(root, 'README.md'), 'w') as f:
        f.write(README)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)


def run(files):
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayering(unittest.TestCase):
    def test_includes_of_lower_folders_and_the_own_folder_pass(self):
        code, out = run({
            'base/a.h': '#pragma once\n',
            'mid/b.cpp': '#include "base/a.h"\n#include "mid/b.h"\n#include <vector>\n',
            'top/main.cpp': '#include "mid/b.h"\n#include <base/a.h>\n#include "tests/fixture.h"\n',
            'tests/t.cpp': '#include "top/main.h"\n',  # tests reach anything
            'build-x/gen.cpp': '#include "top/main.h"\n',  # build folders are not the tree
        })
        self.assertEqual(code, 0, out)

    def test_an_upward_include_is_named_with_its_file_and_line(self):
        code, out = run({
            'base/a.cpp': '// one\n#include "base/a.h"\n  #  include "mid/b.h"\n',
            'mid/b.h': '#include <top/x.h>\n',
        })
        self.assertEqual(code, 1)
        self.assertIn('base/a.cpp:3:', out)
        self.assertIn('(mid/ lies above base/)', out)
        self.assertIn('mid/b.h:1:', out)
        self.assertIn('(top/ lies above mid/)', out)

    def test_a_folder_outside_the_order_fails_until_it_is_listed(self):
        code, out = run({'late/x.cpp': '\n', 'docs/readme.txt': 'no sources here\n'})
        self.assertEqual(code, 1)
        self.assertIn('late/: not in the README', out)
        self.assertNotIn('docs/', out)

    def test_a_readme_without_the_list_fails(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, 'README.md'), 'w') as f:
                f.write('# Tree\n\n## Layout\n\nFolders are described in prose.\n')
            done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn('no numbered folder list', done.stdout)


if __name__ == '__main__':
    unittest.main()
