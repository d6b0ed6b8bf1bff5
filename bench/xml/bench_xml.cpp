// The XML document model's parse and write throughput on a 1 MB document shaped
// like the agent's stored configuration, beside libxml2's xmlReadMemory (and its
// writer) on the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "common/xml_node.h"

namespace {

// Servers, policies and settings with attributes and texts, some of which need
// escaping, until the document reaches about 1 MB.
const std::string& document() {
  // The document is built with the model itself on first use and then shared, so both libraries
  // parse the same bytes.
  static const std::string text = [] {
    CXMLNode root;
    CXMLNode* config = root.addChildNode("CONFIG");
    config->addElement("DAID", "{8E3A6B1C-0D2F-4E5A-9B7C-1D2E3F405162}");
    config->addElement("OFFLINE", false);
    CXMLNode* servers = config->addChildNode("SERVERS");
    CXMLNode* policies = config->addChildNode("POLICIES");
    for (int i = 0; i < 2000; ++i) {
      // addChildNode returns the node that takes the children and hands back through this pointer
      // the element that takes the attributes.
      CXMLValue* element = nullptr;
      CXMLNode* server = servers->addChildNode("SERVER", &element);
      element->getAttributes()->addAttribute("name", ("hv" + std::to_string(i) + ".corp.example").c_str());
      // The ports cycle through 443, 444 and 445.
      element->getAttributes()->addAttribute("port", 443 + i % 3);
      server->addElement("TYPE", i % 2 == 0 ? "HV" : "GRD");
      server->addElement("PATH", "/hv/endpoint?a=1&b=2");
      server->addElement("RESPTIME", i * 7);
    }
    for (int i = 0; i < 3000; ++i) {
      CXMLValue* element = nullptr;
      CXMLNode* policy = policies->addChildNode("POLICY", &element);
      // The types run from 40 to 51 and then repeat: i = 13 gives 41.
      element->getAttributes()->addAttribute("type", 40 + i % 12);
      element->getAttributes()->addAttribute("guid", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
      policy->addElement("VERSION", i);
      // For i = 5 the name is Policy <5> "R&D", whose angle bracket and ampersand cannot stand
      // unescaped in XML text.
      policy->addElement("NAME", ("Policy <" + std::to_string(i) + "> \"R&D\"").c_str());
      policy->addElement("ENABLED", i % 3 != 0);
      policy->addElement("DATA", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk=");
    }
    // The text is copied into a string of its own because the tree is destroyed when the lambda
    // returns.
    return std::string(root.toString(true));
  }();
  return text;
}

void BM_ModelParse(benchmark::State& state) {
  // Fetching the text before the loop keeps building it out of the timing.
  const std::string& text = document();
  for (auto _ : state) {
    // A new node on each pass puts the destruction of the tree inside the loop, as xmlFreeDoc does
    // for libxml2.
    CXMLNode node;
    if (node.parseDocument(text.c_str(), false) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(node.getCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Libxml2Parse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // NONET forbids network access, and NOBLANKS drops ignorable whitespace nodes instead of
    // building them.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (doc == nullptr) state.SkipWithError("xmlReadMemory failed");
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ModelWrite(benchmark::State& state) {
  const std::string& text = document();
  CXMLNode node;
  // The tree is parsed once outside the loop, so only writing is timed.
  node.parseDocument(text.c_str(), false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(node.toString(true));
  }
  // The rate is based on the size of the source text rather than of the output, and the libxml2
  // writer is counted the same way.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Libxml2Write(benchmark::State& state) {
  const std::string& text = document();
  // NOBLANKS is left out here, unlike in the parse benchmark, so whitespace between elements stays
  // in the tree and is written back.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr, XML_PARSE_NONET);
  for (auto _ : state) {
    xmlChar* out = nullptr;
    int size = 0;
    // libxml2 allocates a new buffer on each call and the caller must release it with xmlFree;
    // without that each pass would leak a whole document.
    xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
    benchmark::DoNotOptimize(out);
    xmlFree(out);
  }
  xmlFreeDoc(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Parsing and writing are registered in pairs, the model first, so each result is followed by its
// libxml2 counterpart.
BENCHMARK(BM_ModelParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
