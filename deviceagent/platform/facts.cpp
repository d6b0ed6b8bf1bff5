#include "platform/facts.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/security.h"
#include "platform/settings.h"

namespace hvda::platform {
namespace {

struct FactsFile {
  std::mutex mutex;
  bool parsed = false;
  std::string bytes;  // the text last parsed
  std::optional<boost::property_tree::ptree> tree;
};

FactsFile& factsFile() {
  static FactsFile* file = new FactsFile;  // never destroyed: threads may query at exit
  return *file;
}

// Whether the text nests arrays and objects deeper than `limit` (brackets in
// strings do not count). The JSON parser descends once per level, so a deep
// enough file would overflow the stack instead of failing to parse.
bool nestsDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<boost::property_tree::ptree> factsOverride(const std::string& key) {
  FactsFile& file = factsFile();
  // The file is small: read on every query (so a change is never missed), parsed
  // again only when its text changed.
  ScopedProcessFileRights rights;  // the layer's own file, whoever the thread acts as
  std::ifstream in(machinePath("facts.json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::lock_guard<std::mutex> lock(file.mutex);
  if (!file.parsed || file.bytes != text.str()) {
    file.parsed = true;
    file.bytes = text.str();
    file.tree.reset();
    try {
      if (nestsDeeperThan(file.bytes, 64)) throw boost::property_tree::ptree_error("facts.json nests too deep");
      std::istringstream parse(file.bytes);
      boost::property_tree::ptree tree;
      boost::property_tree::read_json(parse, tree);
      file.tree = std::move(tree);
    } catch (const boost::property_tree::ptree_error&) {
      // An unreadable file overrides nothing.
    }
  }
  if (!file.tree) return std::nullopt;
  auto child = file.tree->get_child_optional(key);
  if (!child) return std::nullopt;
  return *child;
}

}  // namespace hvda::platform
