#!/usr/bin/env python3
"""Tests of check_layers.py with the rules of layers.txt, over scratch trees."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layers.py")
TREE = os.path.join(HERE, "..", "..")


def run(root):
    p = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def tree_with(files):
    root = tempfile.mkdtemp(prefix="layers-")
    for relative, text in files.items():
        path = os.path.join(root, "deviceagent", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


class OneFile(unittest.TestCase):
    # (file below deviceagent/, its text, breach expected: a text the report holds or None)
    CASES = [
        ("platform/x.cpp", '#include "platform/base.h"\n#include <vector>\n', None),
        ("platform/x.cpp", '#include "common/blob.h"\n', 'includes "common/blob.h": platform/ includes only platform/'),
        ("platform/maker/x.cpp", '#include "comm/qmdoc/qmdoc.h"\n', "platform/ includes only platform/"),
        ("comm/qmdoc/x.cpp", '#include "comm/qmdoc/qmdoc_internal.h"\n#include <zlib.h>\n', None),
        ("comm/qmdoc/x.cpp", '#include "platform/base.h"\n', "comm/qmdoc/ includes only comm/qmdoc/"),
        ("comm/qmdoc/x.cpp", '#include "comm/http/http_call_curl.h"\n', "comm/qmdoc/ includes only comm/qmdoc/"),
        ("common/x.cpp", '#include "agent/service/service.h"\n',
         'includes "agent/service/service.h": common/ reaches the higher subsystem agent/ only through'),
        ("common/x.h", '  #  include "pushops/push_op.h"  // x\n', "reaches the higher subsystem pushops/"),
        ("bindings/getactions/x.cpp", '#include "comm/http/http.h"\n', "reaches the higher subsystem comm/"),
        ("common/x.cpp", '#include "comm/http/http_call_curl.h"\n#include "comm/qmdoc/qmdoc.h"\n', None),
        ("common/x.cpp", '#include "deployment/msi_installer.h"\n', None),
        ("comm/messages/x.cpp",
         '#include "common/blob.h"\n#include "bindings/getactions/getactions.h"\n#include "comm/qmdoc/qmdoc.h"\n'
         '#include "platform/win32.h"\n', None),
        ("comm/http/x.cpp", '#include "comm/protocol/peer.h"\n', None),
        ("agent/config/x.cpp", '#include "comm/http/http_transport.h"\n#include "common/xml_node.h"\n', None),
        ("pushops/x.cpp",
         '#include "common/blob.h"\n#include "bindings/pushopchangecacert/pushopchangecacert.h"\n'
         '#include "comm/messages/message.h"\n#include "agent/agent.h"\n', None),
        ("common/x.cpp", "std::string s = hvda::platform::toUtf8(L\"x\");\n", None),
        ("common/x.cpp", "auto r = hvda::platform::machineRoot();\n",
         "uses hvda::platform::machineRoot: code outside platform/ uses only the helpers listed"),
        ("common/x.cpp", "// hvda::platform::machineRoot() is the layer's\nconst char* t = \"hvda::platform::x\";\n",
         None),
        ("agent/x.cpp", "using namespace hvda::platform;\n", "opens namespace hvda::platform"),
        ("common/x.cpp", "namespace hvda::platform {\n}\n", "opens namespace hvda::platform"),
        ("platform/x.cpp", "namespace hvda::platform {\nvoid f() { hvda::platform::machineRoot(); }\n}\n", None),
        ("gadgets/x.cpp", "int x;\n", "the folder gadgets/ is no subsystem"),
    ]

    def test_cases(self):
        for relative, text, breach in self.CASES:
            with self.subTest(file=relative, text=text):
                root = tree_with({relative: text})
                try:
                    rc, out = run(root)
                finally:
                    shutil.rmtree(root)
                if breach is None:
                    self.assertEqual(0, rc, out)
                else:
                    self.assertEqual(1, rc, out)
                    self.assertIn("deviceagent/" + relative, out)
                    self.assertIn(breach, out)


class ScratchFileInTheTree(unittest.TestCase):
    def test_tree_passes_and_an_upward_include_fails(self):
        root = tempfile.mkdtemp(prefix="layers-")
        try:
            shutil.copytree(os.path.join(TREE, "deviceagent"), os.path.join(root, "deviceagent"))
            rc, out = run(root)
            self.assertEqual(0, rc, out)
            with open(os.path.join(root, "deviceagent", "common", "scratch.h"), "w") as f:
                f.write('#pragma once\n\n#include "common/blob.h"\n#include "agent/service/agent_service.h"\n')
            rc, out = run(root)
            self.assertEqual(1, rc, out)
            lines = [l for l in out.splitlines() if "breaches" not in l]
            self.assertEqual(['deviceagent/common/scratch.h:4: includes "agent/service/agent_service.h": common/ '
                              'reaches the higher subsystem agent/ only through the headers listed as upward in '
                              'layers.txt'], lines)
        finally:
            shutil.rmtree(root)


class BadRules(unittest.TestCase):
    def test_unreadable_rules_are_an_error(self):
        rules = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        rules.write("order platform common\nsideways common/x.h\n")
        rules.close()
        root = tree_with({"common/x.cpp": "int x;\n"})
        try:
            p = subprocess.run([sys.executable, CHECK, "--root", root, "--rules", rules.name], capture_output=True,
                               text=True)
            self.assertEqual(2, p.returncode)
            self.assertIn("sideways", p.stderr)
        finally:
            os.unlink(rules.name)
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
