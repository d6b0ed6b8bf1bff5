// Saving and loading the configuration (CDAConfig::write / CDAConfig::read)
// with 1, 10 and 100 servers, beside a baseline in the same run that stores
// and reads the same document unsealed through the same registry value and
// file calls (document, registry and file costs without compression and
// encryption).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/config/da_config.h"
#include "common/agent_keys.h"
#include "common/xml_node.h"

namespace {

std::string networkOf(int servers) {
  std::string text =
      "<proximityTimeout>30</proximityTimeout><operationMode><authenticateEndpoints>true</authenticateEndpoints>"
      "</operationMode><opGroups><opGroup name=\"default\">"
      "<op type=\"SYNC_REQUEST\" proto=\"HTTPSESP\" port=\"443\" authenticationType=\"NONE\" path=\"/sync\"></op>"
      "<op type=\"HB\" proto=\"HTTPSESP\" port=\"443\" authenticationType=\"NONE\" path=\"/hb\">"
      "<attr name=\"HB_INTERVAL\" value=\"60\"></attr></op></opGroup></opGroups><servers>";
  for (int i = 0; i < servers; ++i) {
    const std::string n = std::to_string(i);
    text += "<server addr=\"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
            "\" fqdn=\"hv" + n + ".corp.example\" dn=\"hv" + n + "\" opGroup=\"default\" type=\"HV\" "
            "acceptsClients=\"true\"><group name=\"site" + n + "\"></group></server>";
  }
  return text + "</servers>";
}

void prepare(CDAConfig& config, int servers) {
  CXMLNode node;
  node.parse(networkOf(servers).c_str());
  CServerList list;
  list.init(&node, true);
  config.setServerList(list, L"1", L"11111111-2222-3333-4444-555555555555", L"2");
  config.setCaCert(std::string("-----BEGIN CERTIFICATE-----\n") + std::string(1200, 'A') + "\n-----END CERTIFICATE-----");
  config.setMachineType(2);
}

std::string documentOf(CDAConfig& config) {
  CXMLNode node;
  config.getXML(&node);
  const char* text = node.serializeChildren();
  return text != nullptr ? text : "";
}

void storePlain(const std::string& text) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegSetValueExW(key, L"HVDA_Plain", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text.data()),
                 static_cast<DWORD>(text.size()));
  RegFlushKey(key);
  RegCloseKey(key);
  CBlob blob;
  blob.assign(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
  blob.write((CDAConfig::backupPath() + ".plain").c_str());
}

void BM_Save(benchmark::State& state) {
  CDAConfig config;
  prepare(config, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (config.write() != 0) state.SkipWithError("save failed");
  }
}

void BM_SaveBaseline(benchmark::State& state) {
  CDAConfig config;
  prepare(config, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    storePlain(documentOf(config));
  }
}

void BM_Load(benchmark::State& state) {
  CDAConfig config;
  prepare(config, static_cast<int>(state.range(0)));
  config.write();
  CDAConfig loaded;
  for (auto _ : state) {
    if (loaded.read() != 0) state.SkipWithError("load failed");
  }
}

void BM_LoadBaseline(benchmark::State& state) {
  CDAConfig config;
  prepare(config, static_cast<int>(state.range(0)));
  storePlain(documentOf(config));
  CDAConfig loaded;
  for (auto _ : state) {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ, &key);
    DWORD size = 0;
    RegQueryValueExW(key, L"HVDA_Plain", nullptr, nullptr, nullptr, &size);
    std::string text(size, '\0');
    RegQueryValueExW(key, L"HVDA_Plain", nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(key);
    CXMLNode node;
    node.parse(text.c_str());
    bool detected = false;
    if (loaded.init(&node, false, detected) != 0) state.SkipWithError("load failed");
  }
}

}  // namespace

BENCHMARK(BM_Save)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveBaseline)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadBaseline)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// A machine root of its own, set before anything reads the settings, so the
// benchmark never touches the host's.
int main(int argc, char** argv) {
  char root[] = "/tmp/hvda-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 2;
  const std::string program = std::string(root) + "/program";
  std::filesystem::create_directories(program);
  setenv("HVDA_ROOT", root, 1);
  setenv("HVDA_PROGRAM_DIR", program.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
