// Helpers shared by the binding tests.
#pragma once

#include <string>

#include "tests/support/test_env.h"

namespace hvda::test {

// Runs `xmllint --noout` on the text; its exit code, with its messages in *out.
inline int xmllintNoout(const std::string& xml, std::string* out = nullptr) {
  std::string path = makeTempDir("xmllint") + "/doc.xml";
  writeFile(path, xml);
  return runCommand("xmllint --noout '" + path + "' 2>&1", out);
}

}  // namespace hvda::test
