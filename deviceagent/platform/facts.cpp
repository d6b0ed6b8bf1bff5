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
